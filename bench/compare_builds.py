#!/usr/bin/env python3
"""Runs the swarmnet_bench of several builds side by side and prints medians.

Each round runs every build's benchmark once, in turn, so that a change in the
machine's load during the measurement falls on all builds alike; the table
gives each row's median over the rounds (Mnets/s, or the mean time when a row
has no rate) and each build's ratio to the first build named.

    python3 bench/compare_builds.py --cores 8-14 --rounds 5 \\
        main=build-main/bench/swarmnet_bench fused=build-fused/bench/swarmnet_bench

A build may be named twice with different environments, for instance to run
one binary with the C library's FMA routines turned off:

    'soft=build/bench/swarmnet_bench@GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA,-AVX2'
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

DEFAULT_FILTER = r"^(host_simulation|device_planned/[A-E][^/]*/(1_worker|all_workers))"


def parse_build(text):
    if "=" not in text:
        raise SystemExit(f"compare_builds: '{text}' should be NAME=PATH[@VAR=VALUE,...]")
    name, rest = text.split("=", 1)
    path, _, env_text = rest.partition("@")
    env = {}
    for item in filter(None, env_text.split(";")):
        if "=" not in item:
            raise SystemExit(f"compare_builds: environment '{item}' of build '{name}' should be VAR=VALUE")
        key, value = item.split("=", 1)
        env[key] = value
    if not os.access(path, os.X_OK):
        raise SystemExit(f"compare_builds: build '{name}': no executable benchmark at '{path}'")
    return name, path, env


def run_once(path, env, cores, bench_filter, min_time):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
        out_path = out.name
    try:
        command = [path, f"--benchmark_filter={bench_filter}", f"--benchmark_min_time={min_time}",
                   f"--benchmark_out={out_path}", "--benchmark_out_format=json"]
        if cores:
            if shutil.which("taskset") is None:
                raise SystemExit("compare_builds: --cores needs taskset (util-linux)")
            command = ["taskset", "-c", cores] + command
        subprocess.run(command, env={**os.environ, **env}, check=True, stdout=subprocess.DEVNULL)
        with open(out_path) as f:
            report = json.load(f)
    finally:
        os.unlink(out_path)
    rows = {}
    for entry in report["benchmarks"]:
        rate = entry.get("Mnets/s")
        rows[entry["name"].replace("/real_time", "").replace("/manual_time", "")] = (
            rate if rate is not None else entry["real_time"], rate is not None)
    return rows, report.get("context", {})


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="+", help="NAME=PATH[@VAR=VALUE;...], the first is the reference")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cores", default="", help="taskset core list for every run, e.g. 8-14")
    parser.add_argument("--filter", default=DEFAULT_FILTER, help="the benchmarks' --benchmark_filter")
    parser.add_argument("--min-time", default="0.5", help="the benchmarks' --benchmark_min_time")
    args = parser.parse_args()
    builds = [parse_build(b) for b in args.builds]
    results = {name: [] for name, _, _ in builds}
    context = {}
    for r in range(args.rounds):
        for name, path, env in builds:
            rows, context = run_once(path, env, args.cores, args.filter, args.min_time)
            results[name].append(rows)
        print(f"round {r + 1} of {args.rounds} done", file=sys.stderr)
    load = os.getloadavg()
    print(f"processor: {context.get('processor', '?')}, lanes: {context.get('lanes', '?')}, "
          f"cores: {args.cores or 'any'}, rounds: {args.rounds}, "
          f"load average at the end: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    names = [name for name, _, _ in builds]
    reference = names[0]
    print("| benchmark | " + " | ".join(names) + " | " + " | ".join(f"{n}/{reference}" for n in names[1:]) + " |")
    print("|---" * (2 * len(names)) + "|")
    for row in results[reference][0]:
        medians = {}
        for name in names:
            values = [rows[row][0] for rows in results[name] if row in rows]
            medians[name] = statistics.median(values) if values else float("nan")
        unit = "" if results[reference][0][row][1] else " ns"
        cells = [f"{medians[n]:.4g}{unit}" for n in names]
        ratios = [f"{medians[n] / medians[reference]:.3f}" if medians[reference] else "-" for n in names[1:]]
        print(f"| {row} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |")


if __name__ == "__main__":
    main()
