#!/usr/bin/env python3
"""Tools around swarmnet: turn a CSV table into its input files, evaluate a saved
network on a samples file (through swarmnet's own query mode), export a network
to ONNX or C, and draw charts of a timings statistics file and of a training's
progress lines.

Only the standard library is needed, except for the two chart commands, which
use matplotlib, and the two export commands, which use the swarmnet package.
"""

import argparse
import csv
import runpy
import math
import os
import random
import re
import shutil
import statistics
import struct
import subprocess
import sys
import types


class ToolError(Exception):
    """A problem with the user's input, reported as one clear line."""


_rules = None


def rules():
    """The rules of recommended settings and ranges, which the Python package
    keeps (python/swarmnet/recommended.py, standard library only): from the
    source tree beside this script, from the share folder an install puts
    beside its bin folder, or from the installed package. Loaded when first
    needed, so that the commands without them run from a lone copy too."""
    global _rules
    if _rules is None:
        here = os.path.dirname(os.path.realpath(__file__))
        folders = [os.path.join(os.path.dirname(here), "python", "swarmnet"),
                   os.path.join(os.path.dirname(here), "share", "swarmnet")]
        for folder in folders:
            path = os.path.join(folder, "recommended.py")
            if os.path.isfile(path):
                # Run as a script of its own: its functions, by name.
                _rules = types.SimpleNamespace(**runpy.run_path(path))
                break
        else:
            try:
                from swarmnet import recommended as _rules
            except ImportError:
                raise ToolError(f"the swarmnet package's recommended.py is not found (looked in "
                                f"{' and '.join(folders)} and for an installed swarmnet package)") from None
    return _rules


def network_weights(layers):
    return rules().network_weights(layers)


def recommended_settings(layers, regression):
    return rules().recommended_settings(layers, regression)


def recommended_table():
    return rules().recommended_table()


def widened_range(low, high, margin):
    return rules().widened_range(low, high, margin)


# ---------------------------------------------------------------------------
# prepare: CSV -> samples file(s) and network configuration


def read_text(path):
    try:
        with open(path) as handle:
            return handle.read()
    except OSError as failure:
        raise ToolError(f"cannot read {path}: {failure.strerror}") from None


def parse_number(text, where):
    try:
        value = float(text)
    except ValueError:
        raise ToolError(f"{where}: '{text}' is not a number") from None
    if not math.isfinite(value):
        raise ToolError(f"{where}: '{text}' is not a finite number")
    return value


def as_float32(value):
    """`value` as swarmnet reads it: rounded to a 32-bit float (a value beyond
    the float range is left as it is, for the program to refuse)."""
    try:
        return struct.unpack("f", struct.pack("f", value))[0]
    except OverflowError:
        return value


def looks_numeric(text):
    try:
        float(text)
        return True
    except ValueError:
        return False


def resolve_columns(listed, names, width, what):
    """Column list: header names, numbers counted from 1, or ranges like 1-4."""
    columns = []
    for part in [p.strip() for p in listed.split(",") if p.strip()]:
        match = re.fullmatch(r"(\d+)-(\d+)", part)
        if match:
            first, last = int(match.group(1)), int(match.group(2))
            numbers = list(range(first, last + 1))
        elif part.isdigit():
            numbers = [int(part)]
        elif part in names:
            numbers = [names.index(part) + 1]
        else:
            known = ", ".join(names) if names else "none (the file has no header)"
            raise ToolError(f"unknown {what} column '{part}'; known names: {known}")
        for number in numbers:
            if not 1 <= number <= width:
                raise ToolError(f"{what} column {number} does not exist (the table has {width} columns)")
            columns.append(number - 1)
    if not columns:
        raise ToolError(f"no {what} columns given")
    return columns


