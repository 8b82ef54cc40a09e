#!/usr/bin/env python3
"""Data-parallel training on one machine: N processes, each bound to cores/N
cores, against one process with all the cores, on shapes C and D of the
benchmark table with 100,000 samples. Every round runs every configuration
once, in turn, so that a busy neighbour slows all of them alike; the table
gives medians over the rounds.

    python3 bench/mpi_scaling.py build/bench/bench_mpi [--cores 8] [--rounds 5]

All MPI traffic stays on this machine (shared memory; the launcher's own
connections on the loopback interface)."""

import argparse
import os
import random
import re
import statistics
import subprocess
import tempfile

SHAPES = {  # name: (layers, networks)
    "C 4-30-30-3": ([4, 30, 30, 3], 128),
    "D 8-64-1": ([8, 64, 1], 256),
}


def write_problem(folder, name, layers, networks, samples, moves):
    """The configuration, 100,000 random samples and a seeded PSO file."""
    rng = random.Random(1)
    tag = name.split()[0]
    config = os.path.join(folder, tag + ".nnet")
    with open(config, "w") as f:
        f.write(" ".join(map(str, layers)) + "\n")
    data = os.path.join(folder, tag + ".samples")
    inputs, outputs = layers[0], layers[-1]
    with open(data, "w") as f:
        f.write(f"{inputs} {outputs}\n" + "-1 1\n" * inputs + "0 1\n" * outputs)
        for _ in range(samples):
            f.write(" ".join(f"{rng.random():.4f}" for _ in range(inputs + outputs)) + "\n")
    pso = os.path.join(folder, tag + ".pso")
    with open(pso, "w") as f:
        f.write(f"Population size: {networks}\nIterations: {moves}\nTime: 0\nSeed: 1\n")
    return config, data, pso


def run(binary, processes, cores, files):
    per_process = cores // processes
    command = ["mpirun", "-np", str(processes),
               "--map-by", f"slot:PE={per_process}", "--bind-to", "core",
               "--mca", "btl", "self,vader", "--mca", "oob_tcp_if_include", "lo"]
    if os.geteuid() == 0:
        command.append("--allow-run-as-root")
    done = subprocess.run(command + [binary, *files], check=True, capture_output=True, text=True)
    match = re.search(r"passes_per_s=([0-9.]+) exchange_in_pass_us=[0-9.]+ exchange_alone_us=([0-9.]+)", done.stdout)
    waits = [float(v) for v in re.findall(r"rank=[0-9]+ exchange_in_pass_us=([0-9.]+)", done.stderr)]
    if not match or len(waits) != processes:
        raise RuntimeError("no result lines in:\n" + done.stdout + done.stderr)
    # passes/s, the least and the longest wait of a process in the exchange per
    # pass (the least is the slowest process's: the exchange's own cost plus
    # the passes in which it was not the slowest), the exchange alone
    return float(match.group(1)), min(waits), max(waits), float(match.group(2))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", help="the bench_mpi program of an MPI build")
    parser.add_argument("--cores", type=int, default=8, help="cores of the machine to use (default 8)")
    parser.add_argument("--processes", default="1,2,4", help="process counts (default 1,2,4)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--moves", type=int, default=10, help="swarm moves per training (default 10)")
    parser.add_argument("--samples", type=int, default=100000)
    args = parser.parse_args()
    counts = [int(n) for n in args.processes.split(",")]
    binary = os.path.abspath(args.binary)

    with tempfile.TemporaryDirectory() as folder:
        problems = {name: write_problem(folder, name, layers, networks, args.samples, args.moves)
                    for name, (layers, networks) in SHAPES.items()}
        results = {(name, n): [] for name in SHAPES for n in counts}
        for round_ in range(args.rounds):
            for name, files in problems.items():
                for n in counts:
                    results[(name, n)].append(run(binary, n, args.cores, files))
            print(f"round {round_ + 1} of {args.rounds} done", flush=True)

    print(f"\n{args.cores} cores, {args.samples} samples, {args.moves} moves per training, "
          f"medians of {args.rounds} rounds\n")
    print("| shape (layers, P) | processes × cores | passes/s | × one process | pass time | "
          "exchange alone | wait in the exchange per pass, least / longest of the processes |")
    print("|---|---|---|---|---|---|---|")
    for name, (layers, networks) in SHAPES.items():
        single = statistics.median(r[0] for r in results[(name, counts[0])])
        for n in counts:
            runs = results[(name, n)]
            rate, least, longest, alone = (statistics.median(r[i] for r in runs) for i in range(4))
            figures = ["—", "—"] if n == 1 else [f"{alone:.1f} µs", f"{least / 1000:.1f} ms / {longest / 1000:.1f} ms"]
            print(f"| {name}, {networks} | {n} × {args.cores // n} | {rate:.2f} | {rate / single:.2f} | "
                  f"{1000 / rate:.0f} ms | " + " | ".join(figures) + " |")

if __name__ == "__main__":
    main()
