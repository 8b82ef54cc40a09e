"""What a fit learns and keeps: the network in scikit-learn's MLP layout, its
ranges, its error and progress, the seed's effect and the swarm settings."""
import os
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from sklearn.metrics import log_loss

from conftest import query, swarmnet_binary
from swarmnet import SwarmNetClassifier, SwarmNetRegressor, _core

FAST = dict(n_networks=32, max_iter=120)


def forward(model, X, sums=False):
    """The network computed from coefs_ and intercepts_ as the documentation
    describes them: inputs scaled from input_ranges_ to [-1, 1], sigmoid
    layers, outputs mapped from [0, 1] to output_ranges_; with `sums` the
    output layer's sums before its sigmoid, mapped alike."""
    low, high = model.input_ranges_[:, 0], model.input_ranges_[:, 1]
    a = 2 * (X - low) / (high - low) - 1
    for layer, (W, b) in enumerate(zip(model.coefs_, model.intercepts_)):
        a = a @ W + b
        a = a if sums and layer == len(model.coefs_) - 1 else 1 / (1 + np.exp(-a))
    low, high = model.output_ranges_[:, 0], model.output_ranges_[:, 1]
    return low + (high - low) * a


def test_fit_keeps_the_network_its_error_and_progress(regression_data):
    X, y = regression_data
    model = SwarmNetRegressor(hidden_layer_sizes=(5, 3), random_state=2, **FAST).fit(X, y)
    assert [W.shape for W in model.coefs_] == [(3, 5), (5, 3), (3, 1)]
    assert [b.shape for b in model.intercepts_] == [(5,), (3,), (1,)]
    np.testing.assert_allclose(model.input_ranges_, np.column_stack([X.min(0), X.max(0)]), rtol=1e-6)
    width = y.max() - y.min()  # widened by the default output_margin, 0.2
    np.testing.assert_allclose(model.output_ranges_, [[y.min() - 0.2 * width, y.max() + 0.2 * width]], rtol=1e-6)
    prediction = model.predict(X)
    assert prediction.shape == (60,) and prediction.dtype == np.float64
    np.testing.assert_allclose(forward(model, X)[:, 0], prediction, rtol=1e-4, atol=1e-5)
    # The error is that of the network kept, in the targets' units; the curve
    # holds the swarm's best after the initial swarm and after 50 and 100 moves.
    assert model.loss_ == pytest.approx(np.mean((prediction - y) ** 2), rel=1e-4)
    assert model.n_iter_ == 120
    assert len(model.loss_curve_) == 3
    assert all(a >= b for a, b in zip(model.loss_curve_, model.loss_curve_[1:]))
    assert model.loss_ <= model.loss_curve_[-1]


def test_alpha_penalises_the_weights_and_reports_the_error(regression_data):
    """With alpha the swarm minimises the MSE plus the penalty of scikit-learn's
    MLP on targets scaled to the output range (alpha * the range's squared
    width * sum of the connection weights' squares / n); loss_ and
    loss_curve_ stay the MSE of the network kept (after 100 moves, the
    swarm's best). The seeded fit against the command line's training checks
    the penalty's units and alpha=0."""
    X, y = regression_data
    settings = dict(hidden_layer_sizes=(5,), random_state=4, n_networks=32, max_iter=100)
    plain = SwarmNetRegressor(alpha=0.0, **settings).fit(X, y)
    penalised = SwarmNetRegressor(alpha=1.0, **settings).fit(X, y)
    assert not np.array_equal(penalised.coefs_[0], plain.coefs_[0])
    assert penalised.loss_ == pytest.approx(np.mean((penalised.predict(X) - y) ** 2), rel=1e-4)
    assert penalised.loss_curve_[-1] == penalised.loss_
    squares = sum(float(np.sum(W.astype(np.float64) ** 2)) for W in penalised.coefs_)
    plain_squares = sum(float(np.sum(W.astype(np.float64) ** 2)) for W in plain.coefs_)
    assert squares < plain_squares  # seeded: the penalised swarm's network is the smaller one


