"""swarmnet.Swarm, the ask/tell swarm: shapes, the best network, maximising,
pickling and files that continue bit for bit, an objective without a gradient
driven to its optimum, and bad input."""
import pickle

import numpy as np
import pytest

from conftest import query
from swarmnet import Swarm, SwarmNetError, SwarmNetRegressor

XOR_X = np.array([[0, 0], [0, 1], [1, 0], [1, 1]], dtype=np.float32)
XOR_Y = np.array([0, 1, 1, 0])


def observations(swarm, seed):
    return np.random.RandomState(seed).uniform(-2, 2, size=(swarm.n_networks, swarm.layers[0]))


@pytest.mark.parametrize("device", ["host", "cpu"])
def test_shapes_and_the_two_forward_passes_agree(device):
    swarm = Swarm([3, 5, 2], n_networks=7, random_state=4, device=device)
    positions = swarm.ask()
    assert positions.shape == (7, swarm.n_weights) and positions.dtype == np.float32
    assert swarm.n_weights == 4 * 5 + 6 * 2
    with pytest.raises(ValueError):
        positions[0, 0] = 1.0  # read only
    obs = observations(swarm, 0)  # float64: converted as NumPy converts it
    outputs = swarm.forward(obs)
    assert outputs.shape == (7, 2) and outputs.dtype == np.float32
    np.testing.assert_array_equal(outputs, swarm.forward(obs.astype(np.float32)))
    # forward on seven copies of a row is forward_each on that row, bit for bit.
    each = swarm.forward_each(obs[:3])
    assert each.shape == (7, 3, 2)
    np.testing.assert_array_equal(swarm.forward(np.tile(obs[1], (7, 1))), each[:, 1, :])
    assert swarm.forward_each(np.zeros((0, 3))).shape == (7, 0, 2)
    np.testing.assert_array_equal(swarm.forward(np.ones((7, 3), dtype=np.int64)), swarm.forward(np.ones((7, 3))))
    assert (0 <= outputs).all() and (outputs <= 1).all(), "outputs in [0, 1] without output ranges"
    swarm.tell(np.arange(7.0))
    assert swarm.n_moves_ == 1 and swarm.best_fitness_ == 0.0
    assert not np.array_equal(swarm.ask(), positions), "the swarm moved"


@pytest.mark.parametrize("ranges", [None, ([[-3, 1], [0, 10]], [[-5, 5]])])
def test_the_best_network_predicts_and_saves_what_forward_gave_it(tmp_path, ranges):
    input_ranges, output_ranges = ranges or (None, None)
    swarm = Swarm([2, 4, 1], n_networks=6, random_state=2, input_ranges=input_ranges,
                  output_ranges=output_ranges)
    obs = observations(swarm, 3).astype(np.float32)
    outputs = swarm.forward(obs)
    fitness = np.ones(6)
    fitness[4] = 0.25
    swarm.tell(fitness)
    best = swarm.best_network()
    assert isinstance(best, SwarmNetRegressor)
    np.testing.assert_array_equal(best.predict(obs[4:5]), outputs[4])
    best.save(tmp_path / "best.nn")
    np.testing.assert_allclose(query(tmp_path / "best.nn", obs[4:5]).ravel(), outputs[4], rtol=1e-5)
    if ranges is None:
        np.testing.assert_array_equal(best.input_ranges_, [[-1, 1], [-1, 1]])


def test_maximize_keeps_the_largest_and_nan_is_never_a_best():
    for maximize, expected in ((False, -3.0), (True, 5.0)):
        swarm = Swarm([2, 1], n_networks=4, random_state=1, maximize=maximize)
        assert swarm.best_fitness_ == (-np.inf if maximize else np.inf), "nothing told yet"
        swarm.tell([np.nan, 2.0, -3.0, 1.0])
        swarm.tell([5.0, np.nan, np.nan, np.nan])
        assert swarm.best_fitness_ == expected
        assert swarm.maximize is maximize
    swarm = Swarm([2, 1], n_networks=2, random_state=1)
    swarm.tell([np.nan, np.nan])
    with pytest.raises(SwarmNetError, match="no best network yet"):
        swarm.best_network()


