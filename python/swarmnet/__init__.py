"""swarmnet: small fully connected feed-forward networks trained by particle
swarm optimisation, as scikit-learn estimators.

    >>> from swarmnet import SwarmNetClassifier
    >>> model = SwarmNetClassifier(random_state=1).fit(X, y)
    >>> model.save("model.nn")     # `swarmnet model.nn` answers as the model does

and an ask/tell swarm for objectives without a gradient:

    >>> swarm = Swarm([4, 16, 2], n_networks=64, maximize=True)
    >>> swarm.tell(returns_of(swarm.forward))   # P fitnesses, then one move

The training runs in the swarmnet library (swarmnet._core), on a GPU when
there is one and on the software device (all CPU cores) otherwise.
"""

from importlib.metadata import PackageNotFoundError, version

from ._core import SwarmNetError
from ._estimators import SwarmNetClassifier, SwarmNetRegressor, load, to_onnx
from ._export_c import export_c
from ._onnx import register_if_installed as _register_onnx_converters
from ._swarm import Swarm

_register_onnx_converters(SwarmNetRegressor, SwarmNetClassifier)

try:
    __version__ = version("swarmnet")
except PackageNotFoundError:  # imported from a source tree, not installed
    __version__ = "unknown"

__all__ = ["Swarm", "SwarmNetClassifier", "SwarmNetRegressor", "SwarmNetError", "export_c", "load", "to_onnx",
           "__version__"]
