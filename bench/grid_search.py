#!/usr/bin/env python3
"""GridSearchCV of SwarmNetClassifier on scikit-learn's digits: n_jobs=-1 against n_jobs=1.

  python3 bench/grid_search.py [--rounds 3] [--mlp]
  taskset -c 0,1 python3 bench/grid_search.py          # the same, pinned to 2 cores
  python3 bench/grid_search.py --costly-first [--rounds 3]   # the grid's values listed costliest first
  python3 bench/grid_search.py --warm-workers [--rounds 3]   # loky's processes kept from one grid to the next
  python3 bench/grid_search.py --per-fit [--rounds 3]

A 2 x 2 grid (hidden_layer_sizes x max_iter, 64 networks) of a StandardScaler
and a SwarmNetClassifier, 5-fold: 20 fits. Each round runs, one after another,
the grid with n_jobs=1 (one fit at a time, each on every core), with n_jobs=-1
(joblib's loky processes, one per core, each fit on the thread count loky's
OMP_NUM_THREADS gives it: cores // processes) and with n_jobs=-1 and every fit
on every core (the estimator's own n_jobs=-1, which a fit takes as given, as
every fit ran before fits took the limit). The loky processes are stopped after
each grid, so that every n_jobs=-1 grid starts its own, as one GridSearchCV
call in a fresh session does. Prints each run's wall time, the largest
number of processes and threads of the benchmark at once, the load average,
and the medians over the rounds; with --mlp, scikit-learn's MLPClassifier
grid (hidden_layer_sizes x max_iter) too, for comparison.

With --per-fit, what bounds the grids' ratio instead: one fit of each
candidate (on the first 4/5 of the images, as a fold's) with n_jobs=1 and with
every core, alternating, alone in the process; a grid of fits that each run on
one thread can be at most (cores / the fits' speed-up on every core) times as
fast as the grid of fits on every core, and is that fast only when its fits
divide evenly among the processes.

Needs the package installed (pip install .).
"""
import argparse
import itertools
import os
import statistics
import threading
import time
import warnings

from joblib import cpu_count
from joblib.externals.loky import get_reusable_executor
from sklearn.base import clone
from sklearn.datasets import load_digits
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import GridSearchCV
from sklearn.neural_network import MLPClassifier
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from threadpoolctl import threadpool_info

from swarmnet import SwarmNetClassifier


def descendants_and_threads(root):
    """(processes, threads) of `root` and every process below it, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            parents[int(entry)] = int(fields[1])
        except (OSError, IndexError, ValueError):
            continue  # ended meanwhile
    members, frontier = {root}, [root]
    while frontier:
        parent = frontier.pop()
        for pid, ppid in parents.items():
            if ppid == parent and pid not in members:
                members.add(pid)
                frontier.append(pid)
    threads = 0
    for pid in members:
        try:
            threads += len(os.listdir(f"/proc/{pid}/task"))
        except OSError:
            pass
    return len(members), threads


class Watch:
    """The most processes and threads of this benchmark at once, and the
    highest 1-minute load average, sampled every 0.2 s while it lives."""

    def __enter__(self):
        self.processes = self.threads = 0
        self.load = os.getloadavg()[0]
        self._done = threading.Event()
        self._sampler = threading.Thread(target=self._sample, daemon=True)
        self._sampler.start()
        return self

    def _sample(self):
        while not self._done.wait(0.2):
            processes, threads = descendants_and_threads(os.getpid())
            self.processes = max(self.processes, processes)
            self.threads = max(self.threads, threads)
            self.load = max(self.load, os.getloadavg()[0])

    def __exit__(self, *_):
        self._done.set()
        self._sampler.join()


def run_grid(estimator, grid, X, y, n_jobs, warm_workers=False):
    """Wall seconds of one GridSearchCV, its watch, best parameters and score,
    and each candidate's mean fit time."""
    search = GridSearchCV(estimator, grid, cv=5, n_jobs=n_jobs)
    with Watch() as watch, warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        start = time.perf_counter()
        search.fit(X, y)
        seconds = time.perf_counter() - start
    if not warm_workers:
        get_reusable_executor().shutdown(wait=True)
    return seconds, watch, search.best_params_, search.best_score_, list(search.cv_results_["mean_fit_time"])