@pytest.mark.parametrize("device", ["host", "cpu"])
def test_sample_weights_count_as_copies_of_their_samples(regression_data, class_data, device):
    """Whole sample weights count a sample as that many copies of it, bit for
    bit: a weight of 2 is the sample twice, 0 the sample left out (out of the
    ranges too), all 1 no weights; under the MSE and the built-in objectives."""
    Xr, yr = regression_data
    Xc, yc = class_data
    for make, trains_on, X, y in ((SwarmNetRegressor, {}, Xr, yr), (SwarmNetClassifier, {}, Xc, yc),
                                  (SwarmNetRegressor, dict(objective="mae"), Xr, yr),
                                  (SwarmNetClassifier, dict(objective="error_rate"), Xc, yc),
                                  (SwarmNetClassifier, dict(loss="log_loss"), Xc, yc)):
        weights = np.ones(len(X))
        weights[[3, 10]] = [2, 0]
        repeated = np.repeat(np.arange(len(X)), weights.astype(int))
        settings = dict(hidden_layer_sizes=(4,), random_state=6, device=device, **trains_on, **FAST)
        weighted = make(**settings).fit(X, y, sample_weight=weights)
        copied = make(**settings).fit(X[repeated], y[repeated])
        for a, b in zip(weighted.coefs_ + weighted.intercepts_, copied.coefs_ + copied.intercepts_):
            np.testing.assert_array_equal(a, b)
        np.testing.assert_array_equal(weighted.input_ranges_, copied.input_ranges_)
        assert weighted.loss_curve_ == copied.loss_curve_
        ones = make(**settings).fit(X, y, sample_weight=np.ones(len(X)))
        unweighted = make(**settings).fit(X, y)
        np.testing.assert_array_equal(ones.coefs_[0], unweighted.coefs_[0])
        assert ones.loss_ == unweighted.loss_


def test_several_targets_and_a_constant_column(regression_data):
    X, y = regression_data
    X = np.column_stack([X, np.full(len(X), 7.0)])
    Y = np.column_stack([y, -3 * y + 1])
    model = SwarmNetRegressor(random_state=1, **FAST).fit(X, Y)
    np.testing.assert_array_equal(model.input_ranges_[3], [6.0, 8.0])  # scales the column to 0
    assert model.predict(X).shape == (60, 2)
    assert model.predict(X[:1]).shape == (1, 2)


def test_classifier_classes_and_probabilities(class_data):
    X, y = class_data
    model = SwarmNetClassifier(random_state=4, n_networks=32, max_iter=300).fit(X, y)
    assert list(model.classes_) == ["high", "low", "mid"]
    np.testing.assert_array_equal(model.output_ranges_, [[0, 1]] * 3)
    proba = model.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    outputs = forward(model, X)
    np.testing.assert_allclose(proba, outputs / outputs.sum(axis=1, keepdims=True), rtol=1e-4, atol=1e-6)
    np.testing.assert_array_equal(model.predict(X), model.classes_[proba.argmax(axis=1)])
    assert model.score(X, y) > 0.8


def test_log_loss_trains_on_the_softmax_of_the_logits(tmp_path, class_data):
    """loss="log_loss": the swarm minimises the cross-entropy of the softmax
    of the output layer's sums, which predict_proba gives and predict takes
    the largest of; the saved network answers their sigmoids."""
    X, y = class_data
    # Without alpha's penalty, which loss_ would hold too.
    model = SwarmNetClassifier(loss="log_loss", random_state=4, n_networks=32, max_iter=300, alpha=0.0).fit(X, y)
    logits = forward(model, X, sums=True)
    proba = model.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    softmax = np.exp(logits - logits.max(axis=1, keepdims=True))
    np.testing.assert_allclose(proba, softmax / softmax.sum(axis=1, keepdims=True), rtol=1e-4, atol=1e-6)
    np.testing.assert_array_equal(model.predict(X), model.classes_[logits.argmax(axis=1)])
    assert model.loss_ == pytest.approx(log_loss(y, proba), rel=1e-4)
    assert model.score(X, y) > 0.8
    model.save(tmp_path / "model.nn")
    np.testing.assert_allclose(query(tmp_path / "model.nn", X), 1 / (1 + np.exp(-logits)), rtol=1e-5, atol=1e-6)

    # Separable classes are learnt to the last sample.
    rng = np.random.RandomState(2)
    classes = np.repeat([0, 1, 2], 30)
    Xs = np.array([[0, 0], [4, 0], [0, 4]])[classes] + rng.normal(scale=0.5, size=(90, 2))
    separable = SwarmNetClassifier(loss="log_loss", random_state=4, n_networks=32, max_iter=300).fit(Xs, classes)
    assert separable.score(Xs, classes) == 1.0


