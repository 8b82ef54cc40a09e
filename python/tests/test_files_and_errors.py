"""Round trips (pickle, network files, the command line) and bad input."""
import pickle

import numpy as np
import pytest

from conftest import query
import swarmnet
from swarmnet import SwarmNetClassifier, SwarmNetError, SwarmNetRegressor

FAST = dict(n_networks=32, max_iter=100, random_state=0)


@pytest.fixture
def regressor(regression_data):
    X, y = regression_data
    return SwarmNetRegressor(**FAST).fit(X, y)


@pytest.fixture
def classifier(class_data):
    X, y = class_data
    return SwarmNetClassifier(**FAST).fit(X, y)


def test_pickle_round_trips(regressor, classifier, regression_data, class_data):
    for model, (X, _) in [(regressor, regression_data), (classifier, class_data)]:
        again = pickle.loads(pickle.dumps(model))
        np.testing.assert_array_equal(again.predict(X), model.predict(X))
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(classifier)).predict_proba(class_data[0]),
                                  classifier.predict_proba(class_data[0]))


def test_save_and_load_round_trip(tmp_path, regressor, classifier, regression_data, class_data):
    X, _ = regression_data
    regressor.save(tmp_path / "r.nn")
    loaded = swarmnet.load(tmp_path / "r.nn")
    assert isinstance(loaded, SwarmNetRegressor) and loaded.hidden_layer_sizes == (16,)
    np.testing.assert_array_equal(loaded.predict(X), regressor.predict(X))

    Xc, _ = class_data
    classifier.save(str(tmp_path / "c.nn"))
    loaded = swarmnet.load(tmp_path / "c.nn", classes=classifier.classes_)
    assert isinstance(loaded, SwarmNetClassifier)
    np.testing.assert_array_equal(loaded.predict_proba(Xc), classifier.predict_proba(Xc))
    np.testing.assert_array_equal(loaded.predict(Xc), classifier.predict(Xc))
    with pytest.raises(ValueError, match="one class per output"):
        swarmnet.load(tmp_path / "c.nn", classes=["a", "b"])


def test_the_command_line_answers_a_saved_regressor_as_predict_does(tmp_path, regression_data):
    """Also with an output margin, which the file's output ranges carry."""
    X, y = regression_data
    for Y, margin in ((y, 0.0), (np.column_stack([y, 10 * y - 4]), 0.25)):
        model = SwarmNetRegressor(output_margin=margin, **FAST).fit(X, Y)
        low, high = Y.reshape(len(Y), -1).min(axis=0), Y.reshape(len(Y), -1).max(axis=0)
        pad = margin * (high - low)
        np.testing.assert_allclose(model.output_ranges_, np.column_stack([low - pad, high + pad]), rtol=1e-6)
        model.save(tmp_path / "model.nn")
        np.testing.assert_array_equal(swarmnet.load(tmp_path / "model.nn").output_ranges_, model.output_ranges_)
        answers = query(tmp_path / "model.nn", X)
        # The query mode prints 6 significant digits.
        np.testing.assert_allclose(answers.reshape(model.predict(X).shape), model.predict(X), rtol=1e-5,
                                   atol=1e-6)


def test_the_command_line_answers_a_saved_classifier_with_its_outputs(tmp_path, classifier, class_data):
    X, _ = class_data
    classifier.save(tmp_path / "model.nn")
    answers = query(tmp_path / "model.nn", X)
    np.testing.assert_array_equal(classifier.classes_[answers.argmax(axis=1)], classifier.predict(X))