def read_table(path, header, skip):
    try:
        with open(path, newline="") as handle:
            rows = [row for row in csv.reader(handle) if any(cell.strip() for cell in row)]
    except OSError as failure:
        raise ToolError(f"cannot read {path}: {failure.strerror}") from None
    rows = rows[skip:]
    if not rows:
        raise ToolError(f"{path} holds no rows")
    if header == "auto":
        header = "yes" if not all(looks_numeric(cell) for cell in rows[0]) else "no"
    names = [cell.strip() for cell in rows[0]] if header == "yes" else []
    data = rows[1:] if header == "yes" else rows
    width = len(rows[0])
    first_line = skip + (2 if header == "yes" else 1)
    for index, row in enumerate(data):
        if len(row) != width:
            raise ToolError(f"{path} line {first_line + index}: {len(row)} cells, expected {width}")
    return names, data, first_line


def value_range(values, margin):
    return widened_range(min(values), max(values), margin)


def format_number(value):
    return repr(float(value)) if value != int(value) else str(int(value))


def write_text(path, text):
    try:
        with open(path, "w") as out:
            out.write(text)
    except OSError as failure:
        raise ToolError(f"cannot write {path}: {failure.strerror}") from None


def write_samples(path, input_ranges, output_ranges, samples):
    lines = [f"{len(input_ranges)} {len(output_ranges)}"]
    lines += [f"{format_number(low)} {format_number(high)}" for low, high in input_ranges + output_ranges]
    lines += [" ".join(format_number(v) for v in inputs + targets) for inputs, targets in samples]
    write_text(path, "\n".join(lines) + "\n")


def prepare(args):
    names, data, first_line = read_table(args.csv, args.header, args.skip)
    width = len(data[0]) if data else len(names)
    inputs = resolve_columns(args.inputs, names, width, "input")
    targets = resolve_columns(args.targets, names, width, "target") if args.targets else []
    one_hot = resolve_columns(args.one_hot, names, width, "class")[0] if args.one_hot else None
    if not targets and one_hot is None:
        raise ToolError("name the target columns (--targets) or a class column (--one-hot)")
    label = lambda c: names[c] if names else f"column {c + 1}"

    classes = []
    if one_hot is not None:
        classes = sorted({row[one_hot].strip() for row in data},
                         key=lambda c: (not looks_numeric(c), float(c) if looks_numeric(c) else 0, c))
    samples = []
    for index, row in enumerate(data):
        where = f"{args.csv} line {first_line + index}"
        x = [parse_number(row[c].strip(), f"{where}, {label(c)}") for c in inputs]
        y = [parse_number(row[c].strip(), f"{where}, {label(c)}") for c in targets]
        if one_hot is not None:
            y += [1.0 if row[one_hot].strip() == name else 0.0 for name in classes]
        samples.append((x, y))
    if not samples:
        raise ToolError(f"{args.csv} holds no data rows")

    input_ranges = []
    for position, column in enumerate(inputs):
        values = [s[0][position] for s in samples]
        # Compared as the program reads them: values that differ only past a
        # 32-bit float's precision give a range with equal bounds.
        if as_float32(min(values)) == as_float32(max(values)):
            raise ToolError(f"input {label(column)} is constant ({format_number(values[0])}); "
                            "it carries no information and cannot be scaled: leave it out")
        input_ranges.append(value_range(values, args.margin))
    output_ranges = [value_range([s[1][k] for s in samples], args.margin) for k in range(len(targets))]
    output_ranges += [(0.0, 1.0)] * len(classes)

    order = list(range(len(samples)))
    random.Random(args.seed).shuffle(order)
    test_count = int(round(len(samples) * args.test_fraction))
    if args.test_fraction > 0 and not 0 < test_count < len(samples):
        raise ToolError(f"a test fraction of {args.test_fraction} leaves no training or no test rows")
    test_rows, train_rows = sorted(order[:test_count]), sorted(order[test_count:])

    write_samples(args.out + ".samples", input_ranges, output_ranges, [samples[i] for i in train_rows])
    written = [args.out + ".samples"]
    if test_count:
        write_samples(args.out + ".test.samples", input_ranges, output_ranges, [samples[i] for i in test_rows])
        written.append(args.out + ".test.samples")
    hidden = [int(h) for h in args.hidden.split(",") if h.strip()] if args.hidden else []
    if any(h < 1 for h in hidden):
        raise ToolError("hidden layer sizes must be at least 1")
    layers = [len(inputs)] + hidden + [len(output_ranges)]
    write_text(args.out + ".nnet", " ".join(str(n) for n in layers) + "\n")
    written.append(args.out + ".nnet")
    kept = []
    if os.path.exists(args.out + ".pso"):
        kept.append(args.out + ".pso")  # a user's own settings are never replaced
    else:
        write_text(args.out + ".pso", recommended_pso(layers, bool(targets), args.seed))
        written.append(args.out + ".pso")
    print(f"{len(train_rows)} training and {test_count} test samples, {len(inputs)} inputs, "
          f"{len(output_ranges)} outputs" + (f" (classes: {', '.join(classes)})" if classes else ""))
    for path in written:
        print(f"wrote {path}")
    for path in kept:
        print(f"kept {path} (delete it for the recommended settings)")


