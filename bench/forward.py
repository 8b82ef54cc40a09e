#!/usr/bin/env python3
"""swarmnet.Swarm's forward_each and forward against NumPy, PyTorch and JAX on
the CPU, computing the same P networks' outputs (sigmoid layers, outputs
mapped to [0, 1]), measured in rounds that interleave the libraries.

    taskset -c 0-7 python3 bench/forward.py [--rounds 5]

forward_each runs every network on every one of S samples ((S, I) in, (P, S,
O) out) on the shapes A to E of bench/bench_swarmnet.cpp; forward runs network
p on row p ((P, I) in, (P, O) out), as a controller's step for P environments,
on the control examples' shapes 4-16-2 and 6-32-3 with P = 256 and with the
examples' own P. The peers: NumPy (np.matmul, and np.einsum), PyTorch (baddbmm,
and torch.func.vmap of one network's pass) and JAX (jax.vmap of one network's
pass under jax.jit). Each peer checks its outputs against swarmnet's on the
same weights and inputs (the largest difference is printed; more than 1e-5
stops the run).

Every library runs in a process of its own on the cores this script may use
(pin it with taskset); the peers once with one thread and once with a thread
per core (threadpoolctl's limit for NumPy's BLAS, torch.set_num_threads, XLA's
intra-op threads), swarmnet's software device with its workers on those cores.
The printed thread counts are what each library reports. Each figure is the
median of the rounds; within a round, a case's time is the median of 7 timed
batches after two warm-up calls. Needs swarmnet, numpy, torch, jax and
threadpoolctl (pip install '.[bench]').
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

from peers import per_call_seconds  # the same timing as the population peers' benchmark

# name, layer sizes, samples, networks: the shapes of bench/bench_swarmnet.cpp
EACH_SHAPES = [
    ("A", [2, 3, 1], 4, 128),
    ("B", [4, 8, 3], 150, 128),
    ("C", [4, 30, 30, 3], 1000, 128),
    ("D", [8, 64, 1], 1000, 256),
    ("E", [100, 500, 10], 100, 32),
]
# name, layer sizes, networks (one row each): the control examples' networks
ROW_SHAPES = [
    ("cartpole 256", [4, 16, 2], 256),
    ("acrobot 256", [6, 32, 3], 256),
    ("cartpole 64", [4, 16, 2], 64),
    ("acrobot 32", [6, 32, 3], 32),
]
TOLERANCE = 1e-5


def cases():
    """Every case: (kind, name, layers, rows, networks); rows is S for
    forward_each and P for forward."""
    return ([("forward_each", n, l, s, p) for n, l, s, p in EACH_SHAPES]
            + [("forward", n, l, p, p) for n, l, p in ROW_SHAPES])


def split_layers(layers, weights):
    """Per layer the weights (P, out, in) and biases (P, out) of P flat
    weight vectors laid out as swarmnet's (per neuron its bias, then a weight
    per input)."""
    import numpy as np
    out, start = [], 0
    for fan_in, fan_out in zip(layers, layers[1:]):
        block = weights[:, start:start + (fan_in + 1) * fan_out].reshape(-1, fan_out, fan_in + 1)
        out.append((np.ascontiguousarray(block[:, :, 1:]), np.ascontiguousarray(block[:, :, 0])))
        start += (fan_in + 1) * fan_out
    return out


# ---- the data: the swarm's weights, inputs and swarmnet's outputs ---------------

def make_data(folder):
    """Writes, per case, the weights of a seeded Swarm, inputs in [-1, 1] and
    swarmnet's outputs on them, for the peers to compute and check."""
    import numpy as np
    import swarmnet
    paths = {}
    for kind, name, layers, rows, networks in cases():
        swarm = swarmnet.Swarm(layers, networks, random_state=7, device="cpu")
        x = np.random.default_rng(1).uniform(-1, 1, (rows, layers[0])).astype(np.float32)
        expected = swarm.forward_each(x) if kind == "forward_each" else swarm.forward(x)
        path = os.path.join(folder, f"{kind} {name}.npz".replace(" ", "_"))
        np.savez(path, weights=np.asarray(swarm.ask()), x=x, expected=np.asarray(expected))
        paths[(kind, name)] = path
    return paths


# ---- each library, in its own process -----------------------------------------

def swarmnet_cases(data, threads):
    import numpy as np
    import swarmnet
    results = {}
    for kind, name, layers, rows, networks in cases():
        saved = np.load(data[f"{kind}|{name}"])
        swarm = swarmnet.Swarm(layers, networks, random_state=7, device="cpu")
        if not np.array_equal(np.asarray(swarm.ask()), saved["weights"]):
            raise SystemExit("a seeded Swarm gave other weights than the data's")
        x = saved["x"]
        call = swarm.forward_each if kind == "forward_each" else swarm.forward
        results[(kind, name, "swarmnet")] = (per_call_seconds(lambda: call(x)), 0.0)
        # The binding's own call, without the Python checks of the input
        # (shape, dtype, finite values), to show what they cost.
        core = swarm._swarm.forward_each if kind == "forward_each" else swarm._swarm.forward
        results[(kind, name, "swarmnet unchecked")] = (per_call_seconds(lambda: core(x)), 0.0)
    return results, {"swarmnet threads": f"software device, {len(os.sched_getaffinity(0))} cores"}


