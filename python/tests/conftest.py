import os

# scikit-learn's array API check runs only when SciPy is told before it loads.
os.environ.setdefault("SCIPY_ARRAY_API", "1")

import shutil
import subprocess
import sysconfig

import numpy as np
import pytest


def swarmnet_binary():
    """The command line the package installed beside the interpreter, else
    SWARMNET_BINARY, else the one on PATH."""
    installed = os.path.join(sysconfig.get_path("scripts"), "swarmnet")
    for candidate in (os.environ.get("SWARMNET_BINARY", ""), installed, shutil.which("swarmnet") or ""):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    pytest.fail("no swarmnet command line found (install the package, or set SWARMNET_BINARY)")


def query(network_file, X):
    """The answers of `swarmnet <network_file>` to the rows of X."""
    text = "\n".join(" ".join(repr(float(v)) for v in row) for row in X) + "\n"
    result = subprocess.run([swarmnet_binary(), str(network_file)], input=text, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return np.array([[float(v) for v in part[len("Output:"):].split()]
                     for part in result.stdout.split("Input:") if part.startswith("Output:")])


@pytest.fixture
def regression_data():
    rng = np.random.RandomState(0)
    X = rng.uniform(-2, 3, size=(60, 3))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] - 0.2 * X[:, 2] ** 2
    return X, y


@pytest.fixture
def class_data():
    rng = np.random.RandomState(1)
    X = rng.normal(size=(90, 4))
    y = np.array(["low", "mid", "high"])[np.digitize(X[:, 0] + X[:, 1], [-0.6, 0.6])]
    return X, y


def synthetic_networks():
    """(name, fitted regressor, X) of networks that reach the corners of the
    arithmetic an export must reproduce: neuron sums far past the
    exponential's clamps at -88 and 88 and through every power of two between,
    layers of a single neuron, and no hidden layer (a linear output)."""
    from swarmnet._estimators import network_estimator

    rng = np.random.RandomState(3)
    sweep = np.linspace(-1.5, 1.5, 4001).reshape(-1, 1)  # past the input range [-1, 1] on both sides
    # 1-4-2: hidden sums of up to 150 in size, and output sums below -88, whose
    # sigmoid is a denormal float the output range [0, 1] keeps.
    wide = network_estimator([1, 4, 2], [0.5, 100.0, -3.0, -100.0, 1.0, 60.0, 0.25, 0.001,
                                         -40.0, 90.0, -90.0, 30.0, 0.1, -50.0, 60.0, -60.0, 0.5, -0.25],
                             [-1.0, 1.0], [[-3.0, 5.0], [0.0, 1.0]])
    single = network_estimator([1, 1, 1, 1], [0.1, 7.0, -2.0, 4.0, 0.3, -5.0], [[-2.0, 3.0]], [[10.0, 20.0]])
    linear = network_estimator([3, 2], rng.uniform(-2, 2, size=8), [[-1, 1], [0, 10], [-5, -4]], [[-5, 7], [0, 1]])
    X3 = rng.uniform(-6, 11, size=(200, 3))
    return [("saturating", wide, sweep), ("single neurons", single, sweep * 4), ("linear", linear, X3)]