def test_same_seed_same_network_also_in_two_threads_at_once(regression_data, class_data):
    X, y = regression_data
    Xc, yc = class_data
    jobs = [(SwarmNetRegressor, X, y, 3), (SwarmNetClassifier, Xc, yc, 3), (SwarmNetRegressor, X, y, 4)]
    alone = [cls(random_state=seed, **FAST).fit(A, b) for cls, A, b, seed in jobs]
    with ThreadPoolExecutor(max_workers=2) as pool:
        together = list(pool.map(lambda job: job[0](random_state=job[3], **FAST).fit(job[1], job[2]),
                                 jobs + jobs))
    for model, again in zip(alone + alone, together):
        for W, W_again in zip(model.coefs_ + model.intercepts_, again.coefs_ + again.intercepts_):
            np.testing.assert_array_equal(W, W_again)
        assert model.loss_curve_ == again.loss_curve_
    assert not np.array_equal(alone[0].coefs_[0], alone[2].coefs_[0]), "another seed, another network"


def write_samples(path, X, Y, in_ranges, out_ranges):
    rows = [f"{X.shape[1]} {Y.shape[1]}"]
    rows += [f"{lo!r} {hi!r}" for lo, hi in np.vstack([in_ranges, out_ranges]).astype(float).tolist()]
    rows += [" ".join(repr(v) for v in row) for row in np.hstack([X, Y]).astype(np.float32).astype(float).tolist()]
    path.write_text("\n".join(rows) + "\n")


def test_a_seeded_fit_is_the_command_lines_training(tmp_path, regression_data, class_data):
    X, y = regression_data
    X = X.astype(np.float32)
    model = SwarmNetRegressor(hidden_layer_sizes=(4,), random_state=9, device="cpu", **FAST).fit(X, y)
    model.save(tmp_path / "package.nn")
    write_samples(tmp_path / "data.samples", X, y.reshape(-1, 1), model.input_ranges_, model.output_ranges_)
    (tmp_path / "data.nnet").write_text("3 4 1\n")
    # The settings the estimator used: its defaults, the recommended limit of
    # a small regression network, and its penalty in the targets' units.
    width = float(model.output_ranges_[0, 1]) - float(model.output_ranges_[0, 0])
    alpha = np.float32(model.alpha * width * width)
    (tmp_path / "data.pso").write_text(f"Population size: 32\nIterations: 120\nMax speed: 0.1\nSeed: 9\n"
                                       f"Alpha: {float(alpha)!r}\n")
    train_and_compare(tmp_path)

    # The classifier's default loss is the squared error of its one-hot
    # targets, the command line's training (under the built-in speed limit);
    # without a penalty, one without the key.
    Xc, yc = class_data
    classifier = SwarmNetClassifier(hidden_layer_sizes=(4,), random_state=9, device="cpu", alpha=0.0,
                                    **FAST).fit(Xc, yc)
    classifier.save(tmp_path / "package.nn")
    onehot = (yc[:, None] == classifier.classes_[None, :]).astype(np.float32)
    write_samples(tmp_path / "data.samples", Xc.astype(np.float32), onehot, classifier.input_ranges_,
                  classifier.output_ranges_)
    (tmp_path / "data.nnet").write_text("4 4 3\n")
    (tmp_path / "data.pso").write_text("Population size: 32\nIterations: 120\nSeed: 9\n")
    train_and_compare(tmp_path)


