#!/usr/bin/env python3
"""The README's digits and diabetes examples exported to ONNX and to C, against
predict and the query mode: whether each export's answers equal predict's bit
for bit, and the largest relative difference where they do not.

  python3 bench/export_check.py [--work FOLDER]

digits: SwarmNetClassifier(random_state=1) on the README's split (held-out 540
images), alone and in Pipeline(StandardScaler(), SwarmNetClassifier(random_state=1))
converted by skl2onnx with a float32 and with a float64 sample. diabetes: the
guide's command-line training (examples/diabetes/, 10-2-1, Seed 1) on its 88
held-out patients, and a SwarmNetRegressor with the same settings alone and in
a pipeline on scikit-learn's copy of the data. The query mode prints 6
significant digits, so its figure is the rounding of its printing.

Needs the package installed with its onnx and test extras (pip install
'.[onnx,test]'), its command line beside the interpreter, and a C compiler (cc).
"""
import argparse
import os
import pathlib
import subprocess
import sys
import sysconfig
import tempfile

import numpy as np
import onnxruntime
import skl2onnx
from sklearn.datasets import load_diabetes, load_digits
from sklearn.model_selection import train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

import swarmnet

ROOT = pathlib.Path(__file__).resolve().parents[1]
SWARMNET = os.path.join(sysconfig.get_path("scripts"), "swarmnet")
DRIVER = r"""
#include <stdio.h>
#include <stdlib.h>
#include "net.h"
int main(void)
{
    float in[net_inputs], out[net_outputs];
    char word[64];
    int j, k;
    for (;;) {
        for (j = 0; j < net_inputs; ++j) {
            if (scanf("%63s", word) != 1) return 0;
            in[j] = strtof(word, NULL);
        }
        net_predict(in, out);
        for (k = 0; k < net_outputs; ++k) printf("%a ", (double)out[k]);
        printf("\n");
    }
}
"""


def relative(got, wanted):
    got, wanted = np.asarray(got, dtype=np.float64), np.asarray(wanted, dtype=np.float64)
    return float(np.max(np.abs(got - wanted) / np.maximum(np.abs(wanted), np.finfo(np.float64).tiny)))


def report(what, got, wanted):
    got, wanted = np.asarray(got, dtype=np.float64).reshape(np.shape(wanted)), np.asarray(wanted)
    if np.array_equal(got, wanted):
        print(f"  {what}: equal bit for bit")
    else:
        print(f"  {what}: largest relative difference {relative(got, wanted):.3g}")


def onnx_run(model, X):
    session = onnxruntime.InferenceSession(model.SerializeToString())
    return session.run(None, {session.get_inputs()[0].name: X})


def query(network, X):
    text = "".join(" ".join(repr(float(v)) for v in row) + "\n" for row in X)
    result = subprocess.run([SWARMNET, str(network)], input=text, capture_output=True, text=True, check=True)
    return np.array([[float(v) for v in part[len("Output:"):].split()]
                     for part in result.stdout.split("Input:") if part.startswith("Output:")])


def c_answers(work, network, X):
    swarmnet.export_c(network, work / "net.h", name="net")
    (work / "driver.c").write_text(DRIVER)
    subprocess.run(["cc", "-std=c99", "-Wall", "-Wextra", "-Werror", "-O2", "-o", str(work / "driver"),
                    str(work / "driver.c")], check=True)
    text = "".join(" ".join(float(v).hex() for v in row) + "\n" for row in np.asarray(X, dtype=np.float32))
    result = subprocess.run([str(work / "driver")], input=text, capture_output=True, text=True, check=True)
    return np.array([[float.fromhex(v) for v in line.split()] for line in result.stdout.splitlines()])


def network_checks(work, name, network_file, X, outputs):
    """The network file's ONNX model and C header against the outputs and the query mode."""
    onnx_outputs, = onnx_run(swarmnet.to_onnx(network_file), X.astype(np.float32))
    answers = c_answers(work, network_file, X)
    printed = query(network_file, X)
    print(f"{name}: header {os.path.getsize(work / 'net.h')} bytes")
    report("ONNX of the network file against predict", onnx_outputs, outputs)
    report("C header against predict", answers, outputs)
    report("C header against the query mode's 6 printed digits", answers, printed)


