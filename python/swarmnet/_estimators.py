"""scikit-learn estimators over the swarmnet library: a population of small
feed-forward networks trained by a particle swarm, the best one kept."""

import numbers
import os
import warnings

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.model_selection import train_test_split
from sklearn.utils import check_random_state
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, validate_data

from . import _core, _threads
from .recommended import recommended_settings, widened_range

# The program's own swarm settings by their PSO parameters file's key, as the
# file defaults them, written with the digits a float holds (0.72984, not
# 0.7298399806022644).
_DEFAULTS = {key["name"]: float(f"{key['default']:.7g}") for key in _core.pso_keys() if key["default"] is not None}
_DEVICES = ("auto", "cpu", "host", "gpu")
# The library's built-in objectives each estimator takes by name.
_REGRESSION_OBJECTIVES = ("mae",)
_CLASSIFIER_OBJECTIVES = ("mae", "error_rate")
_CLASSIFIER_LOSSES = ("squared_error", "log_loss")
# The regressor's output_margin, chosen by held-out R^2 on diabetes, Friedman #1
# and a sine (docs/python.md: The classifier's loss and the regressor's output margin).
# The weight penalty, on targets scaled to their output ranges, that generalised
# best over the cross-validated tasks of tools/estimator_study.py.
_DEFAULT_ALPHA = 0.01
_DEFAULT_OUTPUT_MARGIN = 0.2


