"""ONNX models of swarmnet networks: a fitted estimator's (`to_onnx`), a network
file's (`swarmnet.to_onnx`), and the converters that let skl2onnx convert a
pipeline holding an estimator.

The model computes what the library computes, operation by operation in float32:
the input scaling, each neuron's sum taken bias first and then input after
input (an elementwise Mul and Add per input, where a MatMul would sum in its own
order and with fused multiply-adds), swarmnet's own sigmoid (_activation.py) and
the output mapping. So onnxruntime's outputs are predict's bit for bit; only the
classifier's probabilities, normalised in float64 as predict_proba does, round
once more to float32 at the end.
"""

import importlib.abc
import importlib.util
import sys
import warnings

import numpy as np

from . import _activation

# The operators used have kept their form since opset 13 (ReduceSum and Split
# take their axes and sizes as inputs from it on).
_LEAST_OPSET = 13
# The standalone models' opset and the IR version that goes with it, which
# onnxruntime 1.10 and later run.
_MODEL_OPSET = 15
_MODEL_IR_VERSION = 8


def _onnx():
    try:
        import onnx
    except ImportError:
        raise ImportError("exporting to ONNX needs the onnx package: pip install 'swarmnet[onnx]'") from None
    return onnx


class _ModelNodes:
    """The nodes and constants of a standalone graph, under names of its own."""

    def __init__(self):
        self.onnx = _onnx()
        self.nodes, self.initializers, self._count = [], [], 0

    def _name(self, hint):
        self._count += 1
        return f"{hint}_{self._count}"

    def constant(self, hint, values):
        name = self._name(hint)
        values = np.asarray(values)
        if values.dtype.kind in "OUS":
            tensor = self.onnx.helper.make_tensor(name, self.onnx.TensorProto.STRING, values.shape,
                                                  [str(v).encode() for v in values.ravel()])
        else:
            tensor = self.onnx.numpy_helper.from_array(values, name)
        self.initializers.append(tensor)
        return name

    def op(self, op_type, inputs, hint=None, into=None, outputs=1, **attributes):
        """One node; its outputs' names (one name when it has one output).
        `into` names the outputs; else they are made from `hint`."""
        names = into or [self._name(hint or op_type.lower()) for _ in range(outputs)]
        self.nodes.append(self.onnx.helper.make_node(op_type, inputs, names, name=self._name(op_type), **attributes))
        return names[0] if len(names) == 1 else names


class _ContainerNodes:
    """The same, added to skl2onnx's container under its scope's unique names."""

    def __init__(self, scope, container):
        self.onnx = _onnx()
        self.scope, self.container = scope, container

    def constant(self, hint, values):
        name = self.scope.get_unique_variable_name(hint)
        values = np.asarray(values)
        if values.dtype.kind in "OUS":
            kind, content = self.onnx.TensorProto.STRING, [str(v) for v in values.ravel()]
        else:
            kind = self.onnx.helper.np_dtype_to_tensor_dtype(values.dtype)
            content = values.ravel().tolist()
        self.container.add_initializer(name, kind, list(values.shape), content)
        return name

    def op(self, op_type, inputs, hint=None, into=None, outputs=1, **attributes):
        names = into or [self.scope.get_unique_variable_name(hint or op_type.lower()) for _ in range(outputs)]
        self.container.add_node(op_type, inputs, names, name=self.scope.get_unique_operator_name(op_type),
                                **attributes)
        return names[0] if len(names) == 1 else names


def _f32(value):
    return np.array(value, dtype=np.float32)


