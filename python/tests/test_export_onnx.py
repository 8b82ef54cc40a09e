"""ONNX models of estimators, network files and pipelines, run by onnxruntime
against predict, predict_proba and the query mode."""
import importlib.util
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from sklearn.datasets import load_diabetes, load_digits
from sklearn.model_selection import train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from conftest import query, synthetic_networks
import swarmnet
from swarmnet import SwarmNetClassifier, SwarmNetRegressor

onnx = pytest.importorskip("onnx", reason="the ONNX export needs onnx: pip install '.[onnx]'")
ort = pytest.importorskip("onnxruntime", reason="the ONNX tests run the models with onnxruntime: pip install '.[test]'")
skl2onnx = pytest.importorskip("skl2onnx", reason="the pipeline's conversion needs skl2onnx: pip install '.[onnx]'")

FAST = dict(n_networks=64, max_iter=150, random_state=1)
TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools" / "swarmnet_tools.py"


def run(model, X):
    session = ort.InferenceSession(model.SerializeToString())
    return session.run(None, {session.get_inputs()[0].name: X})


@pytest.fixture(scope="module")
def digits():
    X, y = load_digits(return_X_y=True)
    return train_test_split(X, y, test_size=0.3, stratify=y, random_state=0)


@pytest.fixture(scope="module")
def diabetes():
    X, y = load_diabetes(return_X_y=True)
    return train_test_split(X, y, test_size=0.3, random_state=0)


def test_an_estimators_model_answers_as_predict_bit_for_bit(digits, diabetes, class_data, regression_data):
    X_train, X_test, y_train, _ = digits
    D_train, D_test, d_train, _ = diabetes
    Xr, yr = regression_data
    Xc, yc = class_data
    regressors = [("diabetes", SwarmNetRegressor(hidden_layer_sizes=(2,), **FAST).fit(D_train, d_train), D_test),
                  ("two targets", SwarmNetRegressor(**FAST).fit(Xr, np.column_stack([yr, 3 - yr])), Xr)]
    regressors += synthetic_networks()
    for name, model, X in regressors:
        model_proto = model.to_onnx()
        assert [o.name for o in model_proto.graph.output] == ["variable"], name
        outputs, = run(model_proto, X.astype(np.float32))
        assert outputs.dtype == np.float32 and outputs.shape == (len(X), model._layers()[-1]), name
        np.testing.assert_array_equal(outputs, model.predict(X).reshape(len(X), -1), err_msg=name)

    # The log loss's classifier answers from its logits: the largest one's
    # label, and their softmax (onnxruntime's, within float64's rounding).
    classifiers = [("digits", SwarmNetClassifier(**FAST).fit(X_train, y_train), X_test, 6e-8),
                   ("string labels", SwarmNetClassifier(**FAST).fit(Xc, yc), Xc, 6e-8),
                   ("log loss", SwarmNetClassifier(loss="log_loss", **FAST).fit(Xc, yc), Xc, 1e-6)]
    for name, model, X, rtol in classifiers:
        model_proto = model.to_onnx()
        assert [o.name for o in model_proto.graph.output] == ["label", "probabilities"], name
        labels, probabilities = run(model_proto, X.astype(np.float32))
        np.testing.assert_array_equal(labels, model.predict(X), err_msg=name)
        # Computed in float64 as predict_proba does, then rounded to float32 once.
        assert probabilities.dtype == np.float32
        np.testing.assert_allclose(probabilities, model.predict_proba(X), rtol=rtol, atol=1e-12, err_msg=name)


def test_a_network_files_model_answers_as_the_query_mode(tmp_path, class_data):
    X, y = class_data
    model = SwarmNetClassifier(**FAST).fit(X, y)
    model.save(tmp_path / "net.nn")
    outputs, = run(swarmnet.to_onnx(tmp_path / "net.nn"), X.astype(np.float32))
    np.testing.assert_allclose(outputs, query(tmp_path / "net.nn", X), rtol=1e-5, atol=1e-6)  # printed with 6 digits
    np.testing.assert_array_equal(outputs, model._outputs(X))
    labels, _ = run(swarmnet.to_onnx(tmp_path / "net.nn", classes=model.classes_), X.astype(np.float32))
    np.testing.assert_array_equal(labels, model.predict(X))