def train_and_compare(tmp_path):
    """Trains data.* with the command line and compares its network file with package.nn."""
    result = subprocess.run([swarmnet_binary(), "train", "data.nnet", "data.samples", "data.pso", "cli.nn"],
                            cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "cli.nn").read_bytes() == (tmp_path / "package.nn").read_bytes()


def test_every_pso_key_is_an_estimator_parameter_documented_with_it():
    """The library's table of the PSO parameters file's keys names the
    estimators' parameter of each key: each is a parameter of both estimators,
    every parameter but the front end's own sets a key, and the parameters
    table of docs/python.md names the key beside its parameter."""
    keys_of = {}
    for key in _core.pso_keys():
        assert key["python"] is not None, f"the PSO key {key['name']!r} has no estimator parameter"
        keys_of.setdefault(key["python"], []).append(key["name"])
    front_end_only = {"hidden_layer_sizes", "device", "verbose", "objective", "validation_fraction", "loss",
                      "output_margin"}
    for cls in (SwarmNetRegressor, SwarmNetClassifier):
        assert set(cls().get_params()) - front_end_only == set(keys_of)
    docs = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "python.md")
    with open(docs, encoding="utf-8") as f:
        rows = [line for line in f if line.startswith("| `")]
    for parameter, names in keys_of.items():
        row = next((r for r in rows if f"`{parameter}`" in r.split("|")[1]), None)
        assert row is not None, f"docs/python.md has no row for {parameter}"
        for name in names:
            assert f"`{name}`" in row, f"docs/python.md's row of {parameter} does not name the key {name!r}"


def test_max_speed_auto_is_the_recommended_limit(regression_data, class_data):
    X, y = regression_data
    Xc, yc = class_data
    Xw = np.hstack([Xc] * 5)  # 20 inputs, 10 hidden, 3 classes: 243 weights, limit 0.03
    cases = [(SwarmNetClassifier, Xw, yc, (10,), 0.03), (SwarmNetClassifier, Xc, yc, (4,), 2.0),
             (SwarmNetRegressor, X, y, (4,), 0.1)]
    for cls, A, b, hidden, limit in cases:
        auto = cls(hidden_layer_sizes=hidden, random_state=5, n_networks=16, max_iter=60).fit(A, b)
        given = cls(hidden_layer_sizes=hidden, random_state=5, n_networks=16, max_iter=60, max_speed=limit)
        given.fit(A, b)
        np.testing.assert_array_equal(auto.coefs_[0], given.coefs_[0])


def test_verbose_prints_the_progress_lines(capsys, regression_data):
    X, y = regression_data
    SwarmNetRegressor(verbose=True, random_state=1, **FAST).fit(X, y)
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(")")[0] for line in lines] == ["Swarm fitness (0", "Swarm fitness (50",
                                                      "Swarm fitness (100"]


def test_ctrl_c_stops_at_the_next_pass_and_keeps_the_best_network(monkeypatch, regression_data):
    from swarmnet import _estimators

    X, y = regression_data
    model = SwarmNetRegressor(n_networks=32, max_iter=10**8, time_limit=60, verbose=True, random_state=1)

    # Ctrl-C while the training runs: sent from the progress line of move 100,
    # which the training's thread prints, so that it always lands in the training.
    def ctrl_c_at_100(text, **_):
        if text.startswith("Swarm fitness (100)"):
            os.kill(os.getpid(), signal.SIGINT)
    monkeypatch.setattr(_estimators, "print", ctrl_c_at_100, raising=False)
    with pytest.warns(UserWarning, match="Training interrupted by user."):
        model.fit(X, y)
    assert 100 <= model.n_iter_ < 10**8
    assert model.loss_ == pytest.approx(np.mean((model.predict(X) - y) ** 2), rel=1e-4)