def recommended_pso(layers, regression, seed):
    """A PSO parameters file with the recommended settings for `layers`."""
    settings = recommended_settings(layers, regression)
    shape = "-".join(str(n) for n in layers)
    lines = [f"# Swarm settings for a {shape} network ({network_weights(layers)} weights) trained on",
             f"# {'numeric targets' if regression else 'classes'}, as swarmnet's guide (docs/guide.md) recommends.",
             *(f"{key}: {value:g}" if isinstance(value, float) else f"{key}: {value}"
               for key, value in settings.items()),
             "# The seed of the split; with it a training repeats exactly.", f"Seed: {seed}"]
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------
# evaluate: a network file on a samples file, through the query mode


def read_samples(path):
    tokens = read_text(path).split()
    try:
        n_in, n_out = int(tokens[0]), int(tokens[1])
        values = [float(t) for t in tokens[2 + 2 * (n_in + n_out):]]
    except (IndexError, ValueError):
        raise ToolError(f"{path} is not a training samples file") from None
    width = n_in + n_out
    if len(values) % width:
        raise ToolError(f"{path}: its last sample is incomplete")
    rows = [values[i:i + width] for i in range(0, len(values), width)]
    return n_in, n_out, [(r[:n_in], r[n_in:]) for r in rows]


def query_network(swarmnet, network, inputs):
    text = "\n".join(" ".join(repr(v) for v in x) for x in inputs) + "\n"
    try:
        result = subprocess.run([swarmnet, network], input=text, capture_output=True, text=True)
    except OSError as failure:
        raise ToolError(f"cannot run swarmnet {swarmnet}: {failure.strerror}") from None
    if result.returncode != 0:
        raise ToolError(f"swarmnet could not answer: {result.stderr.strip()} (status {result.returncode})")
    answers = [[float(v) for v in line[len("Output:"):].split()]
               for line in result.stdout.split("Input:") if line.startswith("Output:")]
    if len(answers) != len(inputs):
        raise ToolError(f"swarmnet answered {len(answers)} of {len(inputs)} queries")
    return answers


def is_one_hot(samples):
    return len(samples[0][1]) >= 2 and all(
        sorted(t) == [0.0] * (len(t) - 1) + [1.0] for _, t in samples)


def network_shape(path):
    """Input and output size from a network file's layer sizes."""
    try:
        with open(path, "rb") as handle:
            head = handle.read(4)
            count = int.from_bytes(head, "little", signed=True) if len(head) == 4 else 0
            sizes = handle.read(4 * count) if 2 <= count <= 1_000_000 else b""
    except OSError as failure:
        raise ToolError(f"cannot read {path}: {failure.strerror}") from None
    if len(sizes) != 4 * count or count < 2:
        raise ToolError(f"{path} is not a network file")
    layers = [int.from_bytes(sizes[i:i + 4], "little", signed=True) for i in range(0, len(sizes), 4)]
    return layers[0], layers[-1]