def numpy_cases(data, threads):
    import numpy as np
    from threadpoolctl import threadpool_info, threadpool_limits
    threadpool_limits(threads)

    def each_matmul(params, x):
        a = x
        for w, b in params:  # (S, I) then (P, S, I) against the transposed (P, I, O)
            a = 1.0 / (1.0 + np.exp(-(np.matmul(a, w) + b[:, None, :])))
        return a

    def each_einsum(params, x):
        a = 1.0 / (1.0 + np.exp(-(np.einsum("si,poi->pso", x, params[0][0]) + params[0][1][:, None, :])))
        for w, b in params[1:]:
            a = 1.0 / (1.0 + np.exp(-(np.einsum("psi,poi->pso", a, w) + b[:, None, :])))
        return a

    def rows_matmul(params, x):
        a = x
        for w, b in params:  # (P, O, I) @ (P, I, 1)
            a = 1.0 / (1.0 + np.exp(-(np.matmul(w, a[:, :, None])[:, :, 0] + b)))
        return a

    def rows_einsum(params, x):
        a = x
        for w, b in params:
            a = 1.0 / (1.0 + np.exp(-(np.einsum("poi,pi->po", w, a) + b)))
        return a

    variants = {"forward_each": {"numpy matmul": each_matmul, "numpy einsum": each_einsum},
                "forward": {"numpy matmul": rows_matmul, "numpy einsum": rows_einsum}}
    results = {}
    for kind, name, layers, rows, networks in cases():
        saved = np.load(data[f"{kind}|{name}"])
        params = split_layers(layers, saved["weights"])
        # forward_each's product takes the weights transposed, made once as a user keeps them
        transposed = [(np.ascontiguousarray(w.transpose(0, 2, 1)), b) for w, b in params]
        x = saved["x"]
        for label, fn in variants[kind].items():
            weights = transposed if fn is each_matmul else params
            difference = float(np.max(np.abs(fn(weights, x) - saved["expected"])))
            results[(kind, name, label)] = (per_call_seconds(lambda: fn(weights, x)), difference)
    blas = sorted({f"{i['internal_api']} {i['num_threads']}" for i in threadpool_info()})
    return results, {"numpy threads": ", ".join(blas)}


def torch_cases(data, threads):
    import numpy as np
    import torch
    from torch.func import vmap
    torch.set_num_threads(threads)

    def each_bmm(params, x):
        a = x.expand(params[0][0].shape[0], *x.shape)
        for wt, b in params:  # (P, S, I) bmm (P, I, O)
            a = torch.sigmoid(torch.baddbmm(b, a, wt))
        return a

    def one_network(net, x):
        a = x
        for wt, b in net:
            a = torch.sigmoid(a @ wt + b)
        return a

    def rows_bmm(params, x):
        a = x[:, None, :]
        for wt, b in params:  # (P, 1, I) bmm (P, I, O)
            a = torch.sigmoid(torch.baddbmm(b, a, wt))
        return a[:, 0, :]

    each_vmap = vmap(one_network, in_dims=(0, None))
    rows_vmap = vmap(one_network, in_dims=(0, 0))
    results = {}
    with torch.inference_mode():
        for kind, name, layers, rows, networks in cases():
            saved = np.load(data[f"{kind}|{name}"])
            split = split_layers(layers, saved["weights"])
            # weights transposed to (P, I, O), biases (P, 1, O) for baddbmm
            params = [(torch.from_numpy(w).transpose(1, 2).contiguous(), torch.from_numpy(b)[:, None, :].contiguous())
                      for w, b in split]
            flat = [(wt, b[:, 0, :]) for wt, b in params]
            x = torch.from_numpy(saved["x"])
            variants = ({"torch bmm": lambda: each_bmm(params, x), "torch vmap": lambda: each_vmap(flat, x)}
                        if kind == "forward_each" else
                        {"torch bmm": lambda: rows_bmm(params, x), "torch vmap": lambda: rows_vmap(flat, x)})
            for label, step in variants.items():
                difference = float(np.max(np.abs(step().numpy() - saved["expected"])))
                results[(kind, name, label)] = (per_call_seconds(step), difference)
    return results, {"torch threads": f"{torch.get_num_threads()} intra-op, {torch.get_num_interop_threads()} inter-op"}


def jax_cases(data, threads):
    import numpy as np
    import jax
    import jax.numpy as jnp

    def one_network(net, x):
        a = x
        for wt, b in net:
            a = jax.nn.sigmoid(a @ wt + b)
        return a

    each = jax.jit(jax.vmap(one_network, in_axes=(0, None)))
    rows = jax.jit(jax.vmap(one_network, in_axes=(0, 0)))
    results = {}
    for kind, name, layers, n_rows, networks in cases():
        saved = np.load(data[f"{kind}|{name}"])
        net = [(jnp.asarray(np.ascontiguousarray(w.transpose(0, 2, 1))), jnp.asarray(b))
               for w, b in split_layers(layers, saved["weights"])]
        x = jnp.asarray(saved["x"])
        fn = each if kind == "forward_each" else rows
        step = lambda: fn(net, x).block_until_ready()
        difference = float(np.max(np.abs(np.asarray(step()) - saved["expected"])))
        results[(kind, name, "jax vmap")] = (per_call_seconds(step), difference)
    return results, {"jax threads": os.environ.get("XLA_FLAGS", "XLA's default")}