def per_fit(swarm, grid, X, y, rounds):
    """Each candidate's fit on one thread and on every core, medians of `rounds`."""
    train = len(X) * 4 // 5
    candidates = [dict(zip(grid, values)) for values in itertools.product(*grid.values())]
    for candidate in candidates:
        seconds = {1: [], None: []}
        for _ in range(rounds):
            for n_jobs in seconds:
                model = clone(swarm).set_params(net__n_jobs=n_jobs, **candidate)
                start = time.perf_counter()
                model.fit(X[:train], y[:train])
                seconds[n_jobs].append(time.perf_counter() - start)
        one, every = statistics.median(seconds[1]), statistics.median(seconds[None])
        print(f"{candidate}: {one:.2f} s on one thread, {every:.2f} s on every core: {one / every:.1f}x; "
              f"load average {os.getloadavg()[0]:.1f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--mlp", action="store_true", help="also scikit-learn's MLPClassifier grid")
    parser.add_argument("--per-fit", action="store_true", help="each candidate's fit on one thread and on all")
    parser.add_argument("--costly-first", action="store_true",
                        help="list the grid's values costliest first, so that its longest fits start first")
    parser.add_argument("--warm-workers", action="store_true",
                        help="keep loky's processes from one grid to the next, as later grids of a session do")
    args = parser.parse_args()

    X, y = load_digits(return_X_y=True)
    cores = cpu_count()
    print(f"{cores} cores for joblib, {len(os.sched_getaffinity(0))} in this process's affinity; "
          f"load average {os.getloadavg()[0]:.1f} at the start")
    print("native thread pools:", ", ".join(f"{i['internal_api']} {i['num_threads']}" for i in threadpool_info()))
    swarm = Pipeline([("scale", StandardScaler()), ("net", SwarmNetClassifier(n_networks=64, random_state=0))])
    swarm_grid = {"net__hidden_layer_sizes": [(16,), (32,)], "net__max_iter": [300, 600]}
    if args.costly_first:
        swarm_grid = {key: values[::-1] for key, values in swarm_grid.items()}
    if args.per_fit:
        per_fit(swarm, swarm_grid, X, y, args.rounds)
        return
    configurations = [("swarmnet, n_jobs=1", swarm, swarm_grid, 1),
                      ("swarmnet, n_jobs=-1", swarm, swarm_grid, -1),
                      ("swarmnet, n_jobs=-1, every fit on every core", clone(swarm).set_params(net__n_jobs=-1),
                       swarm_grid, -1)]
    if args.mlp:
        mlp = Pipeline([("scale", StandardScaler()),
                        ("net", MLPClassifier(activation="logistic", random_state=0))])
        mlp_grid = {"net__hidden_layer_sizes": [(16,), (32,)], "net__max_iter": [100, 200]}
        configurations += [("MLPClassifier, n_jobs=1", mlp, mlp_grid, 1),
                           ("MLPClassifier, n_jobs=-1", mlp, mlp_grid, -1)]
    times = {name: [] for name, *_ in configurations}
    fit_times = {name: [] for name, *_ in configurations}
    for round_ in range(args.rounds):
        for name, estimator, grid, n_jobs in configurations:
            if args.warm_workers and n_jobs != 1:  # started and warm
                run_grid(estimator, grid, X, y, n_jobs, warm_workers=True)
            seconds, watch, best, score, fits = run_grid(estimator, grid, X, y, n_jobs,
                                                         warm_workers=args.warm_workers)
            times[name].append(seconds)
            fit_times[name].append(fits)
            print(f"round {round_ + 1}, {name}: {seconds:.2f} s, at most {watch.processes} processes and "
                  f"{watch.threads} threads, load average up to {watch.load:.1f}; best {best} "
                  f"({score:.4f}); mean fit times {', '.join(f'{t:.2f}' for t in fits)} s", flush=True)
    print(f"medians of {args.rounds}:")
    baseline = statistics.median(times["swarmnet, n_jobs=1"])
    for name, values in times.items():
        median = statistics.median(values)
        fits = [statistics.median(run[c] for run in fit_times[name]) for c in range(len(fit_times[name][0]))]
        print(f"  {name}: {median:.2f} s" + (f" ({baseline / median:.2f}x the n_jobs=1 grid's speed)"
                                             if name.startswith("swarmnet") else "") +
              f"; mean fit time per candidate {', '.join(f'{t:.2f}' for t in fits)} s")


if __name__ == "__main__":
    main()
