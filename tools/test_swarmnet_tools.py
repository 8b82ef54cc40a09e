"""Tests of swarmnet_tools.py on small fixtures; evaluation runs the real binary
named by SWARMNET_BINARY (the build's swarmnet)."""

import contextlib
import io
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import swarmnet_tools  # noqa: E402

SWARMNET = os.environ.get("SWARMNET_BINARY", swarmnet_tools.default_swarmnet())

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
        status, _, err = self.run_tool("prepare", bad, "--inputs", "x", "--targets", "y", "--out", self.path("r"))
        self.assertEqual(status, 1)
        self.assertIn("line 3, y: 'two' is not a number", err)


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

    def test_accuracy_and_confusion_matrix_for_one_hot_targets(self):
        # 1 input, 2 linear outputs: out0 = x, out1 = -x: positive inputs are class 0.
        network = self.write("cls.nn", network_file([1, 2], [0, 1, 0, -1], [-1, 1], [0, 1, 0, 1]), "wb")
        samples = self.write("cls.samples", "1 2\n-1 1\n0 1\n0 1\n"
                             "0.5 1 0\n0.9 1 0\n-0.5 0 1\n-0.2 1 0\n")
        status, out, err = self.run_tool("evaluate", network, samples, "--swarmnet", SWARMNET)
        self.assertEqual(status, 0, err)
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

    def test_refuses_mismatched_network(self):
        network = self.write("lin.nn", network_file([1, 1], [2, 1], [-1, 1], [0, 1]), "wb")
        samples = self.write("two.samples", "2 1\n0 1\n0 1\n0 1\n0 0 0\n")
        status, _, err = self.run_tool("evaluate", network, samples, "--swarmnet", SWARMNET)
        self.assertEqual(status, 1)
        self.assertIn("has 1 inputs and 1 outputs, but the samples", err)


PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


@unittest.skipUnless(has_matplotlib(), "matplotlib is not installed")
class Charts(ToolTest):
    def test_statistics_chart(self):
        header = ("Population size=4\nNumber of mesurements=5\nNumber of weights=13;Number of threads=12\n"
                  "Number of samples;CPU time;GPU time(shared);GPU time(local);GPU speedup;PSO CPU time;"
                  "PSO GPU time(shared);PSO GPU time(local);PSO GPU speedup\n")
        rows = "".join(f"{s};{s * 0.1:.1f};0.1;0.2;{s:.1f};0.5;0.4;0.6;1.2\n" for s in (3, 2, 1))
        stats = self.write("stats.cvs", header + rows + "0;0.0;0.0;0.0;nan;0.1;0.1;0.1;1.0\n")
        status, _, err = self.run_tool("plot-stats", stats, "-o", self.path("stats.png"))
        self.assertEqual(status, 0, err)
        with open(self.path("stats.png"), "rb") as png:
            self.assertEqual(png.read(8), PNG_MAGIC)
        broken = self.write("broken.cvs", "Population size=4\n")
        self.assertEqual(self.run_tool("plot-stats", broken, "-o", self.path("x.png"))[0], 1)

    def test_training_chart(self):
        log = self.write("train.log", "C++ host took 0.1 ms\nSwarm fitness (0) = 0.25\n"
                         "Swarm fitness (50) = 0.01\nSwarm fitness (100) = 1e-05\nNN training took 3.0 ms\n")
        status, _, err = self.run_tool("plot-training", log, "-o", self.path("train.png"))
        self.assertEqual(status, 0, err)
        with open(self.path("train.png"), "rb") as png:
            self.assertEqual(png.read(8), PNG_MAGIC)
        empty = self.write("empty.log", "no progress here\n")
        self.assertEqual(self.run_tool("plot-training", empty, "-o", self.path("e.png"))[0], 1)


if __name__ == "__main__":
    unittest.main()
