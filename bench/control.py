#!/usr/bin/env python3
"""Controllers for gymnasium's CartPole-v1 and Acrobot-v1 trained by swarmnet's
Swarm, by CMA-ES (pycma) and by PySwarms' GlobalBestPSO, side by side: the
wall time and the moves (generations) each needs until its best network's mean
return over the 20 evaluation episodes (seeds no training uses) reaches the
task's threshold, 475 and -100.

    python3 bench/control.py [--tasks cartpole acrobot] [--seeds 1 2 3 4 5]

Every method trains the examples' network (examples/control/: the same layer
sizes, input scaling, sigmoid layers and greedy action) on the same vectorised
environments and the same fitness (the mean return of the example's number of
episodes per network and move, on fresh training seeds every move); the peers
compute the networks' outputs in NumPy. swarmnet runs the example's own
training (its settings; the check below takes the place of its validation
episodes); PySwarms with the same swarm settings (networks, inertia, pulls,
speed limit, initial weights), CMA-ES with its default population for the
number of weights, from all weights 0 with a step size of 0.5. After every
move whose best fitness improved, the method's best network (swarmnet's
best_network(), PySwarms' global best, CMA-ES's best evaluated solution) is
evaluated on the 20 episodes; the time of these evaluations is left out of
every method's wall time alike, so how often they run does not change it.

Each training runs in a process of its own, pinned to the same cores (all this
process may use unless --cores says otherwise), with the BLAS threads set to
their number; for each seed the methods take turns in a rotating order. The
table gives every seed's wall time and moves, and their medians; a training
that has not reached the threshold after --max-moves moves or --max-seconds
seconds is stopped and counts as not solved (the longest, in the medians). Needs swarmnet, gymnasium, cma, pyswarms and threadpoolctl
(pip install '.[bench]').
"""

import argparse
import dataclasses
import json
import os
import platform
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "examples", "control"))

METHODS = ["swarmnet", "cma", "pyswarms"]
TASKS = ["cartpole", "acrobot"]


def load_task(name):
    import importlib
    return importlib.import_module(name).TASK


# ---- the network in NumPy, for the peers ---------------------------------------

def numpy_network(layers, weights, input_ranges):
    """outputs(observations) of P networks of `layers` whose flat weight vectors
    are the rows of `weights` (per layer and neuron its bias, then a weight per
    input, as swarmnet lays them out): network p on row p, inputs scaled from
    their ranges to [-1, 1], sigmoid layers, outputs in [0, 1]."""
    import numpy as np

    weights = np.asarray(weights, dtype=np.float32)
    blocks, start = [], 0
    for fan_in, fan_out in zip(layers, layers[1:]):
        block = weights[:, start:start + (fan_in + 1) * fan_out].reshape(-1, fan_out, fan_in + 1)
        blocks.append((np.ascontiguousarray(block[:, :, 1:]), np.ascontiguousarray(block[:, :, 0])))
        start += (fan_in + 1) * fan_out
    low = np.array([lo for lo, _ in input_ranges], dtype=np.float32)
    width = np.array([hi - lo for lo, hi in input_ranges], dtype=np.float32)
    linear_output = len(layers) == 2  # as swarmnet: a network without hidden layers has a linear output

    def outputs(observations):
        a = (np.asarray(observations, dtype=np.float32) - low) * np.float32(2) / width - np.float32(1)
        for w, b in blocks:
            z = np.matmul(w, a[:, :, None])[:, :, 0] + b
            a = z if linear_output else 1.0 / (1.0 + np.exp(-z))
        return a

    return outputs


# ---- one training in its own process ---------------------------------------------

class OutOfBudget(Exception):
    pass


def numpy_policy(task, weights):
    """The greedy policy of one network of flat weights, in NumPy."""
    import numpy as np
    import episodes
    weights = np.asarray(weights, dtype=np.float32)
    return lambda observations: episodes.greedy(
        numpy_network(task.layers, np.broadcast_to(weights, (len(observations), weights.size)),
                      task.input_ranges)(observations))


def train_swarmnet(task, seed, check, out_of_budget):
    """The example's own training, its validation replaced by the check."""
    import episodes

    def stop(swarm):
        if check.reached(swarm.best_fitness_, lambda: episodes.policy(swarm.best_network())):
            return True
        if out_of_budget():
            raise OutOfBudget(swarm.n_moves_)
        return False

    return episodes.train(dataclasses.replace(task, max_moves=2**31 - 1), seed, stop=stop).n_moves_


