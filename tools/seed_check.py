#!/usr/bin/env python3
"""Trains one example with many seeds and counts the seeds that do not learn it:
the saved network's MSE on the samples (through swarmnet's query mode) above
--max-mse.

    python3 tools/seed_check.py                  # the xor example, seeds 1 to 1000
    python3 tools/seed_check.py --seeds 1-50 --max-mse 0.05 \\
        examples/iris/iris.nnet examples/iris/iris.samples examples/iris/iris.pso

Each run uses the PSO parameters file with a `Seed` line of its own added at
the end (which overrides any in the file), so every result repeats.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import swarmnet_tools as tools  # noqa: E402

XOR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "xor")


def seed_range(text):
    match = re.fullmatch(r"(\d+)(?:-(\d+))?", text.strip())
    if not match:
        raise argparse.ArgumentTypeError(f"'{text}' is not a seed or a range like 1-1000")
    first = int(match.group(1))
    last = int(match.group(2)) if match.group(2) else first
    if last < first:
        raise argparse.ArgumentTypeError(f"the range {text} is empty")
    return range(first, last + 1)


def train_with_seed(swarmnet, config, samples, settings, seed, folder):
    pso = os.path.join(folder, f"seed{seed}.pso")
    network = os.path.join(folder, f"seed{seed}.nn")
    with open(pso, "w") as out:
        out.write(settings + f"Seed: {seed}\n")
    run = subprocess.run([swarmnet, "train", config, samples, pso, network], capture_output=True, text=True)
    if run.returncode != 0:
        raise tools.ToolError(f"seed {seed}: swarmnet failed ({run.returncode}): {run.stderr.strip()}")
    took = re.search(r"^NN training took ([0-9.]+) ms$", run.stdout, re.M)
    _, _, rows = tools.read_samples(samples)
    answers = tools.query_network(swarmnet, network, [x for x, _ in rows])
    return seed, tools.mean_squared_error(rows, answers), float(took.group(1)) if took else float("nan")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("config", nargs="?", default=os.path.join(XOR, "xor.nnet"))
    parser.add_argument("samples", nargs="?", default=os.path.join(XOR, "xor.samples"))
    parser.add_argument("pso", nargs="?", default=os.path.join(XOR, "xor.pso"))
    parser.add_argument("--seeds", type=seed_range, default=range(1, 1001), help="a seed or a range (1-1000)")
    parser.add_argument("--max-mse", type=float, default=0.01, help="the error a learnt network stays at or below")
    parser.add_argument("--jobs", type=int, default=4, help="trainings run side by side")
    parser.add_argument("--swarmnet", default="", help="the swarmnet binary (default: the installed or the built one)")
    args = parser.parse_args(argv)
    try:
        swarmnet = args.swarmnet or tools.find_swarmnet()
        # The Seed line goes last: of several, the last one counts.
        settings = tools.read_text(args.pso).rstrip("\n") + "\n"
        with tempfile.TemporaryDirectory() as folder, ThreadPoolExecutor(max(1, args.jobs)) as pool:
            results = list(pool.map(lambda s: train_with_seed(swarmnet, args.config, args.samples, settings, s,
                                                              folder), args.seeds))
    except tools.ToolError as failure:
        print(f"error: {failure}", file=sys.stderr)
        return 1
    failed = [(seed, mse) for seed, mse, _ in results if not mse <= args.max_mse]
    times = [ms for _, _, ms in results]
    print(f"{len(results) - len(failed)} of {len(results)} seeds reach an MSE of {args.max_mse:g} or less "
          f"(worst {max(mse for _, mse, _ in results):.4g}); median training {statistics.median(times):.3g} ms")
    for seed, mse in failed:
        print(f"seed {seed}: MSE {mse:.4g}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
