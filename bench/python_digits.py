#!/usr/bin/env python3
"""The Python package on scikit-learn's digits (1,797 8 x 8 images, 64-16-10).

  python3 bench/python_digits.py overhead [--runs 5]
      A fit through the package against the command line's "NN training took"
      for the same training (128 networks, 3,000 moves, the same samples,
      settings and seed), run alternately; medians and their ratio.

  python3 bench/python_digits.py mlp
      3-fold cross_validate of SwarmNetClassifier() with its defaults and of
      scikit-learn's MLPClassifier(hidden_layer_sizes=(16,),
      activation="logistic") on the same folds in the same process: mean
      accuracy and mean fit time.

Needs the package installed (pip install .) and its command line, `swarmnet`,
beside the interpreter or on PATH (or named with --swarmnet).
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import warnings

import numpy as np
from sklearn.datasets import load_digits

import swarmnet
from swarmnet._estimators import input_ranges


def find_swarmnet(named):
    for candidate in (named, os.path.join(sysconfig.get_path("scripts"), "swarmnet"), shutil.which("swarmnet")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    sys.exit("error: swarmnet not found; name it with --swarmnet")


def write_training_files(folder, X, y, seed):
    """The files of the training SwarmNetClassifier(random_state=seed) makes on X, y."""
    classes = np.unique(y)
    Y = (y[:, None] == classes[None, :]).astype(np.float32)
    ranges = np.vstack([input_ranges(X.astype(np.float32)), [[0.0, 1.0]] * len(classes)])
    lines = [f"{X.shape[1]} {len(classes)}"] + [f"{lo!r} {hi!r}" for lo, hi in ranges.astype(float).tolist()]
    lines += [" ".join(repr(v) for v in row) for row in np.hstack([X, Y]).astype(np.float32).astype(float).tolist()]
    with open(os.path.join(folder, "digits.samples"), "w") as out:
        out.write("\n".join(lines) + "\n")
    with open(os.path.join(folder, "digits.nnet"), "w") as out:
        out.write(f"{X.shape[1]} 16 {len(classes)}\n")
    with open(os.path.join(folder, "digits.pso"), "w") as out:
        # The estimator's defaults: 128 networks, 3000 moves, the recommended
        # limit of a network of 1,210 weights, and the weight penalty alpha =
        # 0.01 (times the mean squared width of the outputs' ranges, 1 for a
        # classifier's).
        out.write(f"Population size: 128\nIterations: 3000\nMax speed: 0.03\nAlpha: 0.01\nSeed: {seed}\n")


def overhead(args):
    X, y = load_digits(return_X_y=True)
    binary = find_swarmnet(args.swarmnet)
    package, command_line = [], []
    with tempfile.TemporaryDirectory() as folder:
        write_training_files(folder, X, y, seed=1)
        for run in range(args.runs):
            start = time.perf_counter()
            model = swarmnet.SwarmNetClassifier(random_state=1).fit(X, y)
            package.append(time.perf_counter() - start)
            result = subprocess.run([binary, "train", "digits.nnet", "digits.samples", "digits.pso", "cli.nn"],
                                    cwd=folder, capture_output=True, text=True, check=True)
            took = re.search(r"^NN training took ([0-9.]+) ms", result.stdout, re.M)
            command_line.append(float(took.group(1)) / 1000)
            model.save(os.path.join(folder, "package.nn"))
            with open(os.path.join(folder, "package.nn"), "rb") as a, open(os.path.join(folder, "cli.nn"), "rb") as b:
                same = a.read() == b.read()
            print(f"run {run + 1}: package fit {package[-1]:.2f} s, command line training {command_line[-1]:.2f} s"
                  f"{'' if same else ' (the networks differ!)'}", flush=True)
    p, c = statistics.median(package), statistics.median(command_line)
    print(f"median of {args.runs}: package fit {p:.2f} s, command line \"NN training took\" {c:.2f} s, "
          f"ratio {p / c:.3f}")


def mlp(args):
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.model_selection import cross_validate
    from sklearn.neural_network import MLPClassifier

    X, y = load_digits(return_X_y=True)
    rows = []
    for name, estimator in [("SwarmNetClassifier()", swarmnet.SwarmNetClassifier(random_state=args.seed)),
                            ('MLPClassifier(hidden_layer_sizes=(16,), activation="logistic")',
                             MLPClassifier(hidden_layer_sizes=(16,), activation="logistic", random_state=args.seed))]:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            scores = cross_validate(estimator, X, y, cv=3)
        rows.append((name, scores["test_score"].mean(), scores["fit_time"].mean()))
        print(f"{name}: accuracy {rows[-1][1]:.4f} (folds {', '.join(f'{s:.4f}' for s in scores['test_score'])}), "
              f"mean fit time {rows[-1][2]:.2f} s", flush=True)
    print(f"difference: {100 * (rows[0][1] - rows[1][1]):+.2f} points")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("overhead", help="a fit through the package against the command line's training")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--swarmnet", default="")
    p.set_defaults(run=overhead)
    p = commands.add_parser("mlp", help="3-fold accuracy and fit time against scikit-learn's MLPClassifier")
    p.add_argument("--seed", type=int, default=1)
    p.set_defaults(run=mlp)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