def test_a_stopped_fit_goes_on_from_its_checkpoint(tmp_path, monkeypatch, regression_data):
    from swarmnet import SwarmNetError, _estimators

    X, y = regression_data
    settings = dict(n_networks=32, max_iter=400, random_state=3)
    whole = SwarmNetRegressor(**settings).fit(X, y)
    checkpoint = tmp_path / "fit.ckpt"

    # The progress line of move 100 fails: the fit stops there and keeps its checkpoint.
    def fail_at_100(text, **_):
        if text.startswith("Swarm fitness (100)"):
            raise RuntimeError("stopped")
    monkeypatch.setattr(_estimators, "print", fail_at_100, raising=False)
    with pytest.raises(RuntimeError, match="stopped"):
        SwarmNetRegressor(checkpoint=checkpoint, verbose=True, **settings).fit(X, y)
    monkeypatch.undo()
    assert checkpoint.exists()

    resumed = SwarmNetRegressor(checkpoint=checkpoint, checkpoint_every=0.01, **settings).fit(X, y)
    for a, b in zip(resumed.coefs_ + resumed.intercepts_, whole.coefs_ + whole.intercepts_):
        np.testing.assert_array_equal(a, b)
    assert resumed.loss_curve_ == whole.loss_curve_ and resumed.n_iter_ == whole.n_iter_
    assert not checkpoint.exists(), "a finished fit removes its checkpoint"

    checkpoint.write_bytes(b"not a checkpoint")
    with pytest.raises(SwarmNetError, match="cannot be resumed: it is not a checkpoint"):
        SwarmNetRegressor(checkpoint=checkpoint, **settings).fit(X, y)
    assert checkpoint.read_bytes() == b"not a checkpoint"
    with pytest.raises(ValueError, match="checkpoint_every must be a positive number"):
        SwarmNetRegressor(checkpoint=checkpoint, checkpoint_every=0, **settings).fit(X, y)


def test_a_constant_column_of_any_size_scales_to_0(regression_data):
    X, y = regression_data
    big = [2.0**24 + 2, 1.7e9, -3e38, float(np.finfo(np.float32).max)]
    model = SwarmNetRegressor(random_state=1, **FAST).fit(np.column_stack([X] + [np.full(len(X), v) for v in big]), y)
    for column, value in enumerate(np.float32(big), start=3):
        low, high = model.input_ranges_[column]
        assert low < high, (column, value)
        if value != np.finfo(np.float32).max:  # centred, unless the upper bound would pass the largest float
            assert high - value == value - low, (column, value)
    np.testing.assert_array_equal(model.input_ranges_[4], np.float32([1.7e9 - 128, 1.7e9 + 128]))
    assert np.all(np.isfinite(model.predict(np.column_stack([X] + [np.full(len(X), v) for v in big]))))


def test_predict_proba_of_outputs_all_0_sums_to_1(class_data):
    X, y = class_data
    model = SwarmNetClassifier(random_state=4, hidden_layer_sizes=(), **FAST).fit(X, y)
    model.coefs_[0][:] = 0  # without hidden layers the output is linear: exactly 0
    model.intercepts_[0][:] = 0
    assert np.all(model._outputs(X) == 0)
    proba = model.predict_proba(X)
    np.testing.assert_array_equal(proba.sum(axis=1), 1.0)


def test_recommended_settings_at_their_boundary():
    from swarmnet.recommended import network_weights, recommended_settings

    assert network_weights([199, 1]) == 200
    assert recommended_settings([199, 1], regression=True) == {"Population size": 128, "Iterations": 3000,
                                                               "Max speed": 0.03}
    assert recommended_settings([198, 1], regression=True) == {"Population size": 128, "Iterations": 300,
                                                               "Max speed": 0.1}