def _exp(g, x):
    """swarmnet's exponential (_activation.py) of the float32 tensor x."""
    a = _activation
    high, low = g.constant("exp_high", _f32(a.HIGH)), g.constant("exp_low", _f32(a.LOW))
    # limit < x ? limit : x, and limit > x ? limit : x, as the library clamps: a NaN stays NaN.
    x = g.op("Where", [g.op("Less", [high, x]), high, x], "clamped")
    x = g.op("Where", [g.op("Greater", [low, x]), low, x], "clamped")
    magic = g.constant("rounding_magic", _f32(a.ROUNDING_MAGIC))
    n = g.op("Sub", [g.op("Add", [g.op("Mul", [x, g.constant("log2e", _f32(a.LOG2E))]), magic]), magic], "n")
    r = g.op("Sub", [x, g.op("Mul", [n, g.constant("ln2_high", _f32(a.LN2_HIGH))])], "r")
    r = g.op("Sub", [r, g.op("Mul", [n, g.constant("ln2_low", _f32(a.LN2_LOW))])], "r")
    r2 = g.op("Mul", [r, r], "r2")
    r4 = g.op("Mul", [r2, r2], "r4")

    def linear(c0, c1):  # c0 + c1 * r
        return g.op("Add", [g.constant("p", _f32(c0)), g.op("Mul", [g.constant("p", _f32(c1)), r])])

    e0, e1, e2 = linear(a.P5, a.P4), linear(a.P3, a.P2), linear(a.P1, a.P0)
    p = g.op("Add", [g.op("Add", [e0, g.op("Mul", [e1, r2])]), g.op("Mul", [e2, r4])], "p")
    one = g.constant("one", _f32(1.0))
    y = g.op("Add", [g.op("Add", [g.op("Mul", [p, r2]), r]), one], "y")
    # 2^n from a table of the values its bits give; a NaN n (from a NaN x, which
    # makes y NaN too) looks up 2^0 instead of an index that does not exist.
    zero = g.constant("zero", _f32(0.0))
    whole = g.op("Cast", [g.op("Where", [g.op("IsNaN", [n]), zero, n])], to=g.onnx.TensorProto.INT64)
    index = g.op("Sub", [whole, g.constant("least_power", np.array(a.LEAST_POWER, dtype=np.int64))], "index")
    scale = g.op("Gather", [g.constant("powers_of_two", a.powers_of_two()), index], "scale", axis=0)
    return g.op("Mul", [y, scale], "exp")


def _sigmoid(g, z):
    # Reciprocal, which divides exactly: onnxruntime fuses a Div of 1 and the
    # Mul that takes its result into one Div, which rounds once instead of twice.
    denominator = g.op("Add", [g.constant("one", _f32(1.0)), _exp(g, g.op("Neg", [z]))])
    return g.op("Reciprocal", [denominator], "sigmoid")


def _network(g, x, layers, weights, in_ranges, out_ranges, output_sums=False):
    """The network's outputs (N, O) float32 from the raw inputs x (N, I) float32,
    as simulate_neural_network in the library computes them; with
    `output_sums`, of its output layer's sums (the layer linear), as the
    library's predict with output_sums gives them."""
    in_ranges = np.asarray(in_ranges, dtype=np.float32).reshape(-1, 2)
    out_ranges = np.asarray(out_ranges, dtype=np.float32).reshape(-1, 2)
    weights = np.asarray(weights, dtype=np.float32)
    # ((x - lo) * 2) / (hi - lo) - 1, the width rounded to float first as in the library.
    lo, width = in_ranges[:, 0], in_ranges[:, 1] - in_ranges[:, 0]
    scaled = g.op("Sub", [x, g.constant("input_low", lo)])
    scaled = g.op("Mul", [scaled, g.constant("two", _f32(2.0))])
    scaled = g.op("Div", [scaled, g.constant("input_width", width)])
    values = g.op("Sub", [scaled, g.constant("one", _f32(1.0))], "scaled_inputs")
    start = 0
    for layer, (fan_in, fan_out) in enumerate(zip(layers, layers[1:]), start=1):
        # Per neuron its bias, then one weight per input.
        block = weights[start:start + (fan_in + 1) * fan_out].reshape(fan_out, fan_in + 1)
        start += (fan_in + 1) * fan_out
        if fan_in > 1:
            columns = g.op("Split", [values, g.constant("ones", np.ones(fan_in, dtype=np.int64))],
                           f"layer{layer}_in", outputs=fan_in, axis=1)
        else:
            columns = [values]
        total = g.constant(f"layer{layer}_bias", block[None, :, 0])
        for j, column in enumerate(columns):
            term = g.op("Mul", [column, g.constant(f"layer{layer}_w", block[None, :, j + 1])])
            total = g.op("Add", [total, term], f"layer{layer}_sum")
        # Hidden layers and the output layer are sigmoid; without hidden layers the output is linear.
        linear = len(layers) == 2 or (output_sums and layer == len(layers) - 1)
        values = total if linear else _sigmoid(g, total)
    # lo + (hi - lo) * output
    mapped = g.op("Mul", [values, g.constant("output_width", out_ranges[None, :, 1] - out_ranges[None, :, 0])])
    return g.op("Add", [g.constant("output_low", out_ranges[None, :, 0]), mapped], "outputs")


def _answers_logits(estimator):
    """Whether the classifier predicts from its output layer's sums (a fit
    with loss="log_loss") rather than from its sigmoid outputs."""
    return hasattr(estimator, "classes_") and estimator._fitted_loss_is_log_loss()