def _is_int(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def _is_real(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool) and np.isfinite(value)


# The library takes counts as 32-bit ints and settings as 32-bit floats: each
# parameter is checked as the value the library will hold, so that none
# overflows to infinity, rounds to 0 or fails to convert after its check.
_INT32_MAX = 2**31 - 1
_FLOAT32_MAX = float(np.finfo(np.float32).max)


def _is_int32(value, least):
    return _is_int(value) and least <= value <= _INT32_MAX


def _float32(value):
    """`value` as the library's float (infinite past its range), or NaN when it is not a real number."""
    if not (isinstance(value, numbers.Real) and not isinstance(value, bool)):
        return np.float32(np.nan)
    with np.errstate(over="ignore"):
        return np.float32(value)


def _is_float32(value):
    return bool(np.isfinite(_float32(value)))


def _as_float32(values, name):
    """`values` as the library takes them: C-ordered float32, every value finite."""
    with np.errstate(over="ignore"):  # values beyond float32 are refused below, in words
        converted = np.ascontiguousarray(values, dtype=np.float32)
    if not np.all(np.isfinite(converted)):
        raise ValueError(f"{name} holds values beyond the range of a 32-bit float (about 3.4e38 in size)")
    return converted


def input_ranges(X):
    """The range each input column of float32 X is scaled from to [-1, 1]: its
    minimum and maximum over the rows, as the tools' `prepare` takes them. A
    constant column gets the range from its value - d to its value + d, which
    scales it to 0 (a range of zero width would divide by zero): d is 1, or
    for a value of 2^24 or more the float spacing at it, so that the bounds
    differ as floats. A column whose values span more than the scaling can
    take in float (twice its width must be a finite float) is refused."""
    low, high = X.min(axis=0), X.max(axis=0)
    # The widening in Python floats: in float32 the width of a wide column would overflow.
    ranges = np.array([widened_range(float(lo), float(hi), 0.0) for lo, hi in zip(low, high)], dtype=np.float32)
    with np.errstate(over="ignore"):
        too_wide = ~np.isfinite((ranges[:, 1] - ranges[:, 0]) * np.float32(2))
    if too_wide.any():
        column = int(np.argmax(too_wide))
        raise ValueError(f"X column {column} spans from {low[column]:.6g} to {high[column]:.6g}, more than a "
                         f"32-bit float can scale: the input scaling needs a width of at most "
                         f"{_FLOAT32_MAX / 2:.6g}; divide the column by a constant")
    constant = ranges[:, 0] == ranges[:, 1]
    value = ranges[constant, 0]
    magnitude = np.abs(value)
    with np.errstate(over="ignore"):
        spacing = np.spacing(magnitude)  # to the next float up: infinite at the largest float
        spacing = np.where(np.isfinite(spacing), spacing, magnitude - np.nextafter(magnitude, np.float32(0)))
        step = np.maximum(np.float32(1), spacing)
        below, above = value - step, value + step
    # Past the largest float a bound stays the value itself: the other still differs.
    ranges[constant, 0] = np.where(np.isfinite(below), below, value)
    ranges[constant, 1] = np.where(np.isfinite(above), above, value)
    return ranges.reshape(-1, 2)


def _output_ranges(Y, margin=0.0):
    """The range of each target column of Y: its minimum and maximum, widened
    by `margin` times its width on both sides, refused when a bound or the
    width is past the largest float (the output mapping would be infinite)."""
    ranges = []
    for column, (low, high) in enumerate(zip(Y.min(axis=0), Y.max(axis=0))):
        lo, hi = widened_range(low, high, margin)
        ranges.append((lo, hi))
        with np.errstate(over="ignore"):
            targets_fit = np.isfinite(np.float32(low)) and np.isfinite(np.float32(high))  # else refused later
            lo32, hi32 = np.float32(lo), np.float32(hi)
            width = hi32 - lo32
        if targets_fit and not (np.isfinite(lo32) and np.isfinite(hi32) and np.isfinite(width)):
            widened = f", {hi - lo:.6g} wide with output_margin={margin:g}," if margin else ","
            raise ValueError(f"y column {column} spans from {low:.6g} to {high:.6g}{widened} more than a 32-bit "
                             f"float can map the outputs to: the output range needs a width of at most "
                             f"{_FLOAT32_MAX:.6g}; divide the targets by a constant"
                             + (" or give a smaller output_margin" if margin else ""))
    return ranges


def _softmax(logits):
    """Each row's softmax, its largest value taken out first so that no exponential overflows."""
    exponentials = np.exp(logits - logits.max(axis=1, keepdims=True))
    return exponentials / exponentials.sum(axis=1, keepdims=True)


def _split_weights(layers, weights):
    """The network's weight vector (per neuron its bias, then one weight per
    input) as scikit-learn's MLP lays it out: coefs_[i] of shape (fan_in,
    fan_out) and intercepts_[i] of shape (fan_out,)."""
    coefs, intercepts, start = [], [], 0
    for fan_in, fan_out in zip(layers, layers[1:]):
        block = weights[start:start + (fan_in + 1) * fan_out].reshape(fan_out, fan_in + 1)
        intercepts.append(block[:, 0].copy())
        coefs.append(block[:, 1:].T.copy())
        start += (fan_in + 1) * fan_out
    return coefs, intercepts


def _join_weights(coefs, intercepts):
    blocks = [np.column_stack([np.asarray(b, dtype=np.float32), np.asarray(w, dtype=np.float32).T]).ravel()
              for w, b in zip(coefs, intercepts)]
    return np.ascontiguousarray(np.concatenate(blocks), dtype=np.float32)


def _sample_weights(sample_weight, X):
    """sample_weight as scikit-learn's estimators take it (None, a number for
    every sample, or one per sample), checked: None stays None (every sample
    once); otherwise float64 values, finite, 0 or more and not all 0."""
    if sample_weight is None:
        return None
    weights = _check_sample_weight(sample_weight, X, dtype=np.float64, copy=True)
    if not np.all(np.isfinite(weights)):
        raise ValueError("sample_weight must hold finite numbers, got a NaN or an infinity")
    if np.any(weights < 0):
        raise ValueError(f"sample_weight must not hold negative numbers, got {weights.min():.6g}")
    if not np.any(weights > 0):
        raise ValueError("sample_weight must not be all 0: at least one sample must count")
    if not np.isfinite(weights.sum()):
        raise ValueError("sample_weight adds up to more than the largest double; divide the weights by a constant")
    return np.ascontiguousarray(weights)


class _SwarmNet(BaseEstimator):
    """What both estimators share: the parameters, the training and the
    network's outputs. Inputs and outputs are those of the command line's
    network files: inputs scaled from their ranges to [-1, 1], sigmoid hidden
    layers, and a sigmoid output layer (a linear one without hidden layers)
    mapped from [0, 1] to the output ranges."""

    def __init__(self, hidden_layer_sizes=(16,), n_networks=128, max_iter=3000, max_speed="auto",
                 neighbours=0, omega=_DEFAULTS["omega"], phi_p=_DEFAULTS["phiP"], phi_g=_DEFAULTS["phiG"],
                 weight_range=(_DEFAULTS["Lower limit"], _DEFAULTS["Upper limit"]), time_limit=None, tol=0.0,
                 random_state=None, device="auto", checkpoint=None, checkpoint_every=60.0, verbose=False,
                 objective=None, n_jobs=None, alpha=_DEFAULT_ALPHA,
                 early_stopping=False, validation_fraction=0.1, n_iter_no_change=200):
        self.hidden_layer_sizes = hidden_layer_sizes
        self.n_networks = n_networks
        self.max_iter = max_iter
        self.max_speed = max_speed
        self.neighbours = neighbours
        self.omega = omega
        self.phi_p = phi_p
        self.phi_g = phi_g
        self.weight_range = weight_range
        self.time_limit = time_limit
        self.tol = tol
        self.random_state = random_state
        self.device = device
        self.checkpoint = checkpoint
        self.checkpoint_every = checkpoint_every
        self.verbose = verbose
        self.objective = objective
        self.n_jobs = n_jobs
        self.alpha = alpha
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change

    @staticmethod
    def _shared(parameters):
        """Of an estimator's __init__ arguments (its locals()), those both estimators take."""
        code = _SwarmNet.__init__.__code__
        return {name: parameters[name] for name in code.co_varnames[1:code.co_argcount]}

    def _hidden_layers(self):
        sizes = self.hidden_layer_sizes
        sizes = [sizes] if _is_int(sizes) else sizes
        try:
            sizes = list(sizes)
        except TypeError:
            sizes = None
        if sizes is None or not all(_is_int32(s, 1) for s in sizes):
            raise ValueError(f"hidden_layer_sizes must be a sequence of whole numbers from 1 to {_INT32_MAX}, "
                             f"got {self.hidden_layer_sizes!r}")
        return [int(s) for s in sizes]

    def _swarm_settings(self, layers, regression):
        """The parameters checked and turned into the library's settings."""
        def require(ok, name, what):
            if not ok:
                raise ValueError(f"{name} must be {what}, got {getattr(self, name)!r}")

        whole = f"a whole number from {{}} to {_INT32_MAX}"
        real = "a finite number that a 32-bit float holds (at most about 3.4e38 in size)"
        positive = "a positive number{} that a 32-bit float holds (from about 1.4e-45 to 3.4e38)"
        require(_is_int32(self.n_networks, 1), "n_networks", whole.format(1))
        require(_is_int32(self.max_iter, 1), "max_iter", whole.format(1))
        require(self.max_speed == "auto" or (_is_float32(self.max_speed) and _float32(self.max_speed) > 0),
                "max_speed", '"auto" or ' + positive.format(""))
        require(_is_int32(self.neighbours, 0), "neighbours", whole.format(0))
        for name in ("omega", "phi_p", "phi_g"):
            require(_is_float32(getattr(self, name)), name, real)
        bounds = self.weight_range
        pair = isinstance(bounds, (tuple, list, np.ndarray)) and len(bounds) == 2 and all(map(_is_float32, bounds))
        with np.errstate(over="ignore"):
            spread = _float32(bounds[1]) - _float32(bounds[0]) if pair else np.float32(np.nan)
        require(pair and spread > 0 and np.isfinite(spread), "weight_range",
                "a pair (lower, upper) of finite numbers with lower < upper as 32-bit floats, at most "
                f"{_FLOAT32_MAX:.6g} apart")
        require(self.time_limit is None or (_is_float32(self.time_limit) and _float32(self.time_limit) > 0),
                "time_limit", "None or " + positive.format(" of seconds"))
        require(_is_float32(self.tol) and self.tol >= 0 and (self.tol == 0 or _float32(self.tol) > 0), "tol",
                "0 or " + positive.format(""))
        require(_is_float32(self.alpha) and self.alpha >= 0, "alpha",
                "a number of 0 or more that a 32-bit float holds (at most about 3.4e38)")
        require(isinstance(self.device, str) and self.device in _DEVICES, "device",
                "one of " + ", ".join(f'"{d}"' for d in _DEVICES))
        if self.max_speed == "auto":
            max_speed = recommended_settings(layers, regression).get("Max speed", 0.0)  # 0: the built-in limit
        else:
            max_speed = float(self.max_speed)
        require(self.random_state is None or isinstance(self.random_state, np.random.RandomState)
                or (_is_int(self.random_state) and 0 <= self.random_state < 2**32), "random_state",
                "None, a whole number from 0 to 4294967295 or a numpy RandomState")
        require(self.checkpoint is None or isinstance(self.checkpoint, (str, os.PathLike)), "checkpoint",
                "None or a path")
        require(_is_float32(self.checkpoint_every) and _float32(self.checkpoint_every) > 0, "checkpoint_every",
                positive.format(" of seconds"))
        require(isinstance(self.early_stopping, (bool, np.bool_)), "early_stopping", "True or False")
        require(_is_real(self.validation_fraction) and 0 < self.validation_fraction < 1, "validation_fraction",
                "a number between 0 and 1 (the share of the samples held out), both excluded")
        require(_is_int32(self.n_iter_no_change, 1), "n_iter_no_change", whole.format(1) + " (swarm moves)")
        if _is_int(self.random_state):
            seed = int(self.random_state)  # as the PSO file's "Seed": the command line's network
        elif self.random_state is None and self.checkpoint is not None:
            seed = None  # the library draws one; a fit that resumes takes the checkpoint's generator
        else:
            seed = int(check_random_state(self.random_state).randint(0, 2**32, dtype=np.uint64))
        return dict(population=int(self.n_networks), omega=float(self.omega), phi_p=float(self.phi_p),
                    phi_g=float(self.phi_g), lower=float(bounds[0]), upper=float(bounds[1]),
                    max_speed=float(max_speed), neighbours=int(self.neighbours), iterations=int(self.max_iter),
                    time_limit=float(self.time_limit or 0.0), mse=float(self.tol), seed=seed, device=self.device,
                    checkpoint="" if self.checkpoint is None else os.fspath(self.checkpoint),
                    checkpoint_every=float(self.checkpoint_every), alpha=float(self.alpha))

    def _loss_objective(self):
        """The built-in objective the estimator's loss trains on; None for the mean squared error."""
        return None

    def _objective(self, Y32, regression):
        """The objective as the library takes it: None (the mean squared
        error), a built-in's name, or a function of the outputs (P, S, O) that
        calls objective(y, outputs) and checks that it gave P numbers."""
        objective = self.objective
        loss_objective = self._loss_objective()
        if loss_objective is not None:
            if objective is not None:
                raise ValueError(f'objective must be None with loss="{self.loss}": the loss is what the swarm '
                                 f'minimises; got objective={objective!r}')
            return loss_objective
        names = _REGRESSION_OBJECTIVES if regression else _CLASSIFIER_OBJECTIVES
        if objective is None or (isinstance(objective, str) and objective in names):
            return objective
        if isinstance(objective, str) or not callable(objective):
            if regression and objective == "error_rate":
                raise ValueError('objective "error_rate" counts misclassified samples: it is SwarmNetClassifier\'s; '
                                 'a SwarmNetRegressor takes None, "mae" or a callable f(y, outputs)')
            raise ValueError("objective must be None, " + ", ".join(f'"{n}"' for n in names) +
                             f" or a callable f(y, outputs) that returns one loss per network, got {objective!r}")
        if self.checkpoint is not None:
            raise ValueError("checkpoint cannot be used with a callable objective: a checkpoint names the objective "
                             "it was written for so that it is never resumed under another, and a function has no "
                             "name that could be checked; use a built-in objective or no checkpoint")
        networks = int(self.n_networks)
        targets = Y32.view()
        targets.flags.writeable = False  # the one copy every call gets

        def fitnesses(outputs):
            losses = objective(targets, outputs)
            try:
                values = np.asarray(losses)
            except (TypeError, ValueError):
                values = None
            if values is None or values.shape != (networks,) or values.dtype.kind not in "biuf":
                got = type(losses).__name__ if values is None else f"{type(losses).__name__} of shape {values.shape}"
                raise ValueError(f"objective must return one loss per network: an array-like of {networks} real "
                                 f"numbers, got {got}" + ("" if values is None else f" and dtype {values.dtype}"))
            with np.errstate(over="ignore"):  # beyond a 32-bit float: infinite, the worst
                return np.ascontiguousarray(values, dtype=np.float32)
        return fitnesses

    def _held_out_split(self, classes, *arrays):
        """The arrays (X, Y and the sample weights if any) split as
        scikit-learn's MLP splits them for early stopping: train_test_split
        with the estimator's random_state, stratified by `classes` when given. Where a stratified split cannot be made as the
        fraction asks (a held-out or training part smaller than the number of
        classes, which the MLP refuses), one sample of each class is held out
        when every class has two; otherwise the split is not stratified."""
        n = len(arrays[0])
        if n < 2:
            raise ValueError(f"early_stopping needs at least 2 samples, one to train on and one to hold out; "
                             f"got {n} sample")
        test_size, stratify = self.validation_fraction, None
        if classes is not None:
            counts = np.bincount(classes)
            counts = counts[counts > 0]
            held = int(np.ceil(self.validation_fraction * n))
            if counts.min() >= 2 and n - max(held, len(counts)) >= len(counts):
                stratify = classes
                if held < len(counts):
                    test_size = len(counts)
        return train_test_split(*arrays, test_size=test_size, random_state=check_random_state(self.random_state),
                                stratify=stratify)

    def _train(self, X, Y, out_ranges, regression, sample_weight=None, classes=None):
        """Trains on validated X (n, I) and targets Y (n, O) in output units,
        weighted by the checked sample_weight (None: each sample once), with
        early_stopping on all but the held-out share of them, split stratified
        by `classes` when given."""
        layers = [X.shape[1]] + self._hidden_layers() + [Y.shape[1]]
        settings = self._swarm_settings(layers, regression)
        settings["alpha"] = _penalty_in_error_units(self.alpha, out_ranges)
        workers = _threads.fit_workers(self.n_jobs)
        X32 = _as_float32(X, "X")
        Y32 = _as_float32(Y, "y")
        # The ranges are those of all the samples, with early stopping too (the
        # held-out ones change the network kept, not its scaling), but for the
        # samples of weight 0, which are left out as out of the error: such a
        # sample changes nothing, as if it were not there.
        counted = slice(None) if sample_weight is None else sample_weight > 0
        in_ranges = input_ranges(X32[counted])
        held_out = {}
        if self.early_stopping:
            if sample_weight is None:
                X32, held_X, Y32, held_Y = self._held_out_split(classes, X32, Y32)
            else:
                X32, held_X, Y32, held_Y, sample_weight, _ = self._held_out_split(classes, X32, Y32, sample_weight)
                sample_weight = np.ascontiguousarray(sample_weight)
            held_out = dict(validation_x=np.ascontiguousarray(held_X), validation_y=np.ascontiguousarray(held_Y),
                            patience=int(self.n_iter_no_change))
            X32, Y32 = np.ascontiguousarray(X32), np.ascontiguousarray(Y32)
        objective = self._objective(Y32, regression)
        # The library weighs its own objectives (the MSE and the built-ins) alike; a callable's weighing is its own.
        if sample_weight is not None and callable(objective):
            raise ValueError("sample_weight weighs the mean squared error, and cannot be used with objective "
                             f"{self.objective!r}: a callable objective may weigh the samples itself (it gets y "
                             "in sample order); the built-in objectives take the weights")

        def report(moves, best_mse):
            print(f"Swarm fitness ({moves}) = {best_mse:.6g}", flush=True)

        result = _core.train(layers, X32, Y32, in_ranges, np.asarray(out_ranges, dtype=np.float32),
                             on_progress=report if self.verbose else None, objective=objective, workers=workers,
                             sample_weight=sample_weight, **held_out, **settings)
        for text in result["warnings"]:
            warnings.warn(text, UserWarning, stacklevel=3)
        if result["interrupted"]:
            warnings.warn("Training interrupted by user.", UserWarning, stacklevel=3)
        self.coefs_, self.intercepts_ = _split_weights(layers, result["weights"])
        self.input_ranges_ = in_ranges
        self.output_ranges_ = np.asarray(out_ranges, dtype=np.float32).reshape(-1, 2)
        # The error, without the weight penalty; the objective's value with an objective.
        self.loss_ = float(result["best_mse"] if objective is None else result["best_fitness"])
        self.loss_curve_ = [float(v) for v in result["progress"]]
        self.n_iter_ = int(result["moves"])
        if self.early_stopping:
            # Scores in the sense of score (higher is better): the negative held-out MSE.
            self.validation_scores_ = [-float(v) for v in result["validation_progress"]]
            self.best_validation_score_ = -float(result["best_validation_error"])
        else:
            self.validation_scores_ = None
            self.best_validation_score_ = None
        return self

    def _layers(self):
        return [self.n_features_in_] + [int(np.shape(c)[1]) for c in self.coefs_]

    def _network_weights(self):
        """The network's weights in the network file's order (float32)."""
        return _join_weights(self.coefs_, self.intercepts_)

    def _outputs(self, X, output_sums=False):
        """The network's outputs on X, (n, O), in output units, as float64;
        with `output_sums` the output layer's sums before its sigmoid, mapped
        alike (a log_loss classifier's logits)."""
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, reset=False)
        outputs = _core.predict(self._layers(), _join_weights(self.coefs_, self.intercepts_),
                                np.ascontiguousarray(self.input_ranges_, dtype=np.float32),
                                np.ascontiguousarray(self.output_ranges_, dtype=np.float32), _as_float32(X, "X"),
                                output_sums=output_sums)
        return np.asarray(outputs, dtype=np.float64)

    def save(self, path):
        """Writes the network file that `swarmnet <path>` answers: it takes raw
        (unscaled) inputs and answers what `predict` gives (for a classifier,
        one output per class, as `predict_proba` gives before normalising)."""
        check_is_fitted(self)
        _core.save_network(self._layers(), _join_weights(self.coefs_, self.intercepts_),
                           np.ascontiguousarray(self.input_ranges_, dtype=np.float32),
                           np.ascontiguousarray(self.output_ranges_, dtype=np.float32), os.fspath(path))

    def to_onnx(self):
        """The network as an onnx.ModelProto (needs the onnx package: pip
        install 'swarmnet[onnx]'), with the float32 input "X" (N, I); a
        regressor's output "variable" (N, O) is what predict gives, a
        classifier's outputs "label" and "probabilities" are what predict and
        predict_proba give."""
        from ._onnx import estimator_model
        return estimator_model(self)


