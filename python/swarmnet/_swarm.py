"""swarmnet.Swarm: the library's ask/tell swarm, for objectives without a
gradient (a controller's return, a count of right answers). The caller runs
the networks, scores them and tells the swarm the scores; the swarm keeps the
bests and makes one move, as a training's pass does."""

import numbers
import os

import numpy as np
from sklearn.utils import check_random_state

from . import _core
from ._core import SwarmNetError
from ._estimators import _DEFAULTS, _DEVICES, _FLOAT32_MAX, _INT32_MAX, _float32, _is_float32, _is_int, \
    _is_int32, network_estimator

# The command line's default speed limit (its PSO parameters file's built-in 2).
_DEFAULT_MAX_SPEED = _DEFAULTS["Max speed"]


def _place(at):
    """Where an index of a 1- or 2-dimensional array is, in words."""
    return f"position {at[0]}" if len(at) == 1 else f"row {at[0]}, column {at[1]}"


def _float32_array(values, name, shape_text, ndim):
    """`values` as a C-ordered float32 array of `ndim` dimensions, from any
    real NumPy dtype (floats, integers, booleans as 0 and 1); refuses other
    kinds and values a float32 cannot hold. A C-ordered float32 array is
    taken as it is: a controller's step should cost no copy."""
    array = values if isinstance(values, np.ndarray) else np.asarray(values)
    if array.dtype.kind not in "biuf":
        raise ValueError(f"{name} must be an array of real numbers of shape {shape_text}, got dtype {array.dtype}")
    if array.ndim != ndim:
        raise ValueError(f"{name} must have shape {shape_text}, got shape {array.shape}")
    if array.dtype == np.float32 and array.flags.c_contiguous:
        return array
    with np.errstate(over="ignore"):
        converted = np.ascontiguousarray(array, dtype=np.float32)
    beyond = np.isfinite(array) & ~np.isfinite(converted)
    if beyond.any():
        at = tuple(int(i) for i in np.argwhere(beyond)[0])
        raise ValueError(f"{name} holds {float(array[at]):g} at {_place(at)}, beyond the range of a 32-bit float "
                         f"(about 3.4e38 in size)")
    return converted


def _rows(values, name, rows, columns, rows_text):
    """`values` as float32 rows of `columns` values each (`rows` of them, or
    any number when None)."""
    shape_text = f"({rows_text}, {columns})"
    array = _float32_array(values, name, shape_text, 2)
    if array.shape[1] != columns or (rows is not None and array.shape[0] != rows):
        raise ValueError(f"{name} must have shape {shape_text}, got shape {array.shape}")
    return array


def _not_finite(array, name):
    """The ValueError of an array that holds a NaN or an infinity."""
    at = tuple(int(i) for i in np.argwhere(~np.isfinite(array))[0])
    return ValueError(f"{name} holds {float(array[at]):g} at {_place(at)}: every value must be finite")


def _finite_rows(values, name, rows, columns, rows_text):
    """The same, every value finite."""
    array = _rows(values, name, rows, columns, rows_text)
    if not np.all(np.isfinite(array)):
        raise _not_finite(array, name)
    return array


# The status of the library's refusal of a value that is not finite (code -102).
_NOT_FINITE_STATUS = -102 & 255


def _ranges(ranges, name, count, what, width_factor):
    """None, or (count, 2) float32 (lower, upper) bounds whose width a float32
    holds (times `width_factor`, as the scaling computes it)."""
    if ranges is None:
        return None
    array = _finite_rows(ranges, name, count, 2, str(count))
    with np.errstate(over="ignore"):
        too_wide = ~np.isfinite((array[:, 1] - array[:, 0]) * np.float32(width_factor))
    if too_wide.any():
        k = int(np.argmax(too_wide))
        raise ValueError(f"{name} row {k} spans from {array[k, 0]:.6g} to {array[k, 1]:.6g}, more than a 32-bit "
                         f"float can {what}: the width must be at most {_FLOAT32_MAX / width_factor:.6g}")
    return array