def mean_squared_error(samples, answers):
    """The error of `answers` over every target value of `samples`."""
    errors = [(a - t) ** 2 for answer, (_, target) in zip(answers, samples) for a, t in zip(answer, target)]
    return sum(errors) / len(errors)


def evaluate(args):
    n_in, n_out, samples = read_samples(args.samples)
    if not samples:
        raise ToolError(f"{args.samples} holds no samples")
    net_in, net_out = network_shape(args.network)
    if (net_in, net_out) != (n_in, n_out):
        raise ToolError(f"{args.network} has {net_in} inputs and {net_out} outputs, but the samples of "
                        f"{args.samples} have {n_in} inputs and {n_out} targets")
    answers = query_network(args.swarmnet or find_swarmnet(), args.network, [x for x, _ in samples])
    mse = mean_squared_error(samples, answers)
    print(f"samples: {len(samples)}")
    print(f"MSE: {mse:.6g}")
    print(f"RMSE: {math.sqrt(mse):.6g}")
    if is_one_hot(samples):
        confusion = [[0] * n_out for _ in range(n_out)]
        for answer, (_, target) in zip(answers, samples):
            confusion[target.index(1.0)][answer.index(max(answer))] += 1
        correct = sum(confusion[k][k] for k in range(n_out))
        print(f"accuracy: {correct / len(samples):.4f} ({correct} of {len(samples)})")
        print("confusion matrix (rows: true class, columns: predicted class):")
        print("      " + " ".join(f"{k:>5}" for k in range(n_out)))
        for k, row in enumerate(confusion):
            print(f"{k:>5} " + " ".join(f"{v:>5}" for v in row))


# ---------------------------------------------------------------------------
# export-onnx, export-c: a network file for another runtime, through the package


def swarmnet_package():
    try:
        import swarmnet
        return swarmnet
    except ImportError:
        raise ToolError("the export commands need the swarmnet Python package: pip install . (for ONNX, "
                        "pip install '.[onnx]') in the environment of the python3 that runs the tools") from None


def class_labels(text):
    """--classes: comma-separated labels, whole numbers as integers."""
    labels = [label.strip() for label in text.split(",")]
    if not all(labels):
        raise ToolError(f"--classes: empty label in '{text}'")
    return [int(label) for label in labels] if all(re.fullmatch(r"-?\d+", label) for label in labels) else labels


def export_onnx(args):
    swarmnet = swarmnet_package()
    classes = class_labels(args.classes) if args.classes else None
    try:
        model = swarmnet.to_onnx(args.network, classes=classes)
    except (swarmnet.SwarmNetError, ValueError, ImportError) as failure:  # the library's messages name the file
        raise ToolError(str(failure)) from None
    with open(args.output, "wb") as handle:
        handle.write(model.SerializeToString())
    print(f"wrote {args.output}")


def export_c(args):
    swarmnet = swarmnet_package()
    try:
        swarmnet.export_c(args.network, args.output, name=args.name)
    except (swarmnet.SwarmNetError, ValueError) as failure:
        raise ToolError(str(failure)) from None
    print(f"wrote {args.output}")


# ---------------------------------------------------------------------------
# charts


def pyplot():
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        return plt
    except ImportError:
        raise ToolError("the chart commands need matplotlib: pip install matplotlib") from None


def read_stats(path):
    lines = read_text(path).splitlines()
    if len(lines) < 4 or not lines[3].startswith("Number of samples;"):
        raise ToolError(f"{path} is not a swarmnet statistics file (stats.cvs)")
    header = lines[3].split(";")
    rows = []
    for number, line in enumerate(lines[4:], start=5):
        cells = line.split(";")
        if len(cells) != len(header):
            raise ToolError(f"{path} line {number}: {len(cells)} fields, expected {len(header)}")
        rows.append([float(c) for c in cells])
    return lines[:3], header, rows


def header_settings(head):
    """The 'name=value' settings of a statistics file's first three lines."""
    settings = {}
    for line in head:
        for part in line.split(";"):
            name, _, value = part.partition("=")
            settings[name.strip()] = value.strip()
    return settings