class SwarmNetRegressor(RegressorMixin, _SwarmNet):
    """A feed-forward network for one or several numeric targets, trained by a
    particle swarm of `n_networks` networks.

    Parameters
    ----------
    hidden_layer_sizes : sequence of int, default=(16,)
        Neurons of each hidden (sigmoid) layer; () is a linear network.
    n_networks : int, default=128
        Networks in the swarm (particles).
    max_iter : int, default=3000
        Swarm moves to make.
    max_speed : "auto" or float, default="auto"
        Limit on each component of a particle's speed; "auto" takes the
        recommended setting for the network's size (docs/guide.md: Swarm settings).
    neighbours : int, default=0
        Pull each particle towards the best of this many particles on each side
        of it on a ring, instead of towards the swarm's best (0).
    omega, phi_p, phi_g : float, default=the program's 0.72984, 1.49618, 1.49618
        Inertia, and the pulls towards the particle's own and the swarm's best.
    weight_range : (float, float), default=(-1.0, 1.0)
        Range of the initial weights.
    time_limit : float or None, default=None
        Stop after this many seconds of the training's processor time and device waits.
    tol : float, default=0.0
        Stop once the best training MSE (the objective's best value, with
        `objective`) is at or below this (0: never).
    random_state : int, RandomState or None, default=None
        Seeds the swarm; the same seed gives the same network. A whole number
        from 0 to 4294967295 is the PSO parameters file's "Seed": the training
        is the one `swarmnet train` makes with that seed and these settings.
    device : {"auto", "cpu", "host", "gpu"}, default="auto"
        Where the simulations run: a GPU when there is one, else the software
        device ("auto"); the software device on the CPU's cores ("cpu"); the
        host simulation on one thread ("host"); the GPU, or an error ("gpu").
    checkpoint : str, path or None, default=None
        The PSO parameters file's "Checkpoint": while fitting, the training's
        whole state is written to this file every `checkpoint_every` seconds
        and when Ctrl-C stops it; a fit whose checkpoint exists goes on from
        it (the same data and parameters, and random_state an int or None),
        giving the network an uninterrupted fit gives. A fit that ends by
        max_iter, tol or time_limit removes it. One that belongs to another
        fit, or is damaged, raises SwarmNetError and is left as it is.
    checkpoint_every : float, default=60.0
        Wall-clock seconds between two checkpoints.
    verbose : bool, default=False
        Print the progress lines of the command line ("Swarm fitness (N) = MSE").
    objective : None, str or callable, default=None
        What the swarm minimises. None: the training MSE. "mae": the mean
        absolute error (and, for a classifier, "error_rate": the share of
        samples whose largest output is not their class), computed in the
        library. A callable f(y, outputs) gets the targets y (n, O) as the
        network trains on them (float32, read-only; a classifier's one-hot)
        and the outputs of all n_networks networks on the training samples,
        (n_networks, n, O) float32 in the targets' units, and returns one
        loss per network (lower is better, NaN the worst). It is called once
        a pass (at most max_iter + 1 times: the initial swarm, then after
        every move), and the interpreter is held only while it runs; its
        exception ends the fit.
        A checkpoint records a built-in objective by name; a callable cannot
        be used with `checkpoint`.
    n_jobs : int or None, default=None
        Threads the fit runs on (the software device's workers; on a GPU,
        the host's share of the work): a count from 1 to 1024, -1 for every
        core, -2 for every core but one, and so on (the PSO file's
        "Threads"). None takes the limit of threadpoolctl's
        threadpool_limits, else OMP_NUM_THREADS (which joblib's worker
        processes set, so that the fits of a GridSearchCV(n_jobs=-1) share
        the cores), else every core. predict runs on one thread.
    alpha : float, default=0.01
        The weight penalty, as the L2 term of scikit-learn's MLP on targets
        scaled to their output ranges: the swarm minimises the training MSE
        plus alpha times the mean of the output ranges' squared widths times
        the sum of the squares of the connection weights (not the
        intercepts) over the number of samples (with sample_weight, the
        weights' total). The widths carry the penalty to the MSE's units, so
        one alpha weighs the same whatever the targets' scale (for a
        classifier, whose ranges are 0 to 1, it is the PSO file's "Alpha";
        for a regressor "Alpha" is alpha times that mean). The errors
        reported (loss_, loss_curve_, the verbose lines) stay the errors; the
        network kept is the one of the least MSE plus penalty, and tol stops
        on that sum. 0: no penalty. The default was chosen by cross-validation
        on six tasks (tools/estimator_study.py; docs/python.md).
    early_stopping : bool, default=False
        Hold out `validation_fraction` of the samples (for a classifier,
        stratified by class; split by random_state, as scikit-learn's MLP
        splits) and train on the rest: whenever the swarm's best network
        changes, its MSE on the held-out samples is computed, the network kept
        is the one of the least such MSE, and the fit ends once
        `n_iter_no_change` moves have passed without a better one (or at
        max_iter). The checks make no random draws: the moves are those of
        a fit on the same samples without them. The input and output ranges
        are those of all the samples. The PSO parameters file's
        "Validation samples".
    validation_fraction : float, default=0.1
        The share of the samples held out with early_stopping (between 0 and 1).
    n_iter_no_change : int, default=200
        With early_stopping: the swarm moves without a better held-out MSE
        that end the fit (the PSO parameters file's "Patience"). Four progress
        steps: the swarm's best improves in small steps, and the held-out
        error often rests for a hundred moves before it falls again.
    output_margin : float, default=0.2
        Widens each output range (the targets' minimum to maximum, which the
        sigmoid's 0 to 1 is mapped to) by this fraction of its width on both
        sides, as the tools' `prepare --margin` does, so that the outputs
        reach the targets' ends at finite sums: 0.2 maps the sigmoid's 0 to 1
        to min - 0.2 w to max + 0.2 w. A number from 0 up; 0 is the fit of
        earlier versions.

    Attributes
    ----------
    loss_ : float
        The training MSE of the network kept, in the targets' units (weighted
        with sample_weight; without the penalty of alpha); with `objective`,
        the objective's value of the network kept (with alpha's penalty).
    loss_curve_ : list of float
        The swarm's best MSE (or objective value) after the initial swarm and
        every 50 moves; with alpha, the MSE of the swarm's best by MSE plus
        penalty.
    n_iter_ : int
        Swarm moves made.
    validation_scores_ : list of float or None
        With early_stopping, the negative of the least held-out MSE so far
        (in the targets' units; a classifier's on its one-hot targets) after
        the initial swarm and every 50 moves, as loss_curve_'s steps: higher
        is better, as score is; None without early_stopping.
    best_validation_score_ : float or None
        With early_stopping, the negative held-out MSE of the network kept
        (NaN when every held-out MSE checked was NaN); None without.
    coefs_, intercepts_ : lists of ndarray
        The weights in the layout of scikit-learn's MLP, acting on inputs
        scaled to [-1, 1] and giving outputs in [0, 1] before they are mapped
        to `output_ranges_`.
    input_ranges_, output_ranges_ : ndarray of shape (n, 2)
        The (lower, upper) range of each input (scaled from it to [-1, 1]) and
        of each output (the targets' minimum and maximum, widened by
        `output_margin`).
    n_features_in_, feature_names_in_
        As in every scikit-learn estimator.
    """

    def __init__(self, hidden_layer_sizes=(16,), n_networks=128, max_iter=3000, max_speed="auto",
                 neighbours=0, omega=_DEFAULTS["omega"], phi_p=_DEFAULTS["phiP"], phi_g=_DEFAULTS["phiG"],
                 weight_range=(_DEFAULTS["Lower limit"], _DEFAULTS["Upper limit"]), time_limit=None, tol=0.0,
                 random_state=None, device="auto", checkpoint=None, checkpoint_every=60.0, verbose=False,
                 objective=None, n_jobs=None, alpha=_DEFAULT_ALPHA, early_stopping=False, validation_fraction=0.1,
                 n_iter_no_change=200, output_margin=_DEFAULT_OUTPUT_MARGIN):
        super().__init__(**self._shared(locals()))
        self.output_margin = output_margin

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags

    def fit(self, X, y, sample_weight=None):
        """Trains the swarm on X and the targets y (1 or 2 dimensions),
        weighing each sample's squared error (or its loss under a built-in
        objective) by sample_weight; returns self."""
        X, y = validate_data(self, X, y, dtype=np.float64, multi_output=True, y_numeric=True)
        sample_weight = _sample_weights(sample_weight, X)
        Y = np.asarray(y, dtype=np.float64)
        self._target_ndim = Y.ndim
        Y = Y.reshape(len(Y), -1)
        margin = self.output_margin
        if not (_is_real(margin) and margin >= 0):
            raise ValueError(f"output_margin must be a finite number from 0 up (the fraction of each output range's "
                             f"width added on both sides), got {margin!r}")
        counted = Y if sample_weight is None else Y[sample_weight > 0]
        return self._train(X, Y, _output_ranges(counted, float(margin)), regression=True, sample_weight=sample_weight)

    def predict(self, X):
        """The network's answers, shaped as the targets were in fit."""
        outputs = self._outputs(X)
        return outputs[:, 0] if self._target_ndim == 1 else outputs