def digits(work):
    X, y = load_digits(return_X_y=True)
    X_train, X_test, y_train, _ = train_test_split(X, y, test_size=0.3, stratify=y, random_state=0)
    model = swarmnet.SwarmNetClassifier(random_state=1).fit(X_train, y_train)
    model.save(work / "digits.nn")
    network_checks(work, "digits", work / "digits.nn", X_test, model._outputs(X_test))
    labels, probabilities = onnx_run(model.to_onnx(), X_test.astype(np.float32))
    report("ONNX of the estimator, labels", labels, model.predict(X_test))
    report("ONNX of the estimator, probabilities", probabilities, model.predict_proba(X_test))
    pipeline = Pipeline([("scale", StandardScaler()), ("net", swarmnet.SwarmNetClassifier(random_state=1))])
    pipeline.fit(X_train, y_train)
    for dtype, options in ((np.float32, None), (np.float64, {"zipmap": False})):
        labels, probabilities = onnx_run(skl2onnx.to_onnx(pipeline, X_train[:1].astype(dtype), options=options),
                                         X_test.astype(dtype))
        if options is None:  # skl2onnx's ZipMap: one {class: probability} per row
            probabilities = np.array([[row[k] for k in pipeline.classes_] for row in probabilities])
        report(f"ONNX of the pipeline, {np.dtype(dtype).name} input, labels", labels, pipeline.predict(X_test))
        report(f"ONNX of the pipeline, {np.dtype(dtype).name} input, probabilities", probabilities,
               pipeline.predict_proba(X_test))


def diabetes(work):
    folder = ROOT / "examples" / "diabetes"
    subprocess.run([SWARMNET, "train", str(folder / "diabetes.nnet"), str(folder / "diabetes.samples"),
                    str(folder / "diabetes.pso"), str(work / "diabetes.nn")], check=True, capture_output=True)
    tokens = (folder / "diabetes.test.samples").read_text().split()
    inputs, targets = int(tokens[0]), int(tokens[1])
    rows = np.array([float(t) for t in tokens[2 + 2 * (inputs + targets):]]).reshape(-1, inputs + targets)
    X = rows[:, :inputs]
    network_checks(work, "diabetes (the command line's network)", work / "diabetes.nn", X,
                   swarmnet.load(work / "diabetes.nn").predict(X))

    X, y = load_diabetes(return_X_y=True)
    X_train, X_test, y_train, _ = train_test_split(X, y, test_size=0.2, random_state=1)
    settings = dict(hidden_layer_sizes=(2,), n_networks=128, max_iter=300, max_speed=0.1, random_state=1)
    model = swarmnet.SwarmNetRegressor(**settings).fit(X_train, y_train)
    outputs, = onnx_run(model.to_onnx(), X_test.astype(np.float32))
    print("diabetes (scikit-learn's copy, SwarmNetRegressor):")
    report("ONNX of the estimator", outputs[:, 0], model.predict(X_test))
    pipeline = Pipeline([("scale", StandardScaler()), ("net", swarmnet.SwarmNetRegressor(**settings))])
    pipeline.fit(X_train, y_train)
    for dtype in (np.float32, np.float64):
        outputs, = onnx_run(skl2onnx.to_onnx(pipeline, X_train[:1].astype(dtype)), X_test.astype(dtype))
        report(f"ONNX of the pipeline, {np.dtype(dtype).name} input", outputs[:, 0], pipeline.predict(X_test))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", default="", help="folder of the network files and headers (default: a temporary one)")
    args = parser.parse_args()
    if not os.access(SWARMNET, os.X_OK):
        sys.exit(f"no swarmnet command line at {SWARMNET}: install the package (pip install '.[onnx,test]')")
    with tempfile.TemporaryDirectory() as scratch:
        work = pathlib.Path(args.work or scratch)
        work.mkdir(parents=True, exist_ok=True)
        digits(work)
        diabetes(work)


if __name__ == "__main__":
    main()