def medians_by_sample_count(header, rows):
    """One row per sample count: the median of each column over the rows of
    that count (a file of fewer than 100 samples repeats counts). Rows of 0
    samples, whose launches the device refuses, are left out."""
    samples = header.index("Number of samples")
    groups = {}
    for row in rows:
        if row[samples] >= 1:
            groups.setdefault(int(row[samples]), []).append(row)
    counts = sorted(groups)

    def median(values):
        finite = [v for v in values if math.isfinite(v)]
        return statistics.median(finite) if finite else math.nan

    return counts, {name: [median(r[i] for r in groups[c]) for c in counts] for i, name in enumerate(header)}


def spans_decades(values):
    positive = [v for v in values if math.isfinite(v) and v > 0]
    return bool(positive) and max(positive) > 10 * min(positive)


def scale_axis(axes, which, values):
    """A log scale where the values span more than a decade, ticks read as plain
    numbers; otherwise a linear scale: from zero for the y axis, with
    whole-number ticks for the x axis (sample counts)."""
    from matplotlib import ticker
    axis = axes.yaxis if which == "y" else axes.xaxis
    if spans_decades(values):
        (axes.set_yscale if which == "y" else axes.set_xscale)("log")
        positive = [v for v in values if math.isfinite(v) and v > 0]
        if max(positive) < 1000 * min(positive):
            axis.set_major_locator(ticker.LogLocator(subs=(1.0, 2.0, 5.0)))  # 1-2-5 steps
        axis.set_major_formatter(ticker.FuncFormatter(lambda v, _: f"{v:g}"))
        axis.set_minor_formatter(ticker.NullFormatter())
    elif which == "y":
        axes.set_ylim(bottom=0)
    else:
        axis.set_major_locator(ticker.MaxNLocator(integer=True))


STATS_SERIES = [("CPU time", "host"), ("GPU time(shared)", "device, shared-memory kernel"),
                ("GPU time(local)", "device, local-memory kernel")]


def plot_stats(args):
    head, header, rows = read_stats(args.stats)
    counts, column = medians_by_sample_count(header, rows)
    if not counts:
        raise ToolError(f"{args.stats} holds no rows with samples")
    plt = pyplot()
    settings = header_settings(head)
    measurements = settings.get("Number of mesurements", "?")
    figure, (simulation, training, speedup) = plt.subplots(3, 1, figsize=(8, 11), sharex=True)
    for name, label in STATS_SERIES:
        simulation.plot(counts, column[name], marker=".", label=label)
        training.plot(counts, column["PSO " + name], marker=".", label=label)
    speedup.plot(counts, column["GPU speedup"], marker=".", label="simulation")
    speedup.plot(counts, column["PSO GPU speedup"], marker=".", label="training")
    speedup.axhline(1.0, color="grey", linewidth=0.8)

    simulation.set_title(f"One simulation of the population (mean of {measurements})")
    training.set_title("One training on each path")
    speedup.set_title("Device speed-up over the host")
    for axes, names in [(simulation, [n for n, _ in STATS_SERIES]),
                        (training, ["PSO " + n for n, _ in STATS_SERIES]),
                        (speedup, ["GPU speedup", "PSO GPU speedup"])]:
        scale_axis(axes, "y", [v for n in names for v in column[n]])
        axes.legend()
        axes.grid(True, which="major", alpha=0.3)
    simulation.set_ylabel("time (ms)")
    training.set_ylabel("time (ms)")
    speedup.set_ylabel("speed-up (x)")
    speedup.set_xlabel("number of samples")
    scale_axis(speedup, "x", counts)
    figure.suptitle(f"swarmnet timings: {settings.get('Population size', '?')} networks of "
                    f"{settings.get('Number of weights', '?')} weights")
    figure.text(0.01, 0.005, "Times are stored to 0.1 ms; on a log axis 0.0 is not drawn.",
                fontsize=8, color="grey")
    figure.tight_layout()
    print(f"wrote {save_chart(figure, args.output)}")
    return figure


