#!/usr/bin/env python3
"""The peak memory of every process of a 4-process training on a large samples
file: 2,000,000 samples of 50 inputs and 1 output with six decimals (about
970 MB), read from the file (rank 0 reads it twice and sends the shares as it
goes) and from a pipe (rank 0 reads it once and holds every sample until the
shares are sent), and by one process alone for comparison. The training is
one evaluation of a swarm of 4 networks of 50-4-1. Each process runs under
/usr/bin/time, which reports its peak resident set and its elapsed time; the
table gives the medians of the rounds (memory in MiB; the time is rank 0's,
the whole job's run). The file is written to a scratch folder (--folder, /tmp
by default) and removed afterwards.

    python3 bench/mpi_memory.py build/swarmnet [--rounds 3] [--processes 4]

Needs mpirun (Open MPI) and /usr/bin/time."""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

INPUTS, OUTPUTS, SAMPLES, REPEATS = 50, 1, 200_000, 10


def write_files(folder):
    rng = random.Random(1)
    header = f"{INPUTS} {OUTPUTS}\n" + "-1 1\n" * (INPUTS + OUTPUTS)
    rows = []
    for _ in range(SAMPLES):
        rows.append(" ".join(f"{rng.uniform(-1, 1):.6f}" for _ in range(INPUTS + OUTPUTS)) + "\n")
    body = "".join(rows)
    samples = os.path.join(folder, "memory.samples")
    with open(samples, "w") as f:
        f.write(header)
        for _ in range(REPEATS):
            f.write(body)
    with open(os.path.join(folder, "net"), "w") as f:
        f.write(f"{INPUTS} 4 {OUTPUTS}\n")
    with open(os.path.join(folder, "pso"), "w") as f:
        f.write("MSE: 1e30\nPopulation size: 4\nSeed: 1\n")  # one evaluation of the swarm
    return samples


def peaks(swarmnet, folder, processes, from_pipe):
    """Each rank's peak resident set in MiB, rank 0 first, and rank 0's seconds."""
    samples = "/dev/stdin" if from_pipe else "memory.samples"
    rank = (f"exec /usr/bin/time -f '%M %e' -o rss.$OMPI_COMM_WORLD_RANK '{swarmnet}' "
            f"train net {samples} pso memory.nn")
    command = ["mpirun", "--oversubscribe", "--bind-to", "none", "-np", str(processes), "sh", "-c", rank]
    if os.geteuid() == 0:
        command.insert(1, "--allow-run-as-root")
    stdin = open(os.path.join(folder, "memory.samples")) if from_pipe else subprocess.DEVNULL
    try:
        subprocess.run(command, cwd=folder, check=True, stdin=stdin, capture_output=True, text=True)
    finally:
        if from_pipe:
            stdin.close()
    result = []
    seconds = 0.0
    for r in range(processes):
        with open(os.path.join(folder, f"rss.{r}")) as f:
            kib, elapsed = f.read().split()[-2:]
        result.append(int(kib) / 1024.0)
        if r == 0:
            seconds = float(elapsed)
    return result, seconds


def single(swarmnet, folder):
    """The peak resident set in MiB and the seconds of one process (no launcher) on the file."""
    command = ["/usr/bin/time", "-f", "%M %e", "-o", "rss.single", swarmnet, "train", "net",
               "memory.samples", "pso", "memory.nn"]
    subprocess.run(command, cwd=folder, check=True, capture_output=True, text=True)
    with open(os.path.join(folder, "rss.single")) as f:
        kib, elapsed = f.read().split()[-2:]
    return int(kib) / 1024.0, float(elapsed)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("swarmnet", help="the swarmnet binary of a Release build with MPI")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--folder", default="/tmp")
    args = parser.parse_args()
    swarmnet = os.path.abspath(args.swarmnet)
    folder = tempfile.mkdtemp(prefix="swarmnet-memory-", dir=args.folder)
    try:
        size = os.path.getsize(write_files(folder))
        print(f"{SAMPLES * REPEATS} samples of {INPUTS} inputs and {OUTPUTS} output, {size / 1e6:.0f} MB, "
              f"{args.processes} processes, medians of {args.rounds} rounds (peak resident set, MiB)")
        print("| samples read from | rank 0 | other ranks (least / most) | rank 0 / most of the others | job time |")
        print("|---|---|---|---|---|")
        runs = {False: [], True: []}
        alone = []
        for _ in range(args.rounds):
            for from_pipe in (False, True):
                runs[from_pipe].append(peaks(swarmnet, folder, args.processes, from_pipe))
            alone.append(single(swarmnet, folder))
        for from_pipe in (False, True):
            ranks = [statistics.median(run[r] for run, _ in runs[from_pipe]) for r in range(args.processes)]
            seconds = statistics.median(t for _, t in runs[from_pipe])
            others = ranks[1:]
            name = "a pipe (held whole)" if from_pipe else "the file (streamed)"
            print(f"| {name} | {ranks[0]:.0f} | {min(others):.0f} / {max(others):.0f} | "
                  f"{ranks[0] / max(others):.2f} | {seconds:.2f} s |")
        print(f"| one process, no launcher (the file) | {statistics.median(m for m, _ in alone):.0f} | | | "
              f"{statistics.median(t for _, t in alone):.2f} s |")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    sys.exit(main())