@pytest.mark.parametrize("device", ["host", "cpu"])
def test_pickles_and_files_continue_bit_for_bit(tmp_path, device):
    swarm = Swarm([2, 3, 1], n_networks=10, random_state=6, neighbours=1, device=device, maximize=True)

    def step(s):
        s.tell(s.forward_each(XOR_X)[:, :, 0].sum(axis=1))

    for _ in range(5):
        step(swarm)
    copies = [pickle.loads(pickle.dumps(swarm))]
    swarm.save(tmp_path / "swarm.state")
    copies.append(Swarm.load(tmp_path / "swarm.state"))
    copies.append(Swarm.load(tmp_path / "swarm.state", device="cpu" if device == "host" else "host"))
    assert copies[0].device == device and copies[2].device != device
    for _ in range(6):
        for s in [swarm] + copies:
            step(s)
    for copy in copies:
        np.testing.assert_array_equal(copy.ask(), swarm.ask())
        assert copy.best_fitness_ == swarm.best_fitness_ and copy.n_moves_ == 11 and copy.maximize
        np.testing.assert_array_equal(copy.best_network().coefs_[0], swarm.best_network().coefs_[0])


def test_a_count_of_right_answers_is_driven_to_its_optimum():
    # A count is flat almost everywhere: wide initial weights give the swarm
    # networks whose counts differ. On the software device the run is the
    # same on every machine (4 right answers after 21 tells).
    swarm = Swarm([2, 3, 1], n_networks=64, weight_range=(-4, 4), random_state=4, maximize=True, device="cpu")
    for _ in range(300):
        right = ((swarm.forward_each(XOR_X)[:, :, 0] > 0.5) == XOR_Y).sum(axis=1)
        swarm.tell(right)
        if swarm.best_fitness_ == 4:
            break
    assert swarm.best_fitness_ == 4
    np.testing.assert_array_equal(swarm.best_network().predict(XOR_X) > 0.5, XOR_Y)


GOOD = dict(layers=[2, 3, 1], n_networks=4)


@pytest.mark.parametrize("changes, message", [
    (dict(layers=[2]), "layers must be a sequence of at least two"),
    (dict(layers=[2, 0, 1]), "layers must be"),
    (dict(n_networks=0), "n_networks must be a whole number from 1"),
    (dict(omega=np.nan), "omega must be a finite number"),
    (dict(max_speed=0), "max_speed must be a positive number"),
    (dict(neighbours=-1), "neighbours must be a whole number from 0"),
    (dict(weight_range=(1, -1)), "weight_range must be a pair"),
    (dict(input_ranges=[[0, 1]]), r"input_ranges must have shape \(2, 2\)"),
    (dict(input_ranges=[[0, 1], [3, 3]]), "input_ranges row 1 has equal bounds"),
    (dict(output_ranges=[[0, np.nan]]), "output_ranges holds nan at row 0, column 1"),
    (dict(output_ranges=[[-3e38, 3e38]]), "more than a 32-bit float can map the outputs to"),
    (dict(random_state=-1), "random_state must be None"),
    (dict(device="tpu"), "device must be one of"),
    (dict(maximize="yes"), "maximize must be True or False"),
])
def test_bad_parameters_raise_value_error(changes, message):
    with pytest.raises(ValueError, match=message):
        Swarm(**{**GOOD, **changes})


@pytest.mark.parametrize("call, message", [
    (lambda s: s.forward(np.zeros((3, 2))), r"obs must have shape \(4, 2\), got shape \(3, 2\)"),
    (lambda s: s.forward(np.zeros(8)), r"obs must have shape \(4, 2\), got shape \(8,\)"),
    (lambda s: s.forward([[0, 1], [np.nan, 1], [0, 0], [1, 1]]), "obs holds nan at row 1, column 0"),
    (lambda s: s.forward(np.full((4, 2), "a")), "obs must be an array of real numbers"),
    (lambda s: s.forward(np.full((4, 2), 1e39)), "beyond the range of a 32-bit float"),
    (lambda s: s.forward_each(np.zeros((5, 3))), r"X must have shape \(n_rows, 2\), got shape \(5, 3\)"),
    (lambda s: s.tell([1.0, 2.0, 3.0]), r"fitness must have shape \(4,\): one value per network"),
    (lambda s: s.tell(np.zeros((4, 1))), r"fitness must have shape \(4,\), got shape \(4, 1\)"),
    (lambda s: s.tell([1e300, 0, 0, 0]), r"fitness holds 1e\+300 at position 0, beyond the range"),
    (lambda s: s.best_network(), "no best network yet"),
    (lambda s: s.save(3), "path must be a path"),
])
def test_bad_calls_raise_value_error(call, message):
    with pytest.raises(ValueError, match=message):
        call(Swarm(**GOOD))


def test_damaged_state_is_refused(tmp_path):
    path = tmp_path / "swarm.state"
    Swarm(**GOOD).save(path)
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 1
    path.write_bytes(bytes(data))
    with pytest.raises(SwarmNetError, match="its checksum does not match its content") as refused:
        Swarm.load(path)
    assert refused.value.status == (-57) & 255