def _estimator_network(g, estimator, x):
    """The estimator's network on x: its outputs, or for a classifier of the
    log loss the logits its predict and predict_proba take."""
    return _network(g, x, estimator._layers(), estimator._network_weights(), estimator.input_ranges_,
                    estimator.output_ranges_, output_sums=_answers_logits(estimator))


def _probabilities(g, estimator, outputs):
    """The classifier's predict_proba (N, C) float64 from its outputs (N, C)
    float32, or from its logits with the log loss: each loss's predict_proba
    has its step here."""
    if _answers_logits(estimator):
        return g.op("Softmax", [g.op("Cast", [outputs], to=g.onnx.TensorProto.DOUBLE)], "probabilities", axis=1)
    return _normalised_outputs(g, outputs, len(estimator.classes_))


def _normalised_outputs(g, outputs, count):
    """predict_proba of the default loss, in float64 as it computes it: the
    outputs clipped at 0 over their sum; a row whose outputs are all 0 or less
    (only a network without hidden layers has negative outputs) is the one-hot
    row of its largest output."""
    double = g.op("Cast", [outputs], to=g.onnx.TensorProto.DOUBLE)
    zero = g.constant("zero", np.array(0.0))
    positive = g.op("Max", [double, zero], "positive")
    sums = g.op("ReduceSum", [positive, g.constant("axis", np.array([1], dtype=np.int64))], "sums", keepdims=1)
    none = g.op("LessOrEqual", [sums, zero], "none_positive")
    largest = g.op("ArgMax", [outputs], "largest", axis=1, keepdims=1)
    class_index = g.constant("class_index", np.arange(count, dtype=np.int64)[None, :])
    one_hot = g.op("Cast", [g.op("Equal", [largest, class_index])], to=g.onnx.TensorProto.DOUBLE)
    positive = g.op("Where", [none, one_hot, positive], "positive")
    sums = g.op("Where", [none, g.constant("one", np.array(1.0)), sums], "sums")
    return g.op("Div", [positive, sums], "probabilities")


def _label_values(classes):
    """The class labels as an ONNX label tensor holds them: whole numbers (and
    booleans) as int64, anything else as strings."""
    classes = np.asarray(classes)
    if classes.dtype.kind in "biu":
        return classes.astype(np.int64)
    if classes.dtype.kind == "f":
        if not np.all(np.isfinite(classes) & (classes == np.round(classes))):
            raise ValueError(f"an ONNX classifier's labels are whole numbers or strings; classes_ holds "
                             f"{classes!r}: fit the classifier with integer or string labels")
        return classes.astype(np.int64)
    return np.array([str(c) for c in classes], dtype=object)


def _labels(g, classes, outputs, into):
    """The label of each row's largest output, as predict gives it."""
    largest = g.op("ArgMax", [outputs], "largest", axis=1, keepdims=0)
    return g.op("Gather", [g.constant("classes", classes), largest], into=into, axis=0)


def _tensor_type(onnx, values):
    return onnx.TensorProto.STRING if values.dtype == object else onnx.TensorProto.INT64


def estimator_model(estimator):
    """The ModelProto of a fitted SwarmNetRegressor (output "variable", (N, O)
    float32) or SwarmNetClassifier (outputs "label", (N,), and
    "probabilities", (N, C) float32), with the float32 input "X" (N, I)."""
    from sklearn.utils.validation import check_is_fitted
    check_is_fitted(estimator)
    g = _ModelNodes()
    onnx, helper = g.onnx, g.onnx.helper
    inputs = [helper.make_tensor_value_info("X", onnx.TensorProto.FLOAT, ["N", estimator.n_features_in_])]
    outputs = _estimator_network(g, estimator, "X")
    width = estimator._layers()[-1]
    if hasattr(estimator, "classes_"):
        classes = _label_values(estimator.classes_)
        _labels(g, classes, outputs, into=["label"])
        g.op("Cast", [_probabilities(g, estimator, outputs)], into=["probabilities"], to=onnx.TensorProto.FLOAT)
        results = [helper.make_tensor_value_info("label", _tensor_type(onnx, classes), ["N"]),
                   helper.make_tensor_value_info("probabilities", onnx.TensorProto.FLOAT, ["N", width])]
    else:
        g.op("Identity", [outputs], into=["variable"])
        results = [helper.make_tensor_value_info("variable", onnx.TensorProto.FLOAT, ["N", width])]
    graph = helper.make_graph(g.nodes, f"swarmnet_{type(estimator).__name__}", inputs, results, g.initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", _MODEL_OPSET)],
                              producer_name="swarmnet")
    model.ir_version = _MODEL_IR_VERSION
    onnx.checker.check_model(model)
    return model


# ---- skl2onnx ---------------------------------------------------------------------


