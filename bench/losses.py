"""The classifier's two losses on digits, and the regressor's output margins
(and a linear output layer, prototyped) on diabetes, Friedman #1 and a sine.

    python3 bench/losses.py classifier [--jobs 4]
    python3 bench/losses.py regressor [--jobs 4]

Each estimator sits behind a StandardScaler with its defaults otherwise, on
the same 5 folds (shuffled, seed 0) for every variant; the variants of one
fold run one after another, so that the machine's load moves them alike.
classifier: loss="squared_error" against loss="log_loss" on load_digits:
held-out accuracy, log loss (sklearn.metrics.log_loss of predict_proba),
Brier score (the mean over samples of the squared distance of predict_proba
to the one-hot class), expected calibration error (of the top class, 10 equal
bins), the share of held-out samples whose saved network's largest output
names another class than predict, and the fit's wall time. regressor:
held-out R^2 (--seeds fits per fold and variant, random_state 100 fold + 1,
2, ...) of output_margin 0, 0.05, 0.1 and 0.2 (or --margins), and of
"linear": the network's output layer read as linear (its sums, recovered as
the logit of the sigmoid output, clamped to the float sigmoid's open
interval, mapped to the targets' range as the outputs are) by an objective of
its mean squared error; the network file cannot hold that layer, so it is
measured, not offered. Scores are means over the fits, times medians; the
fits use --jobs threads (n_jobs).
"""
import argparse
import itertools
import statistics
import time

import numpy as np
from sklearn.datasets import load_diabetes, load_digits, make_friedman1
from sklearn.metrics import log_loss, r2_score
from sklearn.model_selection import KFold, StratifiedKFold
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from swarmnet import SwarmNetClassifier, SwarmNetRegressor


def brier(proba, y, classes):
    onehot = (y[:, None] == classes[None, :]).astype(float)
    return float(np.mean(np.sum((proba - onehot) ** 2, axis=1)))


def calibration_error(proba, y, classes, bins=10):
    confidence = proba.max(axis=1)
    right = classes[proba.argmax(axis=1)] == y
    edges = np.linspace(0.0, 1.0, bins + 1)
    total = 0.0
    for lo, hi in zip(edges[:-1], edges[1:]):
        inside = (confidence > lo) & (confidence <= hi)
        if inside.any():
            total += inside.mean() * abs(right[inside].mean() - confidence[inside].mean())
    return float(total)


def classifier(args):
    X, y = load_digits(return_X_y=True)
    folds = StratifiedKFold(n_splits=args.folds, shuffle=True, random_state=0)
    rows = {loss: [] for loss in ("squared_error", "log_loss")}
    for fold, (train, test) in enumerate(folds.split(X, y)):
        for loss in rows:
            model = make_pipeline(StandardScaler(),
                                  SwarmNetClassifier(loss=loss, random_state=fold, n_jobs=args.jobs))
            start = time.perf_counter()
            model.fit(X[train], y[train])
            seconds = time.perf_counter() - start
            proba = model.predict_proba(X[test])
            classes = model[-1].classes_
            estimator = model[-1]
            # How often the saved network's largest sigmoid output names another class
            # than predict (outputs saturated at 1 alike).
            sigmoid = estimator._outputs(model[0].transform(X[test]))
            disagree = float(np.mean(classes[sigmoid.argmax(axis=1)] != model.predict(X[test])))
            rows[loss].append(dict(accuracy=float(np.mean(model.predict(X[test]) == y[test])),
                                   log_loss=log_loss(y[test], proba, labels=classes),
                                   brier=brier(proba, y[test], classes),
                                   ece=calibration_error(proba, y[test], classes), seconds=seconds,
                                   file_disagrees=disagree))
            print(fold, loss, rows[loss][-1], flush=True)
    print("\n| loss | accuracy | log loss | Brier | ECE | fit s (median) | file's class differs |")
    print("|---|---|---|---|---|---|---|")
    for loss, results in rows.items():
        mean = {k: statistics.mean(r[k] for r in results) for k in results[0]}
        print(f"| {loss} | {mean['accuracy']:.4f} | {mean['log_loss']:.4f} | {mean['brier']:.4f} | "
              f"{mean['ece']:.4f} | {statistics.median(r['seconds'] for r in results):.1f} | "
              f"{mean['file_disagrees']:.4f} |")