def test_bad_input_raises_value_error(regression_data, regressor):
    X, y = regression_data
    with_nan, with_inf = X.copy(), X.copy()
    with_nan[3, 1] = np.nan
    with_inf[5, 0] = np.inf
    beyond_float32 = X.copy()
    beyond_float32[0, 0] = 1e39
    wide = X.copy()  # finite as floats, but wider than the input scaling takes
    wide[:, 1] = np.linspace(-3e38, 3e38, len(X))

    def own_loss(y, outputs):
        return np.abs(outputs - y).mean(axis=(1, 2))

    cases = [
        (lambda: SwarmNetRegressor(**FAST).fit(with_nan, y), "NaN"),
        (lambda: SwarmNetRegressor(**FAST).fit(with_inf, y), "infinity"),
        (lambda: SwarmNetRegressor(**FAST).fit(X, np.where(y > 0, np.nan, y)), "NaN"),
        (lambda: SwarmNetRegressor(**FAST).fit(beyond_float32, y), "32-bit float"),
        (lambda: SwarmNetRegressor(**FAST).fit(wide, y), "X column 1 spans from -3e\\+38 to 3e\\+38, more than a "
                                                         "32-bit float can scale"),
        (lambda: SwarmNetRegressor(output_margin=0, **FAST).fit(X, np.where(y > 0, 2e38, -2e38)),
         "y column 0 spans from -2e\\+38 to 2e\\+38, more than a 32-bit float can map the outputs to"),
        (lambda: SwarmNetRegressor(**FAST).fit(X, np.where(y > 0, 1.5e38, -1.5e38)),
         "y column 0 spans from -1.5e\\+38 to 1.5e\\+38, 4.2e\\+38 wide with output_margin=0.2, more than a "
         "32-bit float can map the outputs to: .* divide the targets by a constant or give a smaller output_margin"),
        (lambda: SwarmNetRegressor(output_margin=1e38, **FAST).fit(X, y), "wide with output_margin=1e\\+38"),
        (lambda: SwarmNetRegressor(**FAST).fit(X[:, 0], y), "2D array"),
        (lambda: SwarmNetRegressor(**FAST).fit(X, y[:-1]), "inconsistent numbers of samples"),
        (lambda: SwarmNetRegressor(**FAST).fit(X[:0], y[:0]), "0 sample"),
        (lambda: regressor.predict(X[:, :2]), "X has 2 features, but SwarmNetRegressor is expecting 3"),
        (lambda: regressor.predict(with_nan), "NaN"),
        (lambda: SwarmNetClassifier(**FAST).fit(X, np.zeros(len(X), dtype=int)), "at least 2 classes"),
        (lambda: SwarmNetClassifier(**FAST).fit(X, y), "Unknown label type"),
        (lambda: SwarmNetRegressor(**FAST).fit(X, y, sample_weight=np.ones(len(X) - 1)), "sample_weight.shape"),
        (lambda: SwarmNetRegressor(**FAST).fit(X, y, sample_weight=np.full(len(X), -1.0)), "negative"),
        (lambda: SwarmNetRegressor(**FAST).fit(X, y, sample_weight=np.zeros(len(X))), "non-zero|must not be all 0"),
        (lambda: SwarmNetRegressor(**FAST).fit(X, y, sample_weight=np.where(y > 0, np.nan, 1.0)), "NaN"),
        (lambda: SwarmNetRegressor(objective=own_loss, **FAST).fit(X, y, sample_weight=np.ones(len(X))),
         "sample_weight weighs the mean squared error, and cannot be used with objective <function"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()


@pytest.mark.parametrize("name, value, message", [
    ("hidden_layer_sizes", (4, 0), "hidden_layer_sizes must be a sequence of whole numbers from 1 to 2147483647"),
    ("hidden_layer_sizes", "16", "hidden_layer_sizes must be"),
    ("n_networks", 0, "n_networks must be a whole number from 1 to 2147483647"),
    ("max_iter", 2.5, "max_iter must be"),
    ("max_speed", -1.0, 'max_speed must be "auto" or a positive number'),
    ("max_speed", "fast", "max_speed must be"),
    ("neighbours", -1, "neighbours must be a whole number from 0 to 2147483647"),
    ("omega", float("nan"), "omega must be a finite number"),
    ("weight_range", (1.0, -1.0), "weight_range must be a pair"),
    ("time_limit", 0, "time_limit must be None or a positive number"),
    ("tol", -0.1, "tol must be 0 or a positive number"),
    ("device", "tpu", 'device must be one of "auto", "cpu", "host", "gpu"'),
    ("random_state", -3, "random_state must be None, a whole number from 0 to 4294967295"),
    ("objective", "accuracy", 'objective must be None, "mae" or a callable f\\(y, outputs\\)'),
    ("objective", 2.0, 'objective must be None, "mae" or a callable'),
    ("objective", "error_rate", 'objective "error_rate" counts misclassified samples: it is SwarmNetClassifier'),
    ("n_jobs", 0, r"n_jobs must be None, a whole number of threads from 1 to 1024, -1 \(every core\) or below"),
    ("n_jobs", 1025, "n_jobs must be None, a whole number of threads from 1 to 1024"),
    ("n_jobs", 2.0, "n_jobs must be None"),
    ("n_jobs", True, "n_jobs must be None"),
    ("early_stopping", 1, "early_stopping must be True or False"),
    ("validation_fraction", 1.0, "validation_fraction must be a number between 0 and 1"),
    ("validation_fraction", 0, "validation_fraction must be a number between 0 and 1"),
    ("n_iter_no_change", 0, r"n_iter_no_change must be a whole number from 1 to 2147483647 \(swarm moves\)"),
    ("n_iter_no_change", 2**31, "n_iter_no_change must be a whole number from 1 to 2147483647"),
    ("output_margin", -0.1, r"output_margin must be a finite number from 0 up \(the fraction of each output range"),
    ("output_margin", float("inf"), "output_margin must be a finite number from 0 up"),
    ("output_margin", "wide", "output_margin must be a finite number from 0 up"),
    # Checked as the library holds them: 32-bit ints and floats, not Python's numbers.
    ("hidden_layer_sizes", (2**31,), "hidden_layer_sizes must be a sequence of whole numbers from 1 to 2147483647"),
    ("n_networks", 2**31, "n_networks must be a whole number from 1 to 2147483647"),
    ("max_iter", 2**31, "max_iter must be a whole number from 1 to 2147483647"),
    ("neighbours", 2**31, "neighbours must be a whole number from 0 to 2147483647"),
    ("random_state", 2**32, "random_state must be None, a whole number from 0 to 4294967295"),
    ("max_speed", 1e-50, 'max_speed must be "auto" or a positive number that a 32-bit float holds'),
    ("phi_g", 1e39, "phi_g must be a finite number that a 32-bit float holds"),
    ("weight_range", (-1e39, 1e39), "weight_range must be a pair .* as 32-bit floats, at most 3.40282e\\+38 apart"),
    ("weight_range", (-3e38, 3e38), "weight_range must be a pair .* at most 3.40282e\\+38 apart"),
    ("weight_range", (1.0, 1.00000001), "weight_range must be a pair"),
    ("time_limit", 1e-50, "time_limit must be None or a positive number of seconds that a 32-bit float holds"),
    ("tol", 1e-50, "tol must be 0 or a positive number that a 32-bit float holds"),
    ("checkpoint_every", 1e-50, "checkpoint_every must be a positive number of seconds that a 32-bit float holds"),
    ("alpha", -0.1, "alpha must be a number of 0 or more that a 32-bit float holds"),
    ("alpha", 1e39, "alpha must be a number of 0 or more"),
    ("alpha", "l2", "alpha must be a number of 0 or more"),
])
def test_invalid_parameters_raise_value_error_in_fit(regression_data, name, value, message):
    X, y = regression_data
    model = SwarmNetRegressor(**{**FAST, name: value})  # stored unchanged, checked in fit
    assert model.get_params()[name] is value
    with pytest.raises(ValueError, match=message):
        model.fit(X, y)


@pytest.mark.parametrize("params, message", [
    (dict(loss="hinge"), 'loss must be "squared_error" or "log_loss", got \'hinge\''),
    (dict(loss=None), 'loss must be "squared_error" or "log_loss", got None'),
    (dict(loss="log_loss", objective="error_rate"),
     'objective must be None with loss="log_loss": the loss is what the swarm minimises'),
])
def test_invalid_classifier_losses_raise_value_error_in_fit(class_data, params, message):
    with pytest.raises(ValueError, match=message):
        SwarmNetClassifier(**FAST, **params).fit(*class_data)


def test_library_errors_are_value_errors_with_the_command_lines_status(tmp_path):
    (tmp_path / "short.nn").write_bytes(b"\x02\x00\x00\x00")
    with pytest.raises(SwarmNetError) as raised:
        swarmnet.load(tmp_path / "short.nn")
    assert isinstance(raised.value, ValueError)
    assert 0 < raised.value.status < 256
    with pytest.raises(SwarmNetError):
        swarmnet.load(tmp_path / "missing.nn")
