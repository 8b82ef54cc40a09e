"""Tests of swarmnet_tools.py on small fixtures; evaluation runs the real binary
named by SWARMNET_BINARY (the build's swarmnet)."""

import argparse
import contextlib
import io
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import swarmnet_tools  # noqa: E402

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "swarmnet_tools.py")
STUDY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "study.py")
GUIDE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs", "guide.md")
SWARMNET = os.environ.get("SWARMNET_BINARY") or swarmnet_tools.swarmnet_candidates()[-1]

CSV = """length,width,colour,kind
1.0,10,3,a
2.0,10,3,b
3.0,30,3,a
4.0,40,3,c
5.0,50,3,b
"""


def has_matplotlib():
    try:
        import matplotlib  # noqa: F401
        return True
    except ImportError:
        return False


class ToolTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, content, mode="w"):
        with open(self.path(name), mode) as out:
            out.write(content)
        return self.path(name)

    def run_tool(self, *args):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = swarmnet_tools.main(list(args))
        return status, out.getvalue(), err.getvalue()

    def tokens(self, name):
        with open(self.path(name)) as handle:
            return handle.read().split()


class Prepare(ToolTest):
    def test_ranges_one_hot_and_configuration(self):
        csv = self.write("t.csv", CSV)
        status, out, err = self.run_tool("prepare", csv, "--inputs", "length,2", "--one-hot", "kind",
                                         "--hidden", "4,3", "--out", self.path("t"))
        self.assertEqual(status, 0, err)
        self.assertIn("classes: a, b, c", out)
        self.assertEqual(self.tokens("t.nnet"), ["2", "4", "3", "3"])
        tokens = self.tokens("t.samples")
        self.assertEqual(tokens[:2], ["2", "3"])
        self.assertEqual(tokens[2:6], ["1", "5", "10", "50"])      # input ranges: min, max
        self.assertEqual(tokens[6:12], ["0", "1"] * 3)             # one-hot outputs
        self.assertEqual(tokens[12:17], ["1", "10", "1", "0", "0"])  # first row, class a
        self.assertEqual(len(tokens), 12 + 5 * 5)

    def test_margin_numeric_targets_and_split(self):
        csv = self.write("t.csv", CSV)
        status, out, err = self.run_tool("prepare", csv, "--inputs", "1", "--targets", "width", "--margin", "0.5",
                                         "--test-fraction", "0.4", "--seed", "3", "--out", self.path("s"))
        self.assertEqual(status, 0, err)
        train, test = self.tokens("s.samples"), self.tokens("s.test.samples")
        self.assertEqual(train[2:6], ["-1", "7", "-10", "70"])
        self.assertEqual(train[2:6], test[2:6], "both splits share the ranges")
        self.assertEqual((len(train) - 6) // 2, 3)
        self.assertEqual((len(test) - 6) // 2, 2)
        rows = {tuple(train[i:i + 2]) for i in range(6, len(train), 2)} | {tuple(test[i:i + 2]) for i in range(6, len(test), 2)}
        self.assertEqual(len(rows), 5, "every row lands in exactly one split")
        again = self.run_tool("prepare", csv, "--inputs", "1", "--targets", "width", "--margin", "0.5",
                              "--test-fraction", "0.4", "--seed", "3", "--out", self.path("again"))
        self.assertEqual(again[0], 0)
        self.assertEqual(self.tokens("again.test.samples"), test, "the same seed gives the same split")

    def test_refusals(self):
        csv = self.write("t.csv", CSV)
        bad = self.write("bad.csv", "x,y\n1,2\n2,two\n")
        # Distinct as doubles, one value as 32-bit floats.
        nearly = self.write("nearly.csv", "x,y\n1.0,1\n1.0000000001,2\n")
        cases = [
            (["--inputs", "height", "--targets", "width"], "unknown input column 'height'"),
            (["--inputs", "7", "--targets", "width"], "input column 7 does not exist"),
            (["--inputs", "colour", "--targets", "width"], "input colour is constant"),
            (["--inputs", "1"], "name the target columns"),
        ]
        for extra, message in cases:
            with self.subTest(extra=extra):
                status, _, err = self.run_tool("prepare", csv, *extra, "--out", self.path("r"))
                self.assertEqual(status, 1)
                self.assertIn(message, err)
        status, _, err = self.run_tool("prepare", nearly, "--inputs", "x", "--targets", "y", "--out", self.path("r"))
        self.assertEqual(status, 1)
        self.assertIn("input x is constant", err)
        status, _, err = self.run_tool("prepare", bad, "--inputs", "x", "--targets", "y", "--out", self.path("r"))
        self.assertEqual(status, 1)
        self.assertIn("line 3, y: 'two' is not a number", err)

    def test_recommended_swarm_settings_by_network_size(self):
        csv = self.write("t.csv", CSV)
        for name, columns, shape, expected, absent in [
                ("h4", ["--inputs", "1,2", "--one-hot", "kind", "--hidden", "4"], "2-4-3 network (27 weights)",
                 ["Iterations: 300", "Seed: 3"], "Max speed"),
                ("r4", ["--inputs", "1", "--targets", "width", "--hidden", "4"], "1-4-1 network (13 weights)",
                 ["Iterations: 300", "Max speed: 0.1", "Seed: 3"], "Neighbours"),
                ("h200", ["--inputs", "1,2", "--one-hot", "kind", "--hidden", "200"],
                 "2-200-3 network (1203 weights)", ["Iterations: 3000", "Max speed: 0.03", "Seed: 3"], "Neighbours")]:
            with self.subTest(name=name):
                out = self.path(name)
                status, printed, err = self.run_tool("prepare", csv, *columns, "--seed", "3", "--out", out)
                self.assertEqual(status, 0, err)
                self.assertIn(f"wrote {out}.pso", printed)
                with open(out + ".pso") as handle:
                    text = handle.read()
                self.assertIn(shape, text)
                lines = text.splitlines()
                self.assertIn("Population size: 128", lines)
                for line in expected:
                    self.assertIn(line, lines)
                self.assertNotIn(absent, text)
        own = self.write("h4.pso", "Iterations: 7\n")
        status, printed, _ = self.run_tool("prepare", csv, "--inputs", "1,2", "--one-hot", "kind",
                                           "--hidden", "4", "--out", self.path("h4"))
        self.assertEqual(status, 0)
        self.assertIn(f"kept {own}", printed)
        with open(own) as handle:
            self.assertEqual(handle.read(), "Iterations: 7\n", "a user's settings are never replaced")

    def test_guide_shows_the_rule_prepare_follows(self):
        with open(GUIDE) as handle:
            table = swarmnet_tools.recommended_table()
            self.assertTrue(table in handle.read(), "docs/guide.md lacks the table of the rule:\n" + table)


def network_file(layers, weights, in_ranges, out_ranges):
    return struct.pack(f"<{1 + len(layers)}i", len(layers), *layers) + struct.pack(
        f"<{len(weights) + len(in_ranges) + len(out_ranges)}f", *weights, *in_ranges, *out_ranges)


@unittest.skipUnless(os.path.exists(SWARMNET), f"no swarmnet binary at {SWARMNET}")
class Evaluate(ToolTest):
    def test_mse_through_the_query_mode(self):
        # A linear 1-1 network with input range -1..1: output = 2 + 1 * x.
        network = self.write("lin.nn", network_file([1, 1], [2, 1], [-1, 1], [0, 1]), "wb")
        samples = self.write("lin.samples", "1 1\n-1 1\n0 1\n-1 0\n1 0\n")  # outputs 1 and 3, targets 0
        status, out, err = self.run_tool("evaluate", network, samples, "--swarmnet", SWARMNET)
        self.assertEqual(status, 0, err)
        self.assertIn("MSE: 5\n", out)
        self.assertNotIn("accuracy", out)

    def test_reader_gone_ends_quietly(self):
        # Standard output is a pipe whose reader has left, as `evaluate ... | head`
        # leaves it: one status, no traceback.
        network = self.write("lin.nn", network_file([1, 1], [2, 1], [-1, 1], [0, 1]), "wb")
        samples = self.write("lin.samples", "1 1\n-1 1\n0 1\n-1 0\n")
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = subprocess.run([sys.executable, TOOLS, "evaluate", network, samples, "--swarmnet", SWARMNET],
                                    stdout=write_end, stderr=subprocess.PIPE, text=True)
        finally:
            os.close(write_end)
        self.assertEqual(result.stderr, "")
        self.assertEqual(result.returncode, 1)

    def test_accuracy_and_confusion_matrix_for_one_hot_targets(self):
        # 1 input, 2 linear outputs: out0 = x, out1 = -x: positive inputs are class 0.
        network = self.write("cls.nn", network_file([1, 2], [0, 1, 0, -1], [-1, 1], [0, 1, 0, 1]), "wb")
        samples = self.write("cls.samples", "1 2\n-1 1\n0 1\n0 1\n"
                             "0.5 1 0\n0.9 1 0\n-0.5 0 1\n-0.2 1 0\n")
        status, out, err = self.run_tool("evaluate", network, samples, "--swarmnet", SWARMNET)
        self.assertEqual(status, 0, err)
        # Squared errors 0.5, 0.82, 0.5 and 1.48 over 4 samples of 2 outputs.
        self.assertIn("MSE: 0.4125\n", out)
        self.assertIn("accuracy: 0.7500 (3 of 4)", out)
        self.assertIn("    0     2     1\n    1     0     1\n", out)

    def test_query_mode_matches_an_independent_forward_pass(self):
        # Train XOR repeatably, then recompute the saved network's answers here
        # from the file's bytes alone (in double precision).
        import math
        from os.path import join
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        xor = join(root, "examples", "xor")
        pso = self.write("xor.pso", "Iterations: 100\nSeed: 5\n")
        network = self.path("xor.nn")
        result = subprocess.run([SWARMNET, "train", join(xor, "xor.nnet"), join(xor, "xor.samples"), pso, network],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(network, "rb") as handle:
            data = handle.read()
        count = struct.unpack_from("<i", data)[0]
        layers = struct.unpack_from(f"<{count}i", data, 4)
        floats = struct.unpack_from(f"<{(len(data) - 4 - 4 * count) // 4}f", data, 4 + 4 * count)
        weights_count = sum((layers[l - 1] + 1) * layers[l] for l in range(1, count))
        weights, rest = floats[:weights_count], floats[weights_count:]
        in_ranges, out_ranges = rest[:2 * layers[0]], rest[2 * layers[0]:]

        def forward(raw):
            values = [(x - in_ranges[2 * j]) * 2 / (in_ranges[2 * j + 1] - in_ranges[2 * j]) - 1
                      for j, x in enumerate(raw)]
            position = 0
            for l in range(1, count):
                nxt = []
                for _ in range(layers[l]):
                    total = weights[position] + sum(v * weights[position + 1 + j] for j, v in enumerate(values))
                    position += layers[l - 1] + 1
                    nxt.append(total if count == 2 else 1 / (1 + math.exp(-total)))
                values = nxt
            return [out_ranges[2 * k] + (out_ranges[2 * k + 1] - out_ranges[2 * k]) * v for k, v in enumerate(values)]

        queries = [[0, 0], [0, 1], [1, 0], [1, 1], [0.25, 0.75]]
        answers = swarmnet_tools.query_network(SWARMNET, network, queries)
        for query, answer in zip(queries, answers):
            for got, expected in zip(answer, forward(query)):
                self.assertAlmostEqual(got, expected, delta=1e-5 * max(1.0, abs(expected)))

    def test_seed_check_counts_the_seeds_that_learn(self):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        xor = os.path.join(root, "examples", "xor")
        script = os.path.join(root, "tools", "seed_check.py")
        command = [sys.executable, script, os.path.join(xor, "xor.nnet"), os.path.join(xor, "xor.samples")]
        learns = subprocess.run(command + [os.path.join(xor, "xor.pso"), "--seeds", "1-3", "--swarmnet", SWARMNET],
                                capture_output=True, text=True)
        self.assertEqual(learns.returncode, 0, learns.stderr)
        self.assertTrue(learns.stdout.startswith("3 of 3 seeds reach an MSE of 0.01 or less"), learns.stdout)
        short = self.write("short.pso", "Iterations: 1\nSeed: 99\n")
        fails = subprocess.run(command + [short, "--seeds", "4", "--max-mse", "1e-9", "--swarmnet", SWARMNET],
                               capture_output=True, text=True)
        self.assertEqual(fails.returncode, 1, fails.stderr)
        self.assertIn("0 of 1 seeds", fails.stdout)
        self.assertIn("\nseed 4: MSE ", fails.stdout)

    def test_refuses_mismatched_network(self):
        network = self.write("lin.nn", network_file([1, 1], [2, 1], [-1, 1], [0, 1]), "wb")
        samples = self.write("two.samples", "2 1\n0 1\n0 1\n0 1\n0 0 0\n")
        status, _, err = self.run_tool("evaluate", network, samples, "--swarmnet", SWARMNET)
        self.assertEqual(status, 1)
        self.assertIn("has 1 inputs and 1 outputs, but the samples", err)


PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


STATS_HEAD = ("Population size=4\nNumber of mesurements=5\nNumber of weights=13;Number of threads=12\n"
              "Number of samples;CPU time;GPU time(shared);GPU time(local);GPU speedup;PSO CPU time;"
              "PSO GPU time(shared);PSO GPU time(local);PSO GPU speedup\n")


class StatsRows(ToolTest):
    def test_one_median_row_per_sample_count_without_empty_rows(self):
        _, header, rows = swarmnet_tools.read_stats(self.write("s.cvs", STATS_HEAD + (
            "2;0.1;0.1;0.1;1.0;0.5;0.4;0.6;1.2\n"
            "2;0.3;0.1;0.1;3.0;0.9;0.4;0.6;inf\n"
            "2;0.2;0.1;0.1;2.0;0.7;0.4;0.6;1.8\n"
            "1;0.1;0.0;0.1;inf;0.5;0.4;0.6;1.2\n"
            "0;0.0;0.0;0.0;nan;0.1;0.1;0.1;1.0\n")))
        counts, column = swarmnet_tools.medians_by_sample_count(header, rows)
        self.assertEqual(counts, [1, 2])
        self.assertEqual(column["CPU time"], [0.1, 0.2])
        self.assertEqual(column["PSO CPU time"], [0.5, 0.7])
        self.assertEqual(column["PSO GPU speedup"], [1.2, 1.5], "non-finite values are left out")
        self.assertTrue(math.isnan(column["GPU speedup"][0]))


@unittest.skipUnless(has_matplotlib(), "matplotlib is not installed")
class Charts(ToolTest):
    def plot(self, function, **args):
        with contextlib.redirect_stdout(io.StringIO()):
            figure = function(argparse.Namespace(**args))
        with open(args["output"], "rb") as png:
            self.assertEqual(png.read(8), PNG_MAGIC)
        return figure

    def test_statistics_chart(self):
        # Simulation times flat at the file's 0.1 ms resolution, training times
        # spanning two decades, 0-sample rows that must not be drawn.
        rows = "".join(f"{s};0.1;0.1;0.1;1.0;{s * s * 0.1:.1f};0.4;0.6;1.2\n" for s in (30, 20, 10, 3))
        stats = self.write("stats.cvs", STATS_HEAD + rows + "0;0.0;0.0;0.0;nan;0.1;0.1;0.1;1.0\n")
        figure = self.plot(swarmnet_tools.plot_stats, stats=stats, output=self.path("stats.png"))
        simulation, training, speedup = figure.axes
        self.assertEqual(figure._suptitle.get_text(), "swarmnet timings: 4 networks of 13 weights")
        self.assertEqual(simulation.get_title(), "One simulation of the population (mean of 5)")
        self.assertEqual(training.get_title(), "One training on each path")
        self.assertEqual([t.get_text() for t in simulation.get_legend().get_texts()],
                         ["host", "device, shared-memory kernel", "device, local-memory kernel"])
        self.assertEqual((simulation.get_yscale(), simulation.get_ylim()[0]), ("linear", 0.0))
        self.assertEqual(training.get_yscale(), "log")
        self.assertEqual(speedup.get_xscale(), "linear")
        self.assertTrue(all(tick == int(tick) for tick in speedup.get_xticks()))
        self.assertEqual(list(simulation.lines[0].get_xdata()), [3, 10, 20, 30])

        broken = self.write("broken.cvs", "Population size=4\n")
        self.assertEqual(self.run_tool("plot-stats", broken, "-o", self.path("x.png"))[0], 1)

    def test_training_chart(self):
        log = self.write("train.log", "C++ host took 0.1 ms\nSwarm fitness (0) = 3000\n"
                         "Swarm fitness (50) = 2900\nSwarm fitness (100) = 2685.5\nNN training took 3.0 ms\n")
        figure = self.plot(swarmnet_tools.plot_training, log=log, output=self.path("train.png"), title="")
        axes = figure.axes[0]
        self.assertEqual(axes.get_yscale(), "log")
        self.assertIn("final MSE 2686", [t.get_text() for t in axes.texts])
        figure.canvas.draw()
        labels = [t.get_text() for t in axes.yaxis.get_ticklabels() if t.get_text()]
        self.assertGreaterEqual(len(labels), 3, "errors within a decade still get labelled ticks")
        # A training that fits exactly keeps its log axis; the zeros are noted.
        exact = self.write("exact.log", "Swarm fitness (0) = 0.25\nSwarm fitness (50) = 1e-09\n"
                           "Swarm fitness (100) = 0\n")
        figure = self.plot(swarmnet_tools.plot_training, log=exact, output=self.path("exact.png"), title="")
        axes = figure.axes[0]
        self.assertEqual(axes.get_yscale(), "log")
        self.assertIn("final MSE 0", [t.get_text() for t in axes.texts])
        self.assertIn("MSE 0 from iteration 100 on", " ".join(t.get_text() for t in figure.texts))
        empty = self.write("empty.log", "no progress here\n")
        self.assertEqual(self.run_tool("plot-training", empty, "-o", self.path("e.png"))[0], 1)


class Outputs(ToolTest):
    @unittest.skipUnless(has_matplotlib(), "matplotlib is not installed")
    def test_chart_name_written_is_the_name_printed(self):
        log = self.write("train.log", "Swarm fitness (0) = 1\nSwarm fitness (50) = 0.5\n")
        status, out, err = self.run_tool("plot-training", log, "-o", self.path("chart"))
        self.assertEqual(status, 0, err)
        self.assertEqual(out, f"wrote {self.path('chart')}.png\n")
        self.assertTrue(os.path.isfile(self.path("chart.png")))

    def test_unwritable_outputs_are_one_line_errors(self):
        csv = self.write("t.csv", CSV)
        log = self.write("train.log", "Swarm fitness (0) = 1\nSwarm fitness (50) = 0.5\n")
        stats = self.write("stats.cvs", STATS_HEAD + "3;0.1;0.1;0.1;1.0;0.5;0.4;0.6;1.2\n")
        os.mkdir(self.path("folder.png"))
        missing = self.path("missing/out")
        cases = [
            (["prepare", csv, "--inputs", "1", "--targets", "width", "--out", missing], f"{missing}.samples"),
            (["plot-training", log, "-o", missing + ".png"], missing + ".png"),
            (["plot-training", log, "-o", self.path("folder.png")], self.path("folder.png")),
            (["plot-stats", stats, "-o", missing + ".svg"], missing + ".svg"),
            (["plot-stats", stats, "-o", self.path("chart.doc")], self.path("chart.doc")),
        ]
        for arguments, name in cases:
            with self.subTest(arguments=arguments[:1] + arguments[-1:]):
                if arguments[0].startswith("plot") and not has_matplotlib():
                    self.skipTest("matplotlib is not installed")
                status, _, err = self.run_tool(*arguments)
                self.assertEqual(status, 1)
                self.assertTrue(err.startswith(f"error: cannot write {name}: "), err)
                self.assertEqual(err.count("\n"), 1, err)

    def test_study_without_scikit_learn_or_its_folder_is_a_one_line_error(self):
        # A scikit-learn that cannot be imported, put first on the path.
        fake = os.path.join(self.dir.name, "fake", "sklearn")
        os.makedirs(fake)
        self.write("fake/sklearn/__init__.py", "raise ImportError('no scikit-learn here')\n")
        blocker = self.write("a-file", "")
        cases = [
            (["--tasks", "xor", "--work", self.path("w")], "error: the study (its reference models) needs scikit-learn"),
            (["--prepare-only", "--tasks", "digits", "--work", self.path("w")], "error: preparing digits needs scikit-learn"),
            (["--prepare-only", "--tasks", "xor", "--work", os.path.join(blocker, "w")], f"error: {blocker}"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = subprocess.run([sys.executable, STUDY, *arguments], capture_output=True, text=True,
                                        env={**os.environ, "PYTHONPATH": os.path.dirname(fake)})
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stderr.startswith(message), result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)


class FindingSwarmnet(ToolTest):
    def run_script(self, script, *args, path="/usr/bin:/bin"):
        return subprocess.run([sys.executable, script, *args], capture_output=True, text=True,
                              env={**os.environ, "PATH": path})

    def test_missing_binary_is_a_one_line_error(self):
        lone = os.path.join(self.dir.name, "alone", "swarmnet_tools.py")
        os.makedirs(os.path.dirname(lone))
        shutil.copy(TOOLS, lone)
        network = self.write("lin.nn", network_file([1, 1], [2, 1], [-1, 1], [0, 1]), "wb")
        samples = self.write("lin.samples", "1 1\n-1 1\n0 1\n-1 0\n")
        for extra, message in [([], "error: swarmnet not found"),
                               (["--swarmnet", self.path("nothing")], "error: cannot run swarmnet")]:
            with self.subTest(extra=extra):
                result = self.run_script(lone, "evaluate", network, samples, *extra)
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stderr.startswith(message), result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)


BUILD_DIR = os.environ.get("SWARMNET_BUILD_DIR", "")


@unittest.skipUnless(BUILD_DIR and os.environ.get("CMAKE_COMMAND"), "needs SWARMNET_BUILD_DIR and CMAKE_COMMAND")
class Install(ToolTest):
    def test_installed_tools_find_the_installed_binary(self):
        prefix = self.path("prefix")
        result = subprocess.run([os.environ["CMAKE_COMMAND"], "--install", BUILD_DIR, "--prefix", prefix],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        version = subprocess.run([os.path.join(prefix, "bin", "swarmnet"), "--version"],
                                 capture_output=True, text=True)
        self.assertEqual(version.returncode, 0)
        self.assertTrue(version.stdout.startswith("swarmnet "), version.stdout)
        network = self.write("lin.nn", network_file([1, 1], [2, 1], [-1, 1], [0, 1]), "wb")
        samples = self.write("lin.samples", "1 1\n-1 1\n0 1\n-1 0\n1 0\n")
        # No swarmnet on PATH and no source tree beside the installed tools.
        result = subprocess.run([os.path.join(prefix, "bin", "swarmnet-tools"), "evaluate", network, samples],
                                capture_output=True, text=True, env={**os.environ, "PATH": "/usr/bin:/bin"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("MSE: 5\n", result.stdout)
        # prepare's recommended settings come from the file installed beside the tools.
        csv = self.write("t.csv", CSV)
        result = subprocess.run([os.path.join(prefix, "bin", "swarmnet-tools"), "prepare", csv, "--inputs", "1",
                                 "--targets", "width", "--hidden", "4", "--out", self.path("installed")],
                                capture_output=True, text=True, env={**os.environ, "PATH": "/usr/bin:/bin"})
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("installed") + ".pso") as handle:
            self.assertIn("Max speed: 0.1\n", handle.read())


if __name__ == "__main__":
    unittest.main()