class Swarm:
    """An ask/tell particle swarm over `n_networks` feed-forward networks of
    the layer sizes `layers` (inputs first, outputs last; sigmoid hidden
    layers and outputs, linear outputs without hidden layers, as every
    swarmnet network), for an objective without a gradient.

        swarm = Swarm([4, 16, 2], n_networks=64, random_state=1, maximize=True)
        for generation in range(100):
            returns = run_episodes(swarm.forward)    # obs (64, 4) -> outputs (64, 2)
            swarm.tell(returns)                      # (64,): keep the bests, then move
        swarm.best_network().save("controller.nn")

    The swarm stays on the device between calls; only inputs, outputs and
    fitnesses cross. Its draws are a training's: a swarm told the training
    error of `forward_each` on samples holds, after N + 1 tells, the network
    that `swarmnet train` (or a seeded `fit`) makes in N moves.

    Parameters
    ----------
    layers : sequence of int
        The layer sizes, at least two: the input size I first, the output size O last.
    n_networks : int, default=64
        Networks in the swarm (particles), P.
    omega, phi_p, phi_g : float, default=0.72984, 1.49618, 1.49618
        Inertia, and the pulls towards the network's own and the swarm's best:
        the command line's defaults (`omega`, `phiP`, `phiG`).
    max_speed : float, default=2.0
        Limit on each component of a network's speed: the command line's
        built-in limit of 2 (`Max speed`).
    neighbours : int, default=0
        Pull each network towards the best of this many networks on each side
        of it on a ring instead of towards the swarm's best (0), as the
        command line's `Neighbours`.
    weight_range : (float, float), default=(-1.0, 1.0)
        Range of the initial weights, the command line's `Lower limit` and
        `Upper limit`.
    input_ranges : array of shape (I, 2) or None, default=None
        The (lower, upper) range each input is scaled from to [-1, 1]. None:
        the inputs are used as given (the range [-1, 1] each, whose scaling
        gives a value back up to the rounding of x + 1).
    output_ranges : array of shape (O, 2) or None, default=None
        The range each output is mapped to from [0, 1]. None: [0, 1].
    random_state : int, RandomState or None, default=None
        Seeds the swarm; a whole number from 0 to 4294967295 is the command
        line's `Seed`. None draws a fresh seed.
    device : {"auto", "cpu", "host", "gpu"}, default="auto"
        Where the networks run and the swarm moves, as for the estimators.
    maximize : bool, default=False
        Larger fitnesses are better (a return, a count of right answers).

    Attributes
    ----------
    best_fitness_ : float
        The best fitness told so far, in the objective's own sense (the
        largest when maximising); inf (-inf when maximising) before any.
    n_moves_ : int
        Moves made: one per tell.
    """

    def __init__(self, layers, n_networks=64, *, omega=_DEFAULTS["omega"], phi_p=_DEFAULTS["phiP"],
                 phi_g=_DEFAULTS["phiG"], max_speed=_DEFAULT_MAX_SPEED, neighbours=0,
                 weight_range=(_DEFAULTS["Lower limit"], _DEFAULTS["Upper limit"]), input_ranges=None, output_ranges=None,
                 random_state=None, device="auto", maximize=False):
        def require(ok, name, value, what):
            if not ok:
                raise ValueError(f"{name} must be {what}, got {value!r}")

        try:
            sizes = [layers] if _is_int(layers) else list(layers)
        except TypeError:
            sizes = []
        require(len(sizes) >= 2 and all(_is_int32(s, 1) for s in sizes), "layers", layers,
                f"a sequence of at least two whole numbers from 1 to {_INT32_MAX} (the input size first, the "
                f"output size last)")
        sizes = [int(s) for s in sizes]
        require(_is_int32(n_networks, 1), "n_networks", n_networks, f"a whole number from 1 to {_INT32_MAX}")
        real = "a finite number that a 32-bit float holds (at most about 3.4e38 in size)"
        for name, value in (("omega", omega), ("phi_p", phi_p), ("phi_g", phi_g)):
            require(_is_float32(value), name, value, real)
        require(_is_float32(max_speed) and _float32(max_speed) > 0, "max_speed", max_speed,
                "a positive number that a 32-bit float holds (from about 1.4e-45 to 3.4e38)")
        require(_is_int32(neighbours, 0), "neighbours", neighbours, f"a whole number from 0 to {_INT32_MAX}")
        pair = (isinstance(weight_range, (tuple, list, np.ndarray)) and len(weight_range) == 2
                and all(map(_is_float32, weight_range)))
        with np.errstate(over="ignore"):
            spread = _float32(weight_range[1]) - _float32(weight_range[0]) if pair else np.float32(np.nan)
        require(pair and spread > 0 and np.isfinite(spread), "weight_range", weight_range,
                "a pair (lower, upper) of finite numbers with lower < upper as 32-bit floats, at most "
                f"{_FLOAT32_MAX:.6g} apart")
        in_ranges = _ranges(input_ranges, "input_ranges", sizes[0], "scale", 2)
        if in_ranges is not None and np.any(in_ranges[:, 0] == in_ranges[:, 1]):
            k = int(np.argmax(in_ranges[:, 0] == in_ranges[:, 1]))
            raise ValueError(f"input_ranges row {k} has equal bounds ({in_ranges[k, 0]:.6g}), so its values "
                             f"cannot be scaled: give a lower bound different from the upper bound")
        out_ranges = _ranges(output_ranges, "output_ranges", sizes[-1], "map the outputs to", 1)
        require(random_state is None or isinstance(random_state, np.random.RandomState)
                or (_is_int(random_state) and 0 <= random_state < 2**32), "random_state", random_state,
                "None, a whole number from 0 to 4294967295 or a numpy RandomState")
        require(isinstance(device, str) and device in _DEVICES, "device", device,
                "one of " + ", ".join(f'"{d}"' for d in _DEVICES))
        require(isinstance(maximize, (bool, np.bool_)), "maximize", maximize, "True or False")
        if random_state is None:
            seed = None  # the library draws a fresh seed
        elif _is_int(random_state):
            seed = int(random_state)
        else:
            seed = int(check_random_state(random_state).randint(0, 2**32, dtype=np.uint64))
        self._swarm = _core.Swarm(layers=sizes, population=int(n_networks), omega=float(omega),
                                  phi_p=float(phi_p), phi_g=float(phi_g), lower=float(weight_range[0]),
                                  upper=float(weight_range[1]), max_speed=float(max_speed),
                                  neighbours=int(neighbours), seed=seed, device=device, in_ranges=in_ranges,
                                  out_ranges=out_ranges, maximize=bool(maximize))
        self._keep_sizes()

    def _keep_sizes(self):
        # Read once: every step checks its arrays against them.
        self._P = self._swarm.networks
        self._I = self._swarm.layers[0]

    @classmethod
    def _of(cls, core_swarm):
        swarm = cls.__new__(cls)
        swarm._swarm = core_swarm
        swarm._keep_sizes()
        return swarm

    @property
    def layers(self):
        """The layer sizes, the input size first."""
        return list(self._swarm.layers)

    @property
    def n_networks(self):
        """P, the networks in the swarm."""
        return self._swarm.networks

    @property
    def n_weights(self):
        """W, the weights of one network."""
        return self._swarm.weights

    @property
    def maximize(self):
        return self._swarm.maximize

    @property
    def device(self):
        return self._swarm.device

    @property
    def best_fitness_(self):
        return float(self._swarm.best_fitness)

    @property
    def n_moves_(self):
        return int(self._swarm.moves)

    def ask(self):
        """The P current weight vectors, a read-only float32 array of shape
        (P, W): network p's in the layout of a network file's weights (layer
        after layer, neuron after neuron, each neuron's bias first)."""
        positions = self._swarm.positions()
        positions.flags.writeable = False
        return positions

    def forward(self, obs):
        """Network p on row p of `obs`, shape (P, I): the outputs, float32 of
        shape (P, O), in one launch for all networks (a step of P environments)."""
        rows = _rows(obs, "obs", self._P, self._I, str(self._P))
        try:
            return self._swarm.forward(rows)
        except SwarmNetError as refused:  # the library checks every value; this says where, in rows and columns
            if refused.status == _NOT_FINITE_STATUS:
                raise _not_finite(rows, "obs") from None
            raise

    def forward_each(self, X):
        """Every network on every row of `X`, shape (S, I): the outputs, float32
        of shape (P, S, O), in one launch (a training's simulation)."""
        rows = _rows(X, "X", None, self._I, "n_rows")
        try:
            return self._swarm.forward_each(rows)
        except SwarmNetError as refused:
            if refused.status == _NOT_FINITE_STATUS:
                raise _not_finite(rows, "X") from None
            raise

    def tell(self, fitness):
        """The fitness of each network of the last ask, shape (P,) (lower is
        better, higher with maximize; a NaN is the worst and never a best):
        the swarm keeps every network's and its own best, then makes one
        move. Returns self."""
        values = _float32_array(fitness, "fitness", f"({self._P},)", 1)
        if values.shape[0] != self._P:
            raise ValueError(f"fitness must have shape ({self._P},): one value per network, got shape {values.shape}")
        self._swarm.tell(values)
        return self

    def best_network(self):
        """The best network so far, as a fitted SwarmNetRegressor: it predicts
        what `forward` gave that network, and saves a network file that
        `swarmnet <file>` answers alike."""
        return network_estimator(*self._swarm.best_network())

    def save(self, path):
        """Writes the swarm's whole state to `path` (replaced only once the new
        file is complete); `Swarm.load(path)` goes on from it bit for bit."""
        if not isinstance(path, (str, os.PathLike)):
            raise ValueError(f"path must be a path, got {path!r}")
        self._swarm.save(os.fspath(path))

    @classmethod
    def load(cls, path, device=None):
        """The swarm a `save` wrote to `path`, on its own device or on `device`."""
        if not isinstance(path, (str, os.PathLike)):
            raise ValueError(f"path must be a path, got {path!r}")
        if device is not None and not (isinstance(device, str) and device in _DEVICES):
            raise ValueError("device must be None or one of " + ", ".join(f'"{d}"' for d in _DEVICES) +
                             f", got {device!r}")
        return cls._of(_core.Swarm.load(os.fspath(path), device))

    def __getstate__(self):
        return {"state": self._swarm.state()}

    def __setstate__(self, state):
        self._swarm = _core.Swarm.from_state(state["state"])
        self._keep_sizes()

    def __repr__(self):
        return (f"Swarm(layers={self.layers}, n_networks={self.n_networks}, device={self.device!r}, "
                f"maximize={self.maximize}, n_moves_={self.n_moves_})")