def _penalty_in_error_units(alpha, out_ranges):
    """alpha, which counts on targets scaled to their output ranges' 0 to 1,
    in the units of the training MSE: times the mean of the ranges' squared
    widths (1 for a classifier's ranges), of the ranges as 32-bit floats."""
    ranges = np.asarray(out_ranges, dtype=np.float32).reshape(-1, 2).astype(np.float64)  # as the network maps
    widths = ranges[:, 1] - ranges[:, 0]
    squared_width = float(np.mean(widths ** 2))
    penalty = float(alpha) * squared_width
    with np.errstate(over="ignore"):
        fits = np.isfinite(np.float32(penalty))
    if not fits:
        raise ValueError(f"alpha={alpha!r} times the mean squared width of the output ranges ({squared_width:.6g}) "
                         "is more than a 32-bit float holds; give a smaller alpha or divide the targets by a constant")
    return penalty


def _classifier_parameters(regressor_doc, loss_entry):
    """The regressor's Parameters and Attributes text without its
    output_margin entry, with `loss_entry` at the end of the parameters."""
    text = regressor_doc[regressor_doc.index("Parameters\n"):].rstrip() + "\n"
    start = text.index("    output_margin : ")
    attributes = text.index("\n    Attributes\n")
    return text[:start] + loss_entry + text[attributes:]


