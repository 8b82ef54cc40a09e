#!/usr/bin/env python3
"""How well the estimators' defaults generalise: 5-fold cross-validation of
SwarmNetClassifier / SwarmNetRegressor against scikit-learn's MLP and a linear
baseline on the same folds, each behind a StandardScaler.

    python3 tools/estimator_study.py                       # every task, defaults
    python3 tools/estimator_study.py --tasks diabetes digits
    python3 tools/estimator_study.py --set max_iter=500 --set alpha=0.01
    python3 tools/estimator_study.py --json results.jsonl  # one line per (task, model)

The tasks: iris, wine, breast cancer and digits (accuracy), diabetes and
Friedman #1 (500 samples, noise 1, R^2). The folds are shuffled with the seed
(0 unless --seed; stratified for the classes) and every estimator is seeded, so the scores do
not depend on the machine's load; the times do (wall and processor seconds of
the whole cross-validation, the folds one after another). The MLP is
scikit-learn's default; for a regression its targets are standardised
(TransformedTargetRegressor) and it stops early, its best settings on such
data. The linear baseline is LogisticRegression or RidgeCV.

Each row gives the mean held-out score, the fit's wall time, and for swarmnet
the gap to the better reference: the target is a gap of at most 0.01 in
accuracy or 0.02 in R^2. Needs scikit-learn and the package (pip install .).
"""
import argparse
import ast
import json
import os
import platform
import resource
import sys
import time
import warnings

import numpy as np
from sklearn.compose import TransformedTargetRegressor
from sklearn.datasets import (load_breast_cancer, load_diabetes, load_digits, load_iris, load_wine,
                              make_friedman1)
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LogisticRegression, RidgeCV
from sklearn.model_selection import KFold, StratifiedKFold, cross_validate
from sklearn.neural_network import MLPClassifier, MLPRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import swarmnet

FOLDS = 5
SEED = 0


def _friedman1():
    return make_friedman1(n_samples=500, noise=1.0, random_state=0)  # one data set; the seed moves the folds


# name: (loader giving X, y; whether the score is an accuracy)
TASKS = {
    "iris": (lambda: load_iris(return_X_y=True), True),
    "wine": (lambda: load_wine(return_X_y=True), True),
    "breast_cancer": (lambda: load_breast_cancer(return_X_y=True), True),
    "digits": (lambda: load_digits(return_X_y=True), True),
    "diabetes": (lambda: load_diabetes(return_X_y=True), False),  # the targets as they are
    "friedman1": (_friedman1, False),
}
# The gap to the better reference that counts as reaching it.
MARGIN = {True: 0.01, False: 0.02}


def models(classes, swarm_settings):
    """The three estimators of a task, each a pipeline behind a StandardScaler."""
    if classes:
        return {
            "swarmnet": make_pipeline(StandardScaler(),
                                      swarmnet.SwarmNetClassifier(random_state=SEED, **swarm_settings)),
            "mlp": make_pipeline(StandardScaler(), MLPClassifier(random_state=SEED)),
            "linear": make_pipeline(StandardScaler(), LogisticRegression(max_iter=5000)),
        }
    return {
        "swarmnet": make_pipeline(StandardScaler(),
                                  swarmnet.SwarmNetRegressor(random_state=SEED, **swarm_settings)),
        "mlp": make_pipeline(StandardScaler(), TransformedTargetRegressor(
            MLPRegressor(random_state=SEED, early_stopping=True, max_iter=2000), transformer=StandardScaler())),
        "linear": make_pipeline(StandardScaler(), RidgeCV()),
    }


def processor_model():
    """The processor's name, so that every table names its machine."""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def processor_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def cross_validation(model, X, y, classes):
    folds = (StratifiedKFold if classes else KFold)(FOLDS, shuffle=True, random_state=SEED)
    wall, cpu = time.perf_counter(), processor_seconds()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        scores = cross_validate(model, X, y, cv=folds, return_train_score=True)
    return dict(score=float(np.mean(scores["test_score"])), train_score=float(np.mean(scores["train_score"])),
                wall=time.perf_counter() - wall, cpu=processor_seconds() - cpu)


def parse_settings(pairs):
    """--set name=value pairs as keyword arguments (values as Python literals)."""
    settings = {}
    for pair in pairs:
        name, sep, text = pair.partition("=")
        if not sep or not name.isidentifier():
            sys.exit(f"estimator_study: --set takes name=value, got {pair!r}")
        try:
            settings[name] = ast.literal_eval(text)
        except (ValueError, SyntaxError):
            settings[name] = text  # a bare word such as log_loss
    return settings


def main():
    global SEED
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tasks", nargs="+", choices=sorted(TASKS), default=list(TASKS))
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                        help="a swarmnet estimator parameter other than its default")
    parser.add_argument("--only-swarmnet", action="store_true", help="skip the references")
    parser.add_argument("--seed", type=int, default=SEED, help="the folds' and the estimators' seed (default 0)")
    parser.add_argument("--json", help="append one JSON line per result to this file")
    args = parser.parse_args()
    SEED = args.seed
    settings = parse_settings(args.set)

    print(f"# {processor_model()}, {os.cpu_count()} cores, seed {SEED}, swarmnet settings "
          f"{settings or 'defaults'}", flush=True)
    print(f"{'task':<14} {'model':<9} {'score':>7} {'train':>7} {'wall s':>8} {'cpu s':>8}  gap", flush=True)
    for task in args.tasks:
        load, classes = TASKS[task]
        X, y = load()
        results = {}
        for name, model in models(classes, settings).items():
            if args.only_swarmnet and name != "swarmnet":
                continue
            results[name] = cross_validation(model, X, y, classes)
            gap = ""
            references = [results[r]["score"] for r in ("mlp", "linear") if r in results]
            if name == "linear" and "swarmnet" in results:
                gap = results["swarmnet"]["score"] - max(references)
                gap = f"swarmnet {gap:+.3f} ({'met' if gap >= -MARGIN[classes] else 'missed'})"
            r = results[name]
            print(f"{task:<14} {name:<9} {r['score']:7.3f} {r['train_score']:7.3f} {r['wall']:8.2f} "
                  f"{r['cpu']:8.2f}  {gap}", flush=True)
            if args.json:
                with open(args.json, "a") as out:
                    out.write(json.dumps(dict(task=task, model=name, settings=settings, **r)) + "\n")


if __name__ == "__main__":
    main()
