"""Fits over an objective other than the mean squared error: a callable of
the whole population's outputs, or a built-in one by name."""
import numpy as np
import pytest

from swarmnet import SwarmNetClassifier, SwarmNetRegressor

# Without the weight penalty, which an objective's values get added to: the
# values compared here are the objectives' own.
FAST = dict(n_networks=32, max_iter=100, alpha=0.0)


def numpy_mse(y, outputs):
    return ((outputs.astype(np.float64) - y) ** 2).mean(axis=(1, 2))


def test_a_numpy_mse_trains_nearly_the_network_of_the_default(regression_data):
    X, y = regression_data
    calls = []

    def recorded(targets, outputs):
        calls.append((targets.shape, targets.dtype, targets.flags.writeable, outputs.shape, outputs.dtype))
        return numpy_mse(targets, outputs)
    default = SwarmNetRegressor(random_state=3, **FAST).fit(X, y)
    own = SwarmNetRegressor(random_state=3, objective=recorded, **FAST).fit(X, y)
    # The targets as the network trains on them, the outputs of all 32 networks
    # on the 60 samples, at every pass: the initial swarm's and one per move.
    assert calls == [((60, 1), np.float32, False, (32, 60, 1), np.float32)] * 101
    # NumPy's float64 mean rounds otherwise than the library's exact sum, so
    # the two trainings may part in the last bits of a fitness: nearly, not
    # bit for bit, the same network.
    np.testing.assert_allclose(own.predict(X), default.predict(X), rtol=1e-3, atol=1e-3)
    assert own.loss_ == pytest.approx(default.loss_, rel=1e-5)
    assert own.loss_curve_ == pytest.approx(default.loss_curve_, rel=1e-5)


def test_the_network_kept_is_the_objectives_best_not_the_least_squared_error(regression_data):
    X, y = regression_data
    # The largest squared error is the best: the least one would be the worst choice.
    model = SwarmNetRegressor(random_state=3, objective=lambda t, o: -numpy_mse(t, o), **FAST).fit(X, y)
    y32 = y.astype(np.float32)
    assert model.loss_ == model.loss_curve_[-1], "the swarm's best after the last move"
    assert model.loss_ == pytest.approx(-np.mean((model.predict(X).astype(np.float32) - y32) ** 2), rel=1e-5)
    # A target no sample has is met: the swarm minimises the objective.
    near_one = SwarmNetRegressor(random_state=3, objective=lambda t, o: np.abs(o - 1.0).mean(axis=(1, 2)), **FAST)
    assert np.abs(near_one.fit(X, y).predict(X) - 1.0).mean() < 0.05


def test_the_built_in_objectives_are_the_kept_networks_values(regression_data, class_data):
    X, y = regression_data
    model = SwarmNetRegressor(random_state=3, objective="mae", **FAST).fit(X, y)
    mae = np.mean(np.abs(model.predict(X).astype(np.float32) - y.astype(np.float32)))
    assert model.loss_ == pytest.approx(mae, rel=1e-6)
    assert model.loss_ == model.loss_curve_[-1]

    Xc, yc = class_data
    counted = SwarmNetClassifier(random_state=4, n_networks=32, max_iter=300, objective="error_rate",
                                 alpha=0.0).fit(Xc, yc)
    assert counted.loss_ == pytest.approx(1 - counted.score(Xc, yc), abs=1e-7)
    assert counted.loss_ == counted.loss_curve_[-1] < counted.loss_curve_[0]


def test_an_objective_that_gives_the_wrong_values_or_fails_ends_the_fit(tmp_path, regression_data, class_data):
    X, y = regression_data
    cases = [
        (lambda t, o: np.zeros(31), ValueError, "an array-like of 32 real numbers, got ndarray of shape \\(31,\\)"),
        (lambda t, o: np.zeros((32, 1)), ValueError, "of 32 real numbers, got ndarray of shape \\(32, 1\\)"),
        (lambda t, o: None, ValueError, "of 32 real numbers, got NoneType of shape \\(\\) and dtype object"),
        (lambda t, o: ["low"] * 32, ValueError, "got list of shape \\(32,\\) and dtype <U3"),
        (lambda t, o: 1 / 0, ZeroDivisionError, "division by zero"),
    ]
    for objective, kind, message in cases:
        with pytest.raises(kind, match=message):
            SwarmNetRegressor(random_state=1, objective=objective, **FAST).fit(X, y)
    with pytest.raises(ValueError, match="checkpoint cannot be used with a callable objective"):
        SwarmNetClassifier(objective=numpy_mse, checkpoint=tmp_path / "fit.ckpt", **FAST).fit(*class_data)
    assert not (tmp_path / "fit.ckpt").exists()