def train_cma(task, seed, check, out_of_budget):
    import cma
    import numpy as np
    import episodes

    dimensions = sum((a + 1) * b for a, b in zip(task.layers, task.layers[1:]))
    es = cma.CMAEvolutionStrategy(np.zeros(dimensions), 0.5, {"seed": seed, "verbose": -9})
    envs = episodes.make_envs(task.env_id, es.popsize)
    seeds = np.random.default_rng(seed)
    moves = 0
    while True:
        candidates = np.asarray(es.ask())
        outputs = numpy_network(task.layers, candidates, task.input_ranges)
        fitness = episodes.fitness_of_move(task, envs, seeds, lambda o: episodes.greedy(outputs(o)))
        es.tell(list(candidates), list(-fitness))  # CMA-ES minimises
        moves += 1
        best = es.result.xbest  # the best solution evaluated so far
        if check.reached(-float(es.result.fbest), lambda: numpy_policy(task, best)):
            return moves
        if out_of_budget():
            raise OutOfBudget(moves)


def train_pyswarms(task, seed, check, out_of_budget):
    import numpy as np
    import pyswarms
    import episodes

    dimensions = sum((a + 1) * b for a, b in zip(task.layers, task.layers[1:]))
    settings = dict(omega=0.72984, phi_p=1.49618, phi_g=1.49618, weight_range=(-1.0, 1.0), max_speed=2.0)
    settings.update(task.swarm)
    particles = settings["n_networks"]
    np.random.seed(seed)  # PySwarms draws from NumPy's global generator
    low, high = settings["weight_range"]
    limit = settings["max_speed"]
    optimizer = pyswarms.single.GlobalBestPSO(
        particles, dimensions, options={"w": settings["omega"], "c1": settings["phi_p"], "c2": settings["phi_g"]},
        velocity_clamp=(-limit, limit), init_pos=np.random.uniform(low, high, (particles, dimensions)))
    envs = episodes.make_envs(task.env_id, particles)
    seeds = np.random.default_rng(seed)
    moves = 0

    def cost(positions):
        # Called once per move with every particle's position, after the
        # previous move: the swarm's best is then the one PySwarms keeps.
        nonlocal moves
        if moves > 0:
            best = optimizer.swarm.best_pos.copy()
            if check.reached(-float(optimizer.swarm.best_cost), lambda: numpy_policy(task, best)):
                raise Solved()
            if out_of_budget():
                raise OutOfBudget(moves)
        moves += 1
        outputs = numpy_network(task.layers, positions, task.input_ranges)
        return -episodes.fitness_of_move(task, envs, seeds, lambda o: episodes.greedy(outputs(o)))

    try:
        optimizer.optimize(cost, iters=2**31 - 1, verbose=False)
    except Solved:
        return moves
    raise OutOfBudget(moves)


class Solved(Exception):
    pass


TRAINERS = {"swarmnet": train_swarmnet, "cma": train_cma, "pyswarms": train_pyswarms}


def run_worker(method, task_name, seed, max_seconds, max_moves):
    """One training; prints its result as one line of JSON."""
    import importlib
    from threadpoolctl import threadpool_info, threadpool_limits
    threads = len(os.sched_getaffinity(0))
    threadpool_limits(threads)
    importlib.import_module(method)  # its import time is no part of the training's
    task = load_task(task_name)
    import episodes
    check = episodes.BestCheck(task.env_id, episodes.EVALUATION_SEED, task.threshold)
    begin = time.perf_counter()
    moves_so_far = [0]

    def out_of_budget():
        moves_so_far[0] += 1
        return time.perf_counter() - begin > max_seconds or moves_so_far[0] >= max_moves

    try:
        moves = TRAINERS[method](task, seed, check, out_of_budget)
        solved = True
    except OutOfBudget as stopped:
        moves, solved = stopped.args[0], False
    elapsed = time.perf_counter() - begin
    blas = sorted({f"{i['internal_api']} {i['num_threads']}" for i in threadpool_info()})
    print(json.dumps({"method": method, "task": task_name, "seed": seed, "solved": solved, "moves": moves,
                      "seconds": elapsed - check.seconds, "evaluations": check.count,
                      "evaluation_seconds": check.seconds,
                      "mean_return": None if check.returns is None else float(check.returns.mean()),
                      "cores": threads, "blas_threads": blas}))