def save_chart(figure, output):
    """Writes `figure` to `output` in the format its extension names (PNG when
    it has none, then with .png added, as matplotlib adds it) and returns the
    name written."""
    formats = figure.canvas.get_supported_filetypes()
    extension = os.path.splitext(output)[1][1:].lower()
    if not extension:
        output += ".png"
    elif extension not in formats:
        raise ToolError(f"cannot write {output}: .{extension} is not a chart format "
                        f"(use one of {', '.join('.' + f for f in sorted(formats))})")
    try:
        figure.savefig(output, dpi=100)
    except OSError as failure:
        raise ToolError(f"cannot write {output}: {failure.strerror}") from None
    return output


PROGRESS = re.compile(r"^Swarm fitness \((\d+)\) = (\S+)$")


def progress_points(text):
    """The (iteration, best MSE) pairs of a training's progress lines."""
    return [(int(m.group(1)), float(m.group(2)))
            for m in (PROGRESS.match(line.strip()) for line in text.splitlines()) if m]


def plot_training(args):
    text = sys.stdin.read() if args.log == "-" else read_text(args.log)
    points = progress_points(text)
    if not points:
        raise ToolError(f"{args.log} holds no progress lines ('Swarm fitness (N) = MSE')")
    plt = pyplot()
    from matplotlib import ticker
    figure, axes = plt.subplots(figsize=(8, 5))
    # A log axis needs positive errors; a training that fits exactly reaches an
    # error of 0, which is left off the axis and said in a note instead.
    drawn = [(i, m) for i, m in points if m > 0 and math.isfinite(m)]
    zeros = [i for i, m in points if m == 0]
    use_log = bool(drawn) and len(drawn) + len(zeros) == len(points)
    if not use_log:
        drawn = points
    iterations, mses = zip(*drawn)
    axes.plot(iterations, mses, marker=".")
    if use_log:
        axes.set_yscale("log")
        if max(mses) < 10 * min(mses):
            # Within one decade a log axis would show one or two labels: put
            # evenly spaced round values on it instead, as plain numbers.
            major = ticker.MaxNLocator(nbins=8)
            ticks = major.tick_values(min(mses), max(mses))
            axes.yaxis.set_major_locator(major)
            axes.yaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: f"{v:g}"))
            axes.yaxis.set_minor_locator(ticker.MultipleLocator((ticks[1] - ticks[0]) / 4))
            axes.yaxis.set_minor_formatter(ticker.NullFormatter())
        axes.grid(True, which="minor", alpha=0.15)
        if zeros:
            figure.text(0.01, 0.01, f"MSE 0 from iteration {zeros[0]} on: below the log axis, not drawn",
                        fontsize=8, color="0.35")
    else:
        axes.set_ylim(bottom=0)
    axes.grid(True, which="major", alpha=0.4)
    axes.xaxis.set_major_locator(ticker.MaxNLocator(integer=True))
    # The final error: a dotted line at its value across the chart, labelled at
    # the left, where a falling curve leaves room above the line. An error of 0
    # on a log axis is marked at the axis' foot.
    last_iteration, last_mse = points[-1]
    if use_log and last_mse == 0:
        axes.plot([last_iteration], [0], marker="v", color="C3", clip_on=False,
                  transform=axes.get_xaxis_transform())
        axes.annotate("final MSE 0", xy=(last_iteration, 0), xycoords=("data", "axes fraction"),
                      xytext=(-6, 6), textcoords="offset points", ha="right", va="bottom", color="C3")
    else:
        axes.axhline(last_mse, color="C3", linestyle=":", linewidth=1)
        axes.plot([last_iteration], [last_mse], marker="o", color="C3")
        axes.annotate(f"final MSE {last_mse:.4g}", xy=(0, last_mse),
                      xycoords=("axes fraction", "data"), xytext=(6, 4), textcoords="offset points",
                      va="bottom", color="C3")
    axes.set_xlabel("iteration (swarm moves)")
    axes.set_ylabel("best MSE of the swarm")
    axes.set_title(args.title or "Training progress")
    figure.tight_layout()
    print(f"wrote {save_chart(figure, args.output)}")
    return figure