def linear_objective(out_ranges):
    """The MSE of the output layer read as linear: lo + (hi - lo) * logit(u)
    for the sigmoid output u = (output - lo) / (hi - lo)."""
    lo, hi = out_ranges[:, 0], out_ranges[:, 1]
    tiny = np.float64(np.finfo(np.float32).tiny)

    def linear(outputs):
        u = (outputs.astype(np.float64) - lo) / (hi - lo)
        u = np.clip(u, tiny, 1.0 - 2.0 ** -24)  # the float sigmoid reaches neither 0 nor 1 at finite sums
        return lo + (hi - lo) * np.log(u / (1.0 - u))

    def objective(targets, outputs):
        return np.mean((linear(outputs) - targets) ** 2, axis=(1, 2))
    return objective, linear


def sine_data():
    rng = np.random.RandomState(0)
    x = rng.uniform(0.0, 2.0 * np.pi, size=(200, 1))
    return x, np.sin(x[:, 0])


def regressor(args):
    tasks = {"diabetes": load_diabetes(return_X_y=True),
             "friedman1": make_friedman1(n_samples=500, noise=1.0, random_state=0),
             "sine": sine_data()}
    variants = args.margins + ["linear"]
    table = {}
    for task, (X, y) in tasks.items():
        folds = KFold(n_splits=args.folds, shuffle=True, random_state=0)
        scores = {v: [] for v in variants}
        seconds = {v: [] for v in variants}
        for fold, (train, test) in enumerate(folds.split(X)):
            for variant, seed in itertools.product(variants, range(args.seeds)):
                random_state = 100 * fold + seed + 1  # srand(0) is srand(1)
                start = time.perf_counter()
                if variant == "linear":
                    lo, hi = y[train].min(), y[train].max()
                    objective, linear = linear_objective(np.array([[lo, hi]]))
                    net = SwarmNetRegressor(random_state=random_state, n_jobs=args.jobs, output_margin=0.0,
                                            objective=objective)
                    model = make_pipeline(StandardScaler(), net).fit(X[train], y[train])
                    predicted = linear(model.predict(X[test])[:, None])[:, 0]
                else:
                    net = SwarmNetRegressor(random_state=random_state, n_jobs=args.jobs, output_margin=variant)
                    model = make_pipeline(StandardScaler(), net).fit(X[train], y[train])
                    predicted = model.predict(X[test])
                seconds[variant].append(time.perf_counter() - start)
                scores[variant].append(r2_score(y[test], predicted))
                print(task, fold, seed, variant, f"{scores[variant][-1]:.4f}", f"{seconds[variant][-1]:.1f} s",
                      flush=True)
        table[task] = {v: (statistics.mean(scores[v]), statistics.median(seconds[v])) for v in variants}
    print("\n| task | " + " | ".join(f"margin {v}" if v != "linear" else "linear output" for v in variants) + " |")
    print("|---" * (len(variants) + 1) + "|")
    for task, row in table.items():
        print(f"| {task} | " + " | ".join(f"{row[v][0]:.4f} ({row[v][1]:.1f} s)" for v in variants) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("part", choices=("classifier", "regressor"))
    parser.add_argument("--jobs", type=int, default=4, help="threads of each fit (n_jobs); default 4")
    parser.add_argument("--folds", type=int, default=5)
    parser.add_argument("--margins", type=float, nargs="+", default=[0.0, 0.05, 0.1, 0.2],
                        help="regressor: the output margins to measure; default 0 0.05 0.1 0.2")
    parser.add_argument("--seeds", type=int, default=3, help="regressor: fits of each variant on each fold")
    args = parser.parse_args()
    classifier(args) if args.part == "classifier" else regressor(args)


if __name__ == "__main__":
    main()