def measure(method, task_name, seed, args, cores, folder):
    command = [sys.executable, os.path.abspath(__file__), "--worker", method, "--tasks", task_name,
               "--seeds", str(seed), "--max-seconds", str(args.max_seconds), "--max-moves", str(args.max_moves)]
    env = dict(os.environ)
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[name] = str(len(cores))
    done = subprocess.run(command, env=env, cwd=folder, capture_output=True, text=True,
                          preexec_fn=lambda: os.sched_setaffinity(0, cores))
    if done.returncode != 0:
        sys.exit(f"{method} on {task_name}, seed {seed}, failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def median_or_unsolved(results, key):
    """The median over the seeds, a training that did not reach the threshold
    counting as the longest; None when that median is such a training."""
    values = sorted((r[key] if r["solved"] else float("inf")) for r in results)
    value = statistics.median(values)
    return None if value == float("inf") else value


def cpu_name():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown processor"


def parse_cores(text):
    cores = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return cores


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tasks", nargs="+", default=TASKS, choices=TASKS)
    parser.add_argument("--seeds", nargs="+", type=int, default=[1, 2, 3, 4, 5])
    parser.add_argument("--methods", nargs="+", default=METHODS, choices=METHODS)
    parser.add_argument("--cores", help="the cores every training runs on, as taskset takes them (0-3,8); "
                                        "default: every core this process may use")
    parser.add_argument("--max-seconds", type=float, default=600.0,
                        help="a training's wall-time budget; past it, it counts as not solved")
    parser.add_argument("--max-moves", type=int, default=1000, help="a training's move budget")
    parser.add_argument("--json", help="also write every result to this file")
    parser.add_argument("--worker", choices=METHODS, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        run_worker(args.worker, args.tasks[0], args.seeds[0], args.max_seconds, args.max_moves)
        return

    import tempfile
    cores = parse_cores(args.cores) if args.cores else os.sched_getaffinity(0)
    results = []
    loads = [os.getloadavg()[0]]
    started = time.strftime("%H:%M", time.gmtime())
    with tempfile.TemporaryDirectory(prefix="swarmnet-control-") as folder:
        for task_name in args.tasks:
            for index, seed in enumerate(args.seeds):
                order = args.methods[index % len(args.methods):] + args.methods[:index % len(args.methods)]
                for method in order:
                    result = measure(method, task_name, seed, args, cores, folder)
                    results.append(result)
                    print(f"{task_name} seed {seed} {method}: {'solved' if result['solved'] else 'NOT solved'} "
                          f"in {result['seconds']:.2f} s, {result['moves']} moves "
                          f"(evaluation mean {result['mean_return']}, load {os.getloadavg()[0]:.1f})",
                          file=sys.stderr, flush=True)
                loads.append(os.getloadavg()[0])

    print(f"\n{cpu_name()}, {len(cores)} cores ({','.join(map(str, sorted(cores)))}), "
          f"{started} to {time.strftime('%H:%M', time.gmtime())} UTC, load average (1 minute) "
          f"{min(loads):.1f} to {max(loads):.1f}; BLAS threads: "
          f"{', '.join(sorted({b for r in results for b in r['blas_threads']}))}")
    for task_name in args.tasks:
        task = load_task(task_name)
        mine = [r for r in results if r["task"] == task_name]
        print(f"\n{task.env_id}, threshold {task.threshold:g}: wall time in s (moves), evaluations left out")
        print("| seed | " + " | ".join(args.methods) + " |")
        print("|---" * (len(args.methods) + 1) + "|")
        for seed in args.seeds:
            cells = []
            for method in args.methods:
                r = next(r for r in mine if r["seed"] == seed and r["method"] == method)
                cells.append(f"{r['seconds']:.2f} ({r['moves']})" + ("" if r["solved"] else " not solved"))
            print(f"| {seed} | " + " | ".join(cells) + " |")
        medians = {}
        cells = []
        for method in args.methods:
            runs = [r for r in mine if r["method"] == method]
            seconds, moves = median_or_unsolved(runs, "seconds"), median_or_unsolved(runs, "moves")
            medians[method] = seconds
            solved = sum(r["solved"] for r in runs)
            cells.append("not solved" if seconds is None else f"{seconds:.2f} ({moves:g})"
                         + ("" if solved == len(runs) else f", {solved} of {len(runs)} solved"))
        print("| median | " + " | ".join(cells) + " |")
        peers = [m for m in args.methods if m != "swarmnet" and medians[m] is not None]
        if "swarmnet" in args.methods and medians["swarmnet"] is not None and peers:
            faster = min(peers, key=lambda m: medians[m])
            print(f"swarmnet's median wall time / the faster peer's ({faster}): "
                  f"{medians['swarmnet'] / medians[faster]:.2f}")
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"results": results, "cores": sorted(cores), "loads": loads}, out, indent=1)


if __name__ == "__main__":
    main()