# ---------------------------------------------------------------------------


def swarmnet_candidates():
    """Where swarmnet is looked for: beside this script (as installed), then the
    source tree's build folder."""
    here = os.path.dirname(os.path.realpath(__file__))
    return [os.path.join(here, "swarmnet"), os.path.join(os.path.dirname(here), "build", "swarmnet")]


def find_swarmnet():
    for candidate in swarmnet_candidates():
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    on_path = shutil.which("swarmnet")
    if on_path:
        return on_path
    raise ToolError(f"swarmnet not found (looked at {' and '.join(swarmnet_candidates())} and on PATH): "
                    "build or install it, or name it with --swarmnet")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)

    p = commands.add_parser("prepare", help="CSV table -> samples file(s) and network configuration")
    p.add_argument("csv")
    p.add_argument("--inputs", required=True, help="input columns: names, numbers from 1, ranges like 1-4")
    p.add_argument("--targets", default="", help="numeric target columns")
    p.add_argument("--one-hot", default="", help="class column, one-hot encoded into targets in 0..1")
    p.add_argument("--header", choices=["auto", "yes", "no"], default="auto")
    p.add_argument("--skip", type=int, default=0, help="lines to skip before the table (or its header)")
    p.add_argument("--test-fraction", type=float, default=0.0, help="share of rows held out for testing")
    p.add_argument("--seed", type=int, default=1, help="seed of the shuffle before the split")
    p.add_argument("--margin", type=float, default=0.0,
                   help="widen each range by this share of its width on both sides")
    p.add_argument("--hidden", default="", help="hidden layer sizes, for example 8 or 16,8")
    p.add_argument("--out", required=True, help="prefix of the files written")
    p.set_defaults(run=prepare)

    p = commands.add_parser("evaluate", help="MSE (and accuracy) of a network file on a samples file")
    p.add_argument("network")
    p.add_argument("samples")
    p.add_argument("--swarmnet", default="",
                   help="the swarmnet binary (default: the installed or the built one)")
    p.set_defaults(run=evaluate)

    p = commands.add_parser("export-onnx", help="a network file as an ONNX model (needs the swarmnet package)")
    p.add_argument("network")
    p.add_argument("output", help="the .onnx file written")
    p.add_argument("--classes", default="",
                   help="one label per output, comma-separated: a classifier's model (label and probabilities)")
    p.set_defaults(run=export_onnx)

    p = commands.add_parser("export-c", help="a network file as a C99 header (needs the swarmnet package)")
    p.add_argument("network")
    p.add_argument("output", help="the .h file written")
    p.add_argument("--name", default="swarmnet_net", help="prefix of the header's names: <name>_predict")
    p.set_defaults(run=export_c)

    p = commands.add_parser("plot-stats", help="chart of a timings statistics file")
    p.add_argument("stats", nargs="?", default="stats.cvs")
    p.add_argument("-o", "--output", default="stats.png")
    p.set_defaults(run=plot_stats)

    p = commands.add_parser("plot-training", help="chart of a training's progress lines")
    p.add_argument("log", help="captured standard output of a training, or - for standard input")
    p.add_argument("-o", "--output", default="training.png")
    p.add_argument("--title", default="")
    p.set_defaults(run=plot_training)

    args = parser.parse_args(argv)
    try:
        args.run(args)
        sys.stdout.flush()  # a reader that has gone shows here, not at exit
    except ToolError as failure:
        print(f"error: {failure}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader of standard output left early (`... | head`): stop without a
        # traceback, and point standard output at /dev/null so that the
        # interpreter's last flush does not fail on the same pipe.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except OSError as failure:
        # Whatever file problem no command names itself: still one line.
        where = f"{failure.filename}: " if failure.filename else ""
        print(f"error: {where}{failure.strerror or failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
