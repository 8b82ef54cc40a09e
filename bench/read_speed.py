#!/usr/bin/env python3
"""The training samples reader beside pandas' C parser and Arrow's CSV reader on
the same files: 200,000 samples of 50 inputs and 1 output with six decimals
(about 97 MB), and the same samples ten times over (about 970 MB). Every
round reads each file once with each reader, in turn, each in a process of
its own that times only its read; the table gives the medians of the rounds.
The files are written to a scratch folder (--folder, /tmp by default) and
removed afterwards.

    python3 bench/read_speed.py build/bench/bench_read [--rounds 5] [--stream]
        [--decimals 6] [--baseline OTHER_BUILD/bench/bench_read]

--stream also times the plain stream reader (word by word, as the reader
falls back to) on the smaller file. --decimals writes the values with that
many decimals (from 8 on, a value has more digits than the reader converts by
hand). --baseline also times the reader of another build (an earlier commit's,
say) in the same rounds, as one more column. Needs pandas and pyarrow (pip
install pandas pyarrow)."""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

INPUTS, OUTPUTS, SAMPLES = 50, 1, 200_000
HEADER_LINES = 1 + INPUTS + OUTPUTS  # the sizes, then one range per line

PANDAS = """
import sys, time, pandas
start = time.perf_counter()
table = pandas.read_csv(sys.argv[1], sep=" ", header=None, dtype="float32", engine="c",
                        skiprows=int(sys.argv[2]))
print("seconds=%.6f samples=%d" % (time.perf_counter() - start, len(table)))
"""

ARROW = """
import sys, time, pyarrow, pyarrow.csv as csv
columns = int(sys.argv[3])
start = time.perf_counter()
table = csv.read_csv(sys.argv[1],
                     read_options=csv.ReadOptions(skip_rows=int(sys.argv[2]), autogenerate_column_names=True),
                     parse_options=csv.ParseOptions(delimiter=" "),
                     convert_options=csv.ConvertOptions(
                         column_types={"f%d" % i: pyarrow.float32() for i in range(columns)}))
print("seconds=%.6f samples=%d" % (time.perf_counter() - start, table.num_rows))
"""


def write_files(folder, decimals):
    """The ~97 MB file, then the ~970 MB one (its samples ten times); larger
    with more decimals."""
    rng = random.Random(1)
    small = os.path.join(folder, "speed-100MB.samples")
    header = f"{INPUTS} {OUTPUTS}\n" + "-1 1\n" * (INPUTS + OUTPUTS)
    rows = []
    for _ in range(SAMPLES):
        rows.append(" ".join(f"{rng.uniform(-1, 1):.{decimals}f}" for _ in range(INPUTS + OUTPUTS)) + "\n")
    body = "".join(rows)
    with open(small, "w") as f:
        f.write(header + body)
    large = os.path.join(folder, "speed-1GB.samples")
    with open(large, "w") as f:
        f.write(header)
        for _ in range(10):
            f.write(body)
    return [(small, SAMPLES), (large, 10 * SAMPLES)]


def timed(command, samples):
    done = subprocess.run(command, check=True, capture_output=True, text=True)
    match = re.search(r"seconds=([0-9.]+) samples=([0-9]+)", done.stdout)
    if not match or int(match.group(2)) != samples:
        raise RuntimeError("unexpected output of %s:\n%s%s" % (command, done.stdout, done.stderr))
    return float(match.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bench_read", help="the bench_read binary of a Release build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--folder", default=tempfile.gettempdir())
    parser.add_argument("--stream", action="store_true")
    parser.add_argument("--decimals", type=int, default=6)
    parser.add_argument("--baseline", help="the bench_read binary of another build, timed beside")
    args = parser.parse_args()

    free = shutil.disk_usage(args.folder).free
    if free < 3 << 30:
        sys.exit(f"read_speed.py: {args.folder} has {free >> 20} MiB free; the files need about 1.1 GB")
    folder = tempfile.mkdtemp(prefix="swarmnet-read-", dir=args.folder)
    try:
        files = write_files(folder, args.decimals)
        readers = {
            "swarmnet": lambda path, n: [args.bench_read, path, str(INPUTS), str(OUTPUTS)],
            "pandas": lambda path, n: [sys.executable, "-c", PANDAS, path, str(HEADER_LINES)],
            "arrow": lambda path, n: [sys.executable, "-c", ARROW, path, str(HEADER_LINES),
                                      str(INPUTS + OUTPUTS)],
        }
        if args.baseline:
            readers["baseline"] = lambda path, n: [args.baseline, path, str(INPUTS), str(OUTPUTS)]
        times = {(path, name): [] for path, _ in files for name in readers}
        for round_number in range(args.rounds):
            for path, samples in files:
                for name, command in readers.items():
                    times[(path, name)].append(timed(command(path, samples), samples))
                if args.stream and path == files[0][0]:
                    times.setdefault((path, "stream"), []).append(
                        timed([args.bench_read, path, str(INPUTS), str(OUTPUTS), "--stream"], samples))
            print(f"round {round_number + 1} of {args.rounds} done", file=sys.stderr)

        print("| file | swarmnet | pandas (C parser) | Arrow | swarmnet / pandas | swarmnet / Arrow |"
              + (" stream reader |" if args.stream else "")
              + (" baseline | swarmnet / baseline |" if args.baseline else ""))
        print("|---|---|---|---|---|---|" + ("---|" if args.stream else "") + ("---|---|" if args.baseline else ""))
        for path, _ in files:
            size = os.path.getsize(path)
            median = {name: statistics.median(values) for (p, name), values in times.items() if p == path}
            cell = lambda name: f"{median[name]:.3f} s ({size / median[name] / 1e6:.0f} MB/s)"
            row = (f"| {size / 1e6:.0f} MB | {cell('swarmnet')} | {cell('pandas')} | {cell('arrow')} | "
                   f"{median['pandas'] / median['swarmnet']:.2f}× | {median['arrow'] / median['swarmnet']:.2f}× |")
            if args.stream:
                row += f" {cell('stream')} |" if "stream" in median else " |"
            if args.baseline:
                row += f" {cell('baseline')} | {median['baseline'] / median['swarmnet']:.2f}× |"
            print(row)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