class SwarmNetClassifier(ClassifierMixin, _SwarmNet):
    # The shared parameters and attributes are the regressor's (one text, so
    # that help() of either lists them all), but output_margin; then loss and
    # classes_.
    __doc__ = """A feed-forward network for classes, trained by a particle swarm of
    `n_networks` networks on one-hot targets (one output per class, range 0 to 1).

    """ + _classifier_parameters(SwarmNetRegressor.__doc__, """    loss : {"squared_error", "log_loss"}, default="squared_error"
        What the swarm minimises. "squared_error": the mean squared error of
        the sigmoid outputs to the one-hot targets. "log_loss": the mean
        cross-entropy of the softmax of the output layer's sums (its logits,
        the sums before the sigmoid) to the classes; `loss_` is then that
        cross-entropy plus alpha's penalty (what the swarm minimised, as
        with `objective`), and `predict_proba` the softmax. The network, and the
        file `save` writes, are the same either way (sigmoid outputs); with
        "log_loss" its outputs are the sigmoids of the logits. Not with
        `objective`, which replaces the loss.
""") + """    classes_ : ndarray of shape (n_classes,)
        The class labels, one per output in output order.
    """

    def __init__(self, hidden_layer_sizes=(16,), n_networks=128, max_iter=3000, max_speed="auto",
                 neighbours=0, omega=_DEFAULTS["omega"], phi_p=_DEFAULTS["phiP"], phi_g=_DEFAULTS["phiG"],
                 weight_range=(_DEFAULTS["Lower limit"], _DEFAULTS["Upper limit"]), time_limit=None, tol=0.0,
                 random_state=None, device="auto", checkpoint=None, checkpoint_every=60.0, verbose=False,
                 objective=None, n_jobs=None, alpha=_DEFAULT_ALPHA, early_stopping=False, validation_fraction=0.1,
                 n_iter_no_change=200, loss="squared_error"):
        super().__init__(**self._shared(locals()))
        self.loss = loss

    def _loss_objective(self):
        return "log_loss" if self.loss == "log_loss" else None


    def fit(self, X, y, sample_weight=None):
        """Trains the swarm on X and the class labels y, weighing each
        sample's squared error (or its loss: log_loss, a built-in objective)
        by sample_weight; returns self."""
        X, y = validate_data(self, X, y, dtype=np.float64)
        check_classification_targets(y)
        sample_weight = _sample_weights(sample_weight, X)
        self.classes_, indices = np.unique(y, return_inverse=True)
        if len(self.classes_) < 2:
            raise ValueError(f"SwarmNetClassifier needs samples of at least 2 classes; y holds 1 class "
                             f"({self.classes_[0]!r})")
        Y = np.eye(len(self.classes_))[indices]
        if not (isinstance(self.loss, str) and self.loss in _CLASSIFIER_LOSSES):
            raise ValueError("loss must be " + " or ".join(f'"{n}"' for n in _CLASSIFIER_LOSSES) +
                             f", got {self.loss!r}")
        self._train(X, Y, [(0.0, 1.0)] * len(self.classes_), regression=False, sample_weight=sample_weight,
                    classes=indices)
        self._fitted_loss = self.loss
        return self

    def predict(self, X):
        """The class of the largest output; with loss="log_loss", of the
        largest logit (the same class but where outputs saturate at 1 alike)."""
        outputs = self._outputs(X, output_sums=self._fitted_loss_is_log_loss())  # first: it checks the fit
        return self.classes_[np.argmax(outputs, axis=1)]

    def _fitted_loss_is_log_loss(self):
        return getattr(self, "_fitted_loss", "squared_error") == "log_loss"

    def predict_proba(self, X):
        """With loss="log_loss", the softmax of the network's logits. With
        "squared_error", the outputs normalised to sum to 1 (negative outputs,
        which only a network without hidden layers gives, count as 0; a sample
        whose outputs are all 0 or less gets its largest output's class)."""
        if self._fitted_loss_is_log_loss():
            return _softmax(self._outputs(X, output_sums=True))
        outputs = self._outputs(X)
        positive = np.clip(outputs, 0.0, None)
        sums = positive.sum(axis=1, keepdims=True)
        none = sums[:, 0] <= 0
        positive[none] = np.eye(outputs.shape[1])[np.argmax(outputs[none], axis=1)]
        sums[none] = 1.0
        return positive / sums