LIBRARIES = {"swarmnet": swarmnet_cases, "numpy": numpy_cases, "torch": torch_cases, "jax": jax_cases}


def worker_environment(threads):
    env = dict(os.environ)
    env["JAX_PLATFORMS"] = "cpu"
    env["TF_CPP_MIN_LOG_LEVEL"] = "2"
    env["XLA_FLAGS"] = (f"--xla_cpu_multi_thread_eigen={'true' if threads > 1 else 'false'} "
                        f"intra_op_parallelism_threads={threads}")
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[name] = str(threads)
    return env


def measure(library, threads, data_file):
    command = [sys.executable, os.path.abspath(__file__), "--worker", library, "--threads", str(threads),
               "--data", data_file]
    done = subprocess.run(command, env=worker_environment(threads), capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{library} with {threads} thread(s) failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def cpu_name():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--json", help="also write every measurement to this file")
    parser.add_argument("--worker", choices=list(LIBRARIES), help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, default=1, help=argparse.SUPPRESS)
    parser.add_argument("--data", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        with open(args.data) as f:
            data = json.load(f)
        results, threads = LIBRARIES[args.worker](data, args.threads)
        print(json.dumps({"results": [[*key, *value] for key, value in results.items()], "threads": threads}))
        return

    cores = len(os.sched_getaffinity(0))
    runs = [("swarmnet", cores)] + [(lib, t) for lib in ("numpy", "torch", "jax") for t in sorted({1, cores})]
    samples, differences, threads = {}, {}, {}
    loads = [os.getloadavg()[0]]
    started = time.strftime("%Y-%m-%d %H:%M", time.gmtime())
    with tempfile.TemporaryDirectory(prefix="swarmnet-forward-") as folder:
        paths = make_data(folder)
        data_file = os.path.join(folder, "data.json")
        with open(data_file, "w") as f:
            json.dump({f"{k}|{n}": p for (k, n), p in paths.items()}, f)
        for round_number in range(1, args.rounds + 1):
            print(f"round {round_number} of {args.rounds} (load average {os.getloadavg()[0]:.1f})",
                  file=sys.stderr, flush=True)
            order = runs[round_number % len(runs):] + runs[:round_number % len(runs)]
            for library, count in order:
                measured = measure(library, count, data_file)
                threads.update(measured["threads"])
                for kind, name, label, seconds, difference in measured["results"]:
                    column = label if library == "swarmnet" else f"{label} {count}"
                    samples.setdefault((kind, name, column), []).append(seconds)
                    differences[(kind, name, column)] = max(difference, differences.get((kind, name, column), 0.0))
            loads.append(os.getloadavg()[0])
    worst = max(differences.items(), key=lambda item: item[1])
    if worst[1] > TOLERANCE:
        sys.exit(f"{worst[0][2]} differs from swarmnet by {worst[1]:.3g} on {worst[0][0]} {worst[0][1]}")

    medians = {key: statistics.median(values) for key, values in samples.items()}
    print(f"\n{cpu_name()}, {cores} cores, {started} UTC, load average (1 minute) {min(loads):.1f} to "
          f"{max(loads):.1f}; medians of {args.rounds} rounds; threads: "
          + "; ".join(f"{k}: {v}" for k, v in sorted(threads.items())))
    print(f"largest difference from swarmnet's outputs: {worst[1]:.2g} ({worst[0][2]})")
    report = {"cores": cores, "loads": loads, "threads": threads,
              "samples": {"|".join(k): v for k, v in samples.items()}}
    for kind in ("forward_each", "forward"):
        columns = sorted(dict.fromkeys(c for (k, _, c) in samples if k == kind),
                         key=lambda c: (["swarmnet", "numpy", "torch", "jax"].index(c.split()[0]), c))
        peers = [c for c in columns if not c.startswith("swarmnet")]
        print(f"\n{kind}: µs per call; the last column is the best peer's time over swarmnet's")
        print("| shape | " + " | ".join(columns) + " | best peer | swarmnet's speed-up |")
        print("|---" * (len(columns) + 3) + "|")
        for k, name, layers, rows, networks in cases():
            if k != kind:
                continue
            best = min(peers, key=lambda c: medians[(kind, name, c)])
            cells = [f"{medians[(kind, name, c)] * 1e6:.3g}" for c in columns]
            label = (f"{name}: {'-'.join(map(str, layers))}, S {rows}, P {networks}" if kind == "forward_each"
                     else f"{'-'.join(map(str, layers))}, P {networks}")
            print(f"| {label} | " + " | ".join(cells) + f" | {best} | "
                  f"{medians[(kind, name, best)] / medians[(kind, name, 'swarmnet')]:.2f}x |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
