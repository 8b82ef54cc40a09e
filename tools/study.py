#!/usr/bin/env python3
"""Study of the swarm's settings: every combination of `Max speed` (as built
in, 0.3, 0.1, 0.03) and `Neighbours` (0, 2) with 128 networks and a fixed move
budget per task, three seeds each, trained with swarmnet on the bundled xor,
iris and diabetes examples, on scikit-learn's digits (64-16-10) and on a
synthetic 6-class task (30-16-6, and 30-6-6 for a mid-sized network); on the
large tasks (200 weights and more) also every combination of the population
size (32, 64, 128) and the number of moves (750, 1500, 3000) with the small
limits (0.03, 0.05), to find the cheapest settings that train as well as the
best. scikit-learn's MLP and a linear model on the same splits are the
reference, with the MLP's fit time beside the trainings' times.

    python3 tools/study.py                 # the whole grid, then the table
    python3 tools/study.py --tasks iris    # one task
    python3 tools/study.py --prepare-only --tasks digits --work examples
                                           # the digits example's files

Every training has a fixed move budget and seed, so the errors and accuracies
do not depend on the machine's load; the training times do. Each run's result
is kept in the work folder (results.jsonl) and a repeated command reuses it;
delete the folder to measure again. Needs scikit-learn (pip install
scikit-learn) for digits, the synthetic task and the references.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import swarmnet_tools as tools  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

SPEEDS = [None, 0.3, 0.1, 0.03]  # None: the built-in limit (2)
NEIGHBOURS = [0, 2]
SEEDS = [1, 2, 3]
POPULATION = 128
# The cost grid of the large tasks: networks x moves, with the small limits.
LARGE_TASK_WEIGHTS = 200
BUDGET_SPEEDS = [0.03, 0.05]
POPULATIONS = [32, 64, 128]
MOVES = [750, 1500, 3000]
# Settings count as good as the best within this much held-out accuracy (the
# mean over the large tasks of each one's mean over the seeds): on tasks of a
# few hundred test samples one task alone moves by more between seeds.
ACCURACY_MARGIN = 0.005

# name: network layers, swarm moves, and whether accuracy (classes) is measured
TASKS = {
    "xor": ([2, 3, 1], 300),
    "iris": ([4, 6, 3], 300),
    "diabetes": ([10, 2, 1], 300),
    "synthetic-narrow": ([30, 6, 6], 2000),  # the same task with a mid-sized network
    "synthetic": ([30, 16, 6], 2000),
    "digits": ([64, 16, 10], 3000),
}



def split_rows(x, y, classes):
    """70/30 split, stratified by class, fixed by its seed."""
    from sklearn.model_selection import train_test_split
    return train_test_split(x, y, test_size=0.3, random_state=0, stratify=y if classes else None)


def one_hot(labels, count):
    return [[1.0 if k == label else 0.0 for k in range(count)] for label in labels]


def prepare_task(name, work):
    """Config, training samples and held-out samples of a task in `work`."""
    folder = os.path.join(work, name)
    os.makedirs(folder, exist_ok=True)
    layers, _ = TASKS[name]
    config = os.path.join(folder, name + ".nnet")
    train = os.path.join(folder, name + ".samples")
    test = os.path.join(folder, name + ".test.samples")
    if name in ("xor", "iris", "diabetes"):
        example = os.path.join(ROOT, "examples", name)
        train = os.path.join(example, name + ".samples")
        # xor has no held-out set: its four cases are the whole task.
        test = os.path.join(example, name + ".test.samples") if name != "xor" else train
    else:
        if name == "digits":
            from sklearn.datasets import load_digits
            data = load_digits()
            x, labels = data.data.tolist(), data.target.tolist()
            ranges = [(0.0, 16.0)] * 64  # pixel intensities 0..16
        else:  # the synthetic tasks
            from sklearn.datasets import make_classification
            features, labels = make_classification(n_samples=1200, n_features=30, n_informative=12,
                                                   n_redundant=6, n_classes=6, random_state=0)
            x, labels = features.tolist(), labels.tolist()
            ranges = [(min(column), max(column)) for column in zip(*x)]
        count = layers[-1]
        x_train, x_test, y_train, y_test = split_rows(x, labels, True)
        out_ranges = [(0.0, 1.0)] * count
        tools.write_samples(train, ranges, out_ranges, list(zip(x_train, one_hot(y_train, count))))
        tools.write_samples(test, ranges, out_ranges, list(zip(x_test, one_hot(y_test, count))))
    with open(config, "w") as out:
        out.write(" ".join(map(str, layers)) + "\n")
    return config, train, test


def pso_text(moves, seed, speed, neighbours, population):
    text = f"Population size: {population}\nIterations: {moves}\nSeed: {seed}\n"
    if speed is not None:
        text += f"Max speed: {speed}\n"
    if neighbours:
        text += f"Neighbours: {neighbours}\n"
    return text


def score(samples, answers):
    """Held-out MSE, and accuracy where the targets are classes."""
    result = {"mse": tools.mean_squared_error(samples, answers)}
    if tools.is_one_hot(samples):
        hits = sum(answer.index(max(answer)) == target.index(1.0) for answer, (_, target) in zip(answers, samples))
        result["accuracy"] = hits / len(samples)
    elif all(len(t) == 1 and t[0] in (0.0, 1.0) for _, t in samples):
        hits = sum((answer[0] >= 0.5) == (target[0] == 1.0) for answer, (_, target) in zip(answers, samples))
        result["accuracy"] = hits / len(samples)
    return result


def is_large(task):
    return tools.network_weights(TASKS[task][0]) >= LARGE_TASK_WEIGHTS


def grid(task):
    """Every (speed, neighbours, population, moves) the study trains `task` with."""
    moves = TASKS[task][1]
    settings = [(speed, neighbours, POPULATION, moves) for speed in SPEEDS for neighbours in NEIGHBOURS]
    if is_large(task):
        settings += [(speed, 0, population, budget) for speed in BUDGET_SPEEDS
                     for population in POPULATIONS for budget in MOVES]
    return list(dict.fromkeys(settings))


def run_key(result):
    """A run's settings; results stored before population and moves were varied
    had the study's population and the task's moves."""
    moves = result.get("moves", TASKS[result["task"]][1] if result["task"] in TASKS else None)
    return (result["task"], result["speed"], result["neighbours"], result.get("population", POPULATION), moves,
            result["seed"])


def train_once(swarmnet, task, files, seed, speed, neighbours, population, moves, folder):
    config, train, test = files
    tag = f"{task}-v{speed or 'builtin'}-k{neighbours}-p{population}-m{moves}-s{seed}"
    pso = os.path.join(folder, tag + ".pso")
    network = os.path.join(folder, tag + ".nn")
    with open(pso, "w") as out:
        out.write(pso_text(moves, seed, speed, neighbours, population))
    run = subprocess.run([swarmnet, "train", config, train, pso, network], capture_output=True, text=True)
    if run.returncode != 0:
        raise tools.ToolError(f"{tag}: swarmnet failed ({run.returncode}): {run.stderr.strip()}")
    took = re.search(r"^NN training took ([0-9.]+) ms$", run.stdout, re.M)
    progress = tools.progress_points(run.stdout)
    _, _, samples = tools.read_samples(test)
    answers = tools.query_network(swarmnet, network, [x for x, _ in samples])
    result = {"task": task, "speed": speed, "neighbours": neighbours, "population": population,
              "moves": moves, "seed": seed,
              "seconds": float(took.group(1)) / 1000 if took else None,
              "train_mse": progress[-1][1] if progress else None}
    result.update(score(samples, answers))
    return result


def references(task, files, seeds=SEEDS, linear=True):
    """scikit-learn's MLP (same hidden layer, one fit per seed) and a linear
    model, each with its fit time."""
    from sklearn.compose import TransformedTargetRegressor
    from sklearn.linear_model import LinearRegression, LogisticRegression
    from sklearn.preprocessing import StandardScaler
    from sklearn.neural_network import MLPClassifier, MLPRegressor
    import warnings
    from sklearn.exceptions import ConvergenceWarning
    warnings.simplefilter("ignore", ConvergenceWarning)
    layers, _ = TASKS[task]
    _, train, test = files
    n_in, _, train_rows = tools.read_samples(train)
    _, _, test_rows = tools.read_samples(test)
    ranges = [tuple(map(float, line.split())) for line in tools.read_text(train).splitlines()[1:1 + n_in]]
    scale = lambda rows: [[(v - lo) * 2 / (hi - lo) - 1 for v, (lo, hi) in zip(x, ranges)] for x, _ in rows]
    x_train, x_test = scale(train_rows), scale(test_rows)
    classes = "accuracy" in score(test_rows, [t for _, t in test_rows])
    label = lambda rows: [t.index(max(t)) if len(t) > 1 else int(t[0]) for _, t in rows]
    rows = []
    # The regression MLP learns standardised targets, as it needs to converge.
    mlp = lambda s: MLPClassifier(hidden_layer_sizes=tuple(layers[1:-1]), activation="logistic", max_iter=3000,
                                  random_state=s) \
        if classes else TransformedTargetRegressor(
            MLPRegressor(hidden_layer_sizes=tuple(layers[1:-1]), activation="logistic", max_iter=3000,
                         random_state=s),
            transformer=StandardScaler())
    models = [("scikit-learn MLP", mlp),
              ("scikit-learn logistic regression" if classes else "scikit-learn linear regression",
               lambda s: LogisticRegression(max_iter=5000) if classes else LinearRegression())]
    for name, make in models[:2 if linear else 1]:
        for seed in seeds:
            model = make(seed)
            begin = time.perf_counter()
            if classes:
                model.fit(x_train, label(train_rows))
                seconds = time.perf_counter() - begin
                predicted = model.predict(x_test).tolist()
                truth = label(test_rows)
                accuracy = sum(p == t for p, t in zip(predicted, truth)) / len(truth)
                rows.append({"task": task, "model": name, "seed": seed, "accuracy": accuracy,
                             "seconds": seconds})
            else:
                targets = [t[0] for _, t in train_rows]
                model.fit(x_train, targets)
                seconds = time.perf_counter() - begin
                predicted = model.predict(x_test).tolist()
                mse = statistics.fmean((p - t[0]) ** 2 for p, (_, t) in zip(predicted, test_rows))
                rows.append({"task": task, "model": name, "seed": seed, "mse": mse, "seconds": seconds})
    return rows


def setting_name(speed, neighbours, population=POPULATION, moves=None):
    limit = "2 (built in)" if speed is None else f"{speed:g}"
    budget = f"{population} x {moves}, " if moves is not None else ""
    return budget + f"Max speed {limit}" + (f", Neighbours {neighbours}" if neighbours else "")


def mean_accuracies(results, task):
    """Mean held-out accuracy over the seeds of each setting of `task`."""
    runs = {}
    for r in results:
        if r["task"] == task and "accuracy" in r:
            runs.setdefault(run_key(r)[1:5], []).append(r["accuracy"])
    return {setting: statistics.fmean(values) for setting, values in runs.items() if len(values) == len(SEEDS)}


def cheapest_good_settings(results, tasks):
    """The cheapest settings of the cost grid (networks x moves, then the
    smaller limit) whose accuracy over the large tasks (the mean of each
    task's mean over the seeds) is within ACCURACY_MARGIN of the best
    settings'; with that accuracy, the best, and each task's figure. None
    without the whole cost grid on at least one large task."""
    large = [task for task in tasks if is_large(task)]
    accuracies = {task: mean_accuracies(results, task) for task in large}
    candidates = [(speed, 0, population, moves) for speed in BUDGET_SPEEDS for population in POPULATIONS
                  for moves in MOVES]
    if not large or any(c not in accuracies[t] for t in large for c in candidates):
        return None
    overall = {c: statistics.fmean(accuracies[t][c] for t in large) for c in candidates}
    best = max(overall.values())
    chosen = min((c for c in candidates if overall[c] >= best - ACCURACY_MARGIN),
                 key=lambda c: (c[2] * c[3], c[0]))
    return chosen, overall[chosen], best, {task: accuracies[task][chosen] for task in large}


def table(results, refs, tasks):
    lines = ["| task (weights, moves) | setting | held-out accuracy mean / min | held-out MSE mean / max "
             "| training s (median) |", "|---|---|---|---|---|"]
    for task in tasks:
        layers, task_moves = TASKS[task]
        weights = tools.network_weights(layers)
        head = f"{task} {'-'.join(map(str, layers))} ({weights}, {task_moves})"
        for speed, neighbours, population, moves in grid(task):
            runs = [r for r in results if run_key(r)[:5] == (task, speed, neighbours, population, moves)]
            if not runs:
                continue
            accuracy = [r["accuracy"] for r in runs if "accuracy" in r]
            mse = [r["mse"] for r in runs]
            seconds = [r["seconds"] for r in runs if r["seconds"] is not None]
            name = setting_name(speed, neighbours, population, moves if is_large(task) else None)
            lines.append(f"| {head} | {name} | "
                         + (f"{statistics.fmean(accuracy):.3f} / {min(accuracy):.3f}" if accuracy else "—")
                         + f" | {statistics.fmean(mse):.4g} / {max(mse):.4g} | "
                         + (f"{statistics.median(seconds):.3g}" if seconds else "—")
                         + (f" ({len(runs)} seeds)" if len(runs) != len(SEEDS) else "") + " |")
            head = ""
        for model in sorted({r["model"] for r in refs if r["task"] == task}):
            runs = [r for r in refs if r["task"] == task and r["model"] == model]
            accuracy = [r["accuracy"] for r in runs if "accuracy" in r]
            mse = [r["mse"] for r in runs if "mse" in r]
            seconds = [r["seconds"] for r in runs if "seconds" in r]
            lines.append(f"| | {model} | "
                         + (f"{statistics.fmean(accuracy):.3f} / {min(accuracy):.3f}" if accuracy else "—")
                         + " | " + (f"{statistics.fmean(mse):.4g} / {max(mse):.4g}" if mse else "—") + " | "
                         + (f"{statistics.median(seconds):.3g}" if seconds else "") + " |")
    chosen = cheapest_good_settings(results, tasks)
    if chosen:
        (speed, _, population, moves), mine, best, figures = chosen
        lines.append("")
        lines.append(f"Cheapest settings within {ACCURACY_MARGIN * 100:g} points of the best held-out accuracy "
                     f"over the large tasks: {setting_name(speed, 0, population, moves)}, {mine:.3f} against "
                     f"{best:.3f} (" + ", ".join(f"{task} {value:.3f}" for task, value in figures.items()) + ")")
    return "\n".join(lines)


def versus_mlp(swarmnet, task, files, rounds):
    """The recommended settings' training against scikit-learn's MLP on the
    same split and cores, one after the other in interleaved rounds (every
    seed of each per round); prints the held-out accuracies and times."""
    layers = TASKS[task][0]
    settings = tools.recommended_settings(layers, False)
    speed, population, moves = settings.get("Max speed"), settings["Population size"], settings["Iterations"]
    name = setting_name(speed, 0, population, moves)
    runs = {"swarmnet": [], "MLP": []}
    for round_number in range(1, rounds + 1):
        load = os.getloadavg()[0]
        for seed in SEEDS:
            mine = train_once(swarmnet, task, files, seed, speed, 0, population, moves,
                              os.path.dirname(files[0]))
            theirs = references(task, files, seeds=[seed], linear=False)[0]
            runs["swarmnet"].append(mine)
            runs["MLP"].append(theirs)
            print(f"round {round_number} (load average {load:.1f}), seed {seed}: swarmnet {name} "
                  f"{mine['accuracy']:.3f} in {mine['seconds']:.3g} s; MLP {theirs['accuracy']:.3f} in "
                  f"{theirs['seconds']:.3g} s", flush=True)
    print(f"\n| {task} | held-out accuracy (mean over seeds) | fit s (median of {rounds} x {len(SEEDS)}) |")
    print("|---|---|---|")
    for label, key in ((f"swarmnet, {name}", "swarmnet"), ("scikit-learn MLPClassifier", "MLP")):
        first = runs[key][:len(SEEDS)]  # the accuracies repeat exactly in every round
        print(f"| {label} | {statistics.fmean(r['accuracy'] for r in first):.3f} "
              f"| {statistics.median(r['seconds'] for r in runs[key]):.3g} |")
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--swarmnet", default="", help="the swarmnet binary (default: the installed or the built one)")
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "study"), help="folder for the runs")
    parser.add_argument("--tasks", default=",".join(TASKS), help="comma-separated, of: " + ", ".join(TASKS))
    parser.add_argument("--jobs", type=int, default=2, help="trainings run side by side")
    parser.add_argument("--output", default="", help="also write the table to this file")
    parser.add_argument("--versus-mlp", type=int, default=0, metavar="ROUNDS",
                        help="instead of the grid: the recommended settings against scikit-learn's MLP, "
                             "timed one after the other in ROUNDS interleaved rounds (one task with classes)")
    parser.add_argument("--prepare-only", action="store_true",
                        help="only write each task's files into WORK/TASK (e.g. --tasks digits --work examples)")
    args = parser.parse_args(argv)
    tasks = [t for t in args.tasks.split(",") if t]
    unknown = [t for t in tasks if t not in TASKS]
    if unknown:
        parser.error(f"unknown task(s) {', '.join(unknown)}; known: {', '.join(TASKS)}")
    try:
        return run(args, tasks)
    except tools.ToolError as failure:
        print(f"error: {failure}", file=sys.stderr)
    except OSError as failure:
        where = f"{failure.filename}: " if failure.filename else ""
        print(f"error: {where}{failure.strerror or failure}", file=sys.stderr)
    return 1


def need_scikit_learn(what):
    try:
        import sklearn  # noqa: F401
    except ImportError:
        raise tools.ToolError(f"{what} needs scikit-learn: pip install scikit-learn") from None


def run(args, tasks):
    # Known before any training: the references of every task, and the data of
    # digits and the synthetic tasks, come from scikit-learn.
    if not args.prepare_only:
        need_scikit_learn("the study (its reference models)")
    elif any(task not in ("xor", "iris", "diabetes") for task in tasks):
        need_scikit_learn("preparing " + ", ".join(t for t in tasks if t not in ("xor", "iris", "diabetes")))
    os.makedirs(args.work, exist_ok=True)
    if args.output:
        tools.write_text(args.output, "")  # an unwritable table is found before the trainings, not after
    if args.prepare_only:
        for task in tasks:
            for path in prepare_task(task, args.work):
                if path.startswith(os.path.join(args.work, task)):
                    print(f"wrote {path}")
        return 0
    if args.versus_mlp:
        if len(tasks) != 1 or tasks[0] in ("xor", "diabetes"):
            raise tools.ToolError("--versus-mlp takes one task with classes (--tasks digits, for instance)")
        swarmnet = args.swarmnet or tools.find_swarmnet()
        return versus_mlp(swarmnet, tasks[0], prepare_task(tasks[0], args.work), args.versus_mlp)
    store = os.path.join(args.work, "results.jsonl")
    done = []
    if os.path.exists(store):
        with open(store) as handle:
            done = [json.loads(line) for line in handle if line.strip()]
    known = {run_key(r) for r in done}

    swarmnet = args.swarmnet or tools.find_swarmnet()
    files = {task: prepare_task(task, args.work) for task in tasks}
    jobs = [(task, seed, speed, neighbours, population, moves) for task in tasks
            for speed, neighbours, population, moves in grid(task) for seed in SEEDS
            if (task, speed, neighbours, population, moves, seed) not in known]
    # The largest runs first, so the side-by-side runs finish together.
    jobs.sort(key=lambda job: -job[4] * job[5] * tools.network_weights(TASKS[job[0]][0]))
    with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool, open(store, "a") as out:
        futures = [pool.submit(train_once, swarmnet, task, files[task], seed, speed, neighbours, population,
                               moves, os.path.dirname(files[task][0]))
                   for task, seed, speed, neighbours, population, moves in jobs]
        for future in futures:
            result = future.result()
            out.write(json.dumps(result) + "\n")
            out.flush()
            done.append(result)
            print(f"{result['task']:>9}  {setting_name(result['speed'], result['neighbours'], result['population'], result['moves']):<48}"
                  f" seed {result['seed']}: accuracy {result.get('accuracy', float('nan')):.3f}"
                  f"  MSE {result['mse']:.4g}  {result['seconds']:.3g} s", flush=True)
    refs = [row for task in tasks for row in references(task, files[task])]
    text = table([r for r in done if r["task"] in tasks], refs, tasks)
    print(text)
    if args.output:
        tools.write_text(args.output, text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