def load(path, classes=None):
    """A fitted estimator that predicts from the network file `path` (one that
    `save` or `swarmnet train` wrote): a SwarmNetRegressor, or with `classes`
    (one label per output, in output order) a SwarmNetClassifier."""
    return network_estimator(*_core.load_network(os.fspath(path)), classes=classes)


def to_onnx(path, classes=None):
    """The ModelProto of the network file `path`: one output "variable" (N, O)
    float32, the query mode's answers to the raw inputs "X" (N, I) float32;
    with `classes` (one label per output), a classifier's model as
    SwarmNetClassifier.to_onnx gives it."""
    return load(path, classes=classes).to_onnx()


def network_estimator(layers, weights, in_ranges, out_ranges, classes=None):
    """A fitted estimator that predicts with the network of these layer sizes,
    weights and ranges: a SwarmNetRegressor, or with `classes` a
    SwarmNetClassifier."""
    if classes is None:
        estimator = SwarmNetRegressor(hidden_layer_sizes=tuple(layers[1:-1]))
        estimator._target_ndim = 1 if layers[-1] == 1 else 2
    else:
        classes = np.asarray(classes)
        if classes.ndim != 1 or len(classes) != layers[-1]:
            raise ValueError(f"classes must name one class per output of the network: {layers[-1]} labels, "
                             f"got {classes.shape[0] if classes.ndim == 1 else classes.shape}")
        estimator = SwarmNetClassifier(hidden_layer_sizes=tuple(layers[1:-1]))
        estimator.classes_ = classes
    estimator.n_features_in_ = layers[0]
    estimator.coefs_, estimator.intercepts_ = _split_weights(layers, np.asarray(weights))
    estimator.input_ranges_ = np.asarray(in_ranges, dtype=np.float32).reshape(-1, 2)
    estimator.output_ranges_ = np.asarray(out_ranges, dtype=np.float32).reshape(-1, 2)
    return estimator