def test_skl2onnx_converts_a_pipeline_holding_an_estimator(digits, diabetes):
    X_train, X_test, y_train, _ = digits
    classifier = Pipeline([("scale", StandardScaler()), ("net", SwarmNetClassifier(**FAST))]).fit(X_train, y_train)
    D_train, D_test, d_train, _ = diabetes
    regressor = Pipeline([("scale", StandardScaler()), ("net", SwarmNetRegressor((2,), **FAST))]).fit(D_train, d_train)

    # float64 inputs: the scaler computes as scikit-learn does, and the network's answers are predict's.
    labels, probabilities = run(skl2onnx.to_onnx(classifier, X_train[:1], options={"zipmap": False}), X_test)
    np.testing.assert_array_equal(labels, classifier.predict(X_test))
    np.testing.assert_allclose(probabilities, classifier.predict_proba(X_test), rtol=1e-12, atol=0)
    outputs, = run(skl2onnx.to_onnx(regressor, D_train[:1]), D_test)
    np.testing.assert_array_equal(outputs[:, 0], regressor.predict(D_test))

    # float32 inputs, skl2onnx's default for a classifier (its ZipMap of the
    # probabilities): its scaler rounds the means to float32, which moves the
    # outputs by a few units of 1e-6.
    X32 = X_test.astype(np.float32)
    labels, maps = run(skl2onnx.to_onnx(classifier, X_train[:1].astype(np.float32)), X32)
    np.testing.assert_array_equal(labels, classifier.predict(X32))
    probabilities = np.array([[row[k] for k in classifier.classes_] for row in maps])
    np.testing.assert_allclose(probabilities, classifier.predict_proba(X32), rtol=2e-5, atol=1e-9)


@pytest.mark.parametrize("first", ["swarmnet", "skl2onnx"])
def test_the_converters_are_registered_whichever_is_imported_first(first):
    second = "skl2onnx" if first == "swarmnet" else "swarmnet"
    program = (f"import {first}, {second}\n"
               "import numpy as np\n"
               "from swarmnet._estimators import network_estimator\n"
               "network = network_estimator([1, 1], [0.0, 1.0], [[-1.0, 1.0]], [[0.0, 1.0]], classes=None)\n"
               "model = skl2onnx.to_onnx(network, np.zeros((1, 1), dtype=np.float32))\n"
               "print([o.name for o in model.graph.output])\n")
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['variable']"


def test_labels_an_onnx_tensor_cannot_hold_are_refused(tmp_path):
    SwarmNetRegressor(**FAST).fit(np.arange(8.0).reshape(4, 2), np.eye(2)[[0, 1, 1, 0]]).save(tmp_path / "two.nn")
    with pytest.raises(ValueError, match="labels are whole numbers or strings; classes_ holds"):
        swarmnet.to_onnx(tmp_path / "two.nn", classes=[0.5, 1.5])


def test_the_tools_export_a_network_file(tmp_path, class_data, capsys):
    location = importlib.util.spec_from_file_location("swarmnet_tools", TOOLS)
    tools = importlib.util.module_from_spec(location)
    location.loader.exec_module(tools)
    X, y = class_data
    model = SwarmNetClassifier(**FAST).fit(X, np.searchsorted(np.unique(y), y))  # classes 0, 1, 2
    model.save(tmp_path / "net.nn")

    assert tools.main(["export-onnx", str(tmp_path / "net.nn"), str(tmp_path / "net.onnx"), "--classes", "0,1,2"]) == 0
    labels, _ = run(onnx.load(tmp_path / "net.onnx"), X.astype(np.float32))
    assert labels.dtype == np.int64
    np.testing.assert_array_equal(labels, model.predict(X))
    assert tools.main(["export-c", str(tmp_path / "net.nn"), str(tmp_path / "net.h"), "--name", "net"]) == 0
    swarmnet.export_c(model, tmp_path / "direct.h", name="net")
    assert (tmp_path / "net.h").read_bytes() == (tmp_path / "direct.h").read_bytes()
    capsys.readouterr()

    assert tools.main(["export-c", str(tmp_path / "net.nn"), str(tmp_path / "bad.h"), "--name", "my-net"]) == 1
    assert tools.main(["export-onnx", str(tmp_path / "missing.nn"), str(tmp_path / "m.onnx")]) == 1
    errors = capsys.readouterr().err.splitlines()
    assert errors[0].startswith("error: name must be a C identifier") and errors[0].endswith("got 'my-net'")
    assert errors[1] == f"error: Error opening file: {tmp_path / 'missing.nn'}"
    assert not (tmp_path / "bad.h").exists() and not (tmp_path / "m.onnx").exists()
