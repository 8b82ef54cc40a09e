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