def _converter_inputs(g, operator):
    """The network's float32 input: the operator's, cast when it is another type."""
    from skl2onnx.common.data_types import FloatTensorType
    if g.container.target_opset is not None and g.container.target_opset < _LEAST_OPSET:
        raise RuntimeError(f"swarmnet's converters need opset {_LEAST_OPSET} or later; the conversion "
                           f"targets opset {g.container.target_opset}: pass target_opset={_LEAST_OPSET} or more")
    x = operator.inputs[0].full_name
    if isinstance(operator.inputs[0].type, FloatTensorType):
        return x
    return g.op("Cast", [x], "network_input", to=g.onnx.TensorProto.FLOAT)


def _element_type(g, variable):
    from skl2onnx.common.data_types import DoubleTensorType
    return g.onnx.TensorProto.DOUBLE if isinstance(variable.type, DoubleTensorType) else g.onnx.TensorProto.FLOAT


def _regressor_shape(operator):
    from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType
    kind = DoubleTensorType if isinstance(operator.inputs[0].type, DoubleTensorType) else FloatTensorType
    width = operator.raw_operator._layers()[-1]
    operator.outputs[0].type = kind([operator.inputs[0].get_first_dimension(), width])


def _convert_regressor(scope, operator, container):
    g = _ContainerNodes(scope, container)
    outputs = _estimator_network(g, operator.raw_operator, _converter_inputs(g, operator))
    result = operator.outputs[0]
    g.op("Cast", [outputs], into=[result.full_name], to=_element_type(g, result))


def _convert_classifier(scope, operator, container):
    from skl2onnx.common.data_types import StringTensorType
    from skl2onnx.common.utils_classifier import get_label_classes
    g = _ContainerNodes(scope, container)
    estimator = operator.raw_operator
    outputs = _estimator_network(g, estimator, _converter_inputs(g, operator))
    label, probabilities = operator.outputs[0], operator.outputs[1]
    classes = get_label_classes(scope, estimator)  # skl2onnx's option nocl numbers them instead
    classes = (np.array([str(c) for c in classes], dtype=object) if isinstance(label.type, StringTensorType)
               else _label_values(classes))
    _labels(g, classes, outputs, into=[label.full_name])
    g.op("Cast", [_probabilities(g, estimator, outputs)], into=[probabilities.full_name],
         to=_element_type(g, probabilities))


def register_skl2onnx_converters(SwarmNetRegressor, SwarmNetClassifier):
    """Registers both estimators' converters with skl2onnx."""
    from skl2onnx import update_registered_converter
    from skl2onnx.common.shape_calculator import calculate_linear_classifier_output_shapes

    update_registered_converter(SwarmNetRegressor, "SwarmNetRegressor", _regressor_shape, _convert_regressor)
    update_registered_converter(SwarmNetClassifier, "SwarmNetClassifier", calculate_linear_classifier_output_shapes,
                                _convert_classifier, options={"zipmap": [True, False, "columns"],
                                                              "nocl": [True, False]})


def register_if_installed(regressor, classifier):
    """Registers the converters of the estimator classes with skl2onnx: now
    when it is already imported, else as soon as it is (importing it takes
    about a second, which `import swarmnet` would otherwise pay whenever
    skl2onnx is installed)."""
    if "skl2onnx" in sys.modules:
        _register_or_warn(regressor, classifier)
    elif importlib.util.find_spec("skl2onnx") is not None:
        sys.meta_path.insert(0, _RegisterOnImport(regressor, classifier))


def _register_or_warn(regressor, classifier):
    try:
        register_skl2onnx_converters(regressor, classifier)
    except Exception as failure:  # a broken install raises whatever its imports raise
        warnings.warn(f"skl2onnx could not be imported ({type(failure).__name__}: {failure}); swarmnet's "
                      f"estimators are not registered with it", ImportWarning, stacklevel=2)


class _RegisterOnImport(importlib.abc.MetaPathFinder):
    """Finds skl2onnx once, as the other finders do, and registers the
    converters right after its module has run; then leaves the import system."""

    def __init__(self, regressor, classifier):
        self.estimators = (regressor, classifier)

    def find_spec(self, fullname, path=None, target=None):
        if fullname != "skl2onnx":
            return None
        sys.meta_path.remove(self)
        found = importlib.util.find_spec(fullname)
        if found is None or found.loader is None or not hasattr(found.loader, "exec_module"):
            return found
        run_module = found.loader.exec_module

        def run_and_register(module):
            run_module(module)
            _register_or_warn(*self.estimators)

        found.loader.exec_module = run_and_register
        return found