def test_an_allocation_that_fails_is_a_memory_error():
    # A process whose address space is capped below what the population takes
    # (about 3.5 GiB by the estimate, which the machine's memory passes).
    if os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") < 5 << 30:
        pytest.skip("the estimate of 3.5 GiB needs a machine of 5 GiB or more")
    program = """
import resource, numpy as np
from swarmnet import SwarmNetRegressor
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (2 << 30), resource.RLIM_INFINITY))
try:
    SwarmNetRegressor(hidden_layer_sizes=(1000, 1000), n_networks=125, max_iter=1, device="host").fit(
        np.eye(4), np.arange(4.0))
except MemoryError as error:
    print("MemoryError:", error)
"""
    result = subprocess.run([os.sys.executable, "-c", program], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("MemoryError: Out of memory: an allocation failed;"), result.stdout


def test_a_handler_set_while_a_fit_writes_checkpoints_stays(tmp_path):
    # A fit in a thread writes a checkpoint every 0.1 ms, holding the signals
    # during each write, while the main thread sets a SIGTERM handler and
    # sends SIGTERM, again and again; every handler set must stay and run.
    # Each round first puts back the default action, as a program that sets
    # its handler once does before its first one: a save that then puts back
    # what it found when it began would leave the default, and the process
    # would die of the next signal. Run apart, so that such a death fails the
    # test instead of ending pytest.
    script = f"""
import os, signal, threading, time, numpy as np
from swarmnet import SwarmNetRegressor
rng = np.random.RandomState(0)
X = rng.uniform(-1, 1, size=(60, 3)); y = X[:, 0] * X[:, 1]
fit = threading.Thread(target=SwarmNetRegressor(n_networks=8, max_iter=10**8, time_limit=1,
                       checkpoint={str(tmp_path / "fit.ckpt")!r}, checkpoint_every=1e-4).fit, args=(X, y))
handled = []
fit.start()
rounds = 0
while fit.is_alive():
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, lambda *_: handled.append(1))
    os.kill(os.getpid(), signal.SIGTERM)
    deadline = time.monotonic() + 60
    while len(handled) <= rounds and time.monotonic() < deadline:
        pass
    if len(handled) <= rounds:
        raise SystemExit("a SIGTERM did not reach its handler")
    rounds += 1
fit.join()
print(rounds, len(handled))
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, (result.returncode, result.stderr)
    rounds, handled = map(int, result.stdout.split())
    assert rounds > 0 and handled == rounds


def test_early_stopping_keeps_the_network_of_the_least_held_out_error(regression_data, class_data):
    """The fit holds out validation_fraction of the samples as train_test_split
    does with the estimator's random_state (stratified for the classifier),
    trains on the rest, keeps the network
    of the least held-out MSE and ends after n_iter_no_change moves without a
    better one; the scores are that error's negative."""
    from sklearn.model_selection import train_test_split
    X, y = regression_data
    settings = dict(n_networks=32, max_iter=2000, random_state=3, hidden_layer_sizes=(8,))
    stopped = SwarmNetRegressor(early_stopping=True, validation_fraction=0.25, n_iter_no_change=100, **settings)
    stopped.fit(X, y)
    X_fit, X_held, y_fit, y_held = train_test_split(X, y, test_size=0.25, random_state=3)
    assert stopped.n_iter_ < 2000
    assert len(stopped.validation_scores_) == len(stopped.loss_curve_) == stopped.n_iter_ // 50 + 1
    assert stopped.best_validation_score_ == max(stopped.validation_scores_) == stopped.validation_scores_[-1]
    held_error = np.mean((stopped.predict(X_held) - y_held) ** 2)
    assert -stopped.best_validation_score_ == pytest.approx(held_error, rel=1e-4)
    assert stopped.loss_ == pytest.approx(np.mean((stopped.predict(X_fit) - y_fit) ** 2), rel=1e-4)
    # The ranges are all the samples', as without early stopping.
    np.testing.assert_allclose(stopped.input_ranges_, np.column_stack([X.min(0), X.max(0)]), rtol=1e-6)
    alone = SwarmNetRegressor(**settings).fit(X, y)
    assert alone.validation_scores_ is None and alone.best_validation_score_ is None
    assert alone.n_iter_ == 2000

    Xc, yc = class_data
    classifier = SwarmNetClassifier(early_stopping=True, validation_fraction=0.2, n_iter_no_change=50,
                                    n_networks=16, max_iter=300, random_state=4).fit(Xc, yc)
    _, Xc_held, _, yc_held = train_test_split(Xc, yc, test_size=0.2, random_state=4, stratify=yc)
    one_hot = (yc_held[:, None] == classifier.classes_[None, :]).astype(float)
    held_error = np.mean((classifier._outputs(Xc_held) - one_hot) ** 2)
    assert -classifier.best_validation_score_ == pytest.approx(held_error, rel=1e-4)
