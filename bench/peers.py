#!/usr/bin/env python3
"""The population forward pass of the benchmark shapes in NumPy, PyTorch and JAX
on the CPU, measured in rounds interleaved with swarmnet's own benchmark, its
timings mode and a seeded training on the same shapes, with the machine's
float32 matrix-multiply peak measured beside them.

    python3 bench/peers.py [--build build] [--rounds 3]
    python3 bench/peers.py --scaling [--build build] [--rounds 3]

With --scaling it measures swarmnet alone instead: the device simulation on
one worker, half of them and all, the same beside a busy neighbour (as many
spinning processes as half the cores), and the passes of a training.

The first run makes a virtual environment (build-peers/venv unless --venv says
otherwise) and installs numpy, torch, jax and threadpoolctl into it from PyPI;
the script then runs itself inside it. Every peer runs in a process of its
own, so each library's thread settings (one core, all cores) hold from its
start. Rates are in Mnets/s (millions of network-on-sample forward passes per
second); each cell is the median over the rounds.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PACKAGES = ["numpy", "torch", "jax", "threadpoolctl"]

# Moves of the training measured on each shape: a few tenths of a second each.
TRAINING_MOVES = {"A": 5000, "B": 1000, "C": 200, "D": 200, "E": 200}

# name, layer sizes, samples, networks: the shapes of bench/bench_swarmnet.cpp
SHAPES = [
    ("A", [2, 3, 1], 4, 128),
    ("B", [4, 8, 3], 150, 128),
    ("C", [4, 30, 30, 3], 1000, 128),
    ("D", [8, 64, 1], 1000, 256),
    ("E", [100, 500, 10], 100, 32),
]


def shape_label(shape):
    name, layers, samples, networks = shape
    return f"{name} {'-'.join(map(str, layers))}, S {samples}, P {networks}"


def num_weights(layers):
    return sum((layers[l - 1] + 1) * layers[l] for l in range(1, len(layers)))


def cores():
    return len(os.sched_getaffinity(0))


# ---- the virtual environment -------------------------------------------------

def ensure_venv(venv):
    """Re-runs this script inside `venv`, making it and installing the peers first."""
    if os.path.realpath(sys.prefix) == os.path.realpath(venv):
        return
    python = os.path.join(venv, "bin", "python")
    if not os.path.exists(python):
        print(f"Making the virtual environment {venv} and installing {' '.join(PACKAGES)} "
              "from PyPI (torch is large: this takes a while)", flush=True)
        subprocess.run([sys.executable, "-m", "venv", venv], check=True)
        subprocess.run([python, "-m", "pip", "install", "--quiet"] + PACKAGES, check=True)
    os.execv(python, [python] + sys.argv)


# ---- one peer in its own process --------------------------------------------

def per_call_seconds(step, min_batch_seconds=0.02, batches=7):
    """Median seconds of one call of `step` over several timed batches."""
    step()
    step()  # compiles, allocates, warms the caches
    calls = 1
    while True:
        begin = time.perf_counter()
        for _ in range(calls):
            step()
        elapsed = time.perf_counter() - begin
        if elapsed >= min_batch_seconds:
            break
        calls *= 2
    times = [elapsed / calls]
    for _ in range(batches - 1):
        begin = time.perf_counter()
        for _ in range(calls):
            step()
        times.append((time.perf_counter() - begin) / calls)
    return statistics.median(times)


def random_population(np, layers, samples, networks, seed):
    """Inputs in [-1, 1], and per layer the weights (P, out, in) and biases (P, out)."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (samples, layers[0])).astype(np.float32)
    params = []
    for l in range(1, len(layers)):
        w = rng.uniform(-1, 1, (networks, layers[l], layers[l - 1])).astype(np.float32)
        b = rng.uniform(-1, 1, (networks, layers[l])).astype(np.float32)
        params.append((w, b))
    lo = np.zeros(layers[-1], np.float32)
    hi = np.ones(layers[-1], np.float32)
    return x, params, lo, hi


def numpy_cases(threads):
    import numpy as np
    from threadpoolctl import threadpool_info, threadpool_limits

    limits = threadpool_limits(threads)

    def forward_maker(x, params, lo, hi, fused):
        # Sigmoid layers, as swarmnet's networks with hidden layers; the output
        # layer too, then the scaling to the output ranges.
        wt = [np.ascontiguousarray(w.transpose(0, 2, 1)) for w, _ in params]
        bs = [b[:, None, :] for _, b in params]
        P = params[0][0].shape[0]
        H1 = params[0][0].shape[1]
        w1_all = np.ascontiguousarray(wt[0].transpose(1, 0, 2).reshape(wt[0].shape[1], P * H1))
        b1_all = bs[0].reshape(1, P * H1)

        def step():
            if fused:
                z = (x @ w1_all + b1_all).reshape(x.shape[0], P, H1).transpose(1, 0, 2)
            else:
                z = np.matmul(x, wt[0]) + bs[0]
            a = 1.0 / (1.0 + np.exp(-z))
            for w, b in zip(wt[1:], bs[1:]):
                z = np.matmul(a, w) + b
                a = 1.0 / (1.0 + np.exp(-z))
            return lo + (hi - lo) * a

        return step

    results = {}
    for shape in SHAPES:
        name, layers, samples, networks = shape
        x, params, lo, hi = random_population(np, layers, samples, networks, 1)
        for fused in (False, True):
            step = forward_maker(x, params, lo, hi, fused)
            results[(name, fused)] = samples * networks / per_call_seconds(step) / 1e6

    # The float32 matrix-multiply peak: a large square product through OpenBLAS.
    n = 4096
    a = np.random.default_rng(2).standard_normal((n, n), dtype=np.float32)
    b = np.random.default_rng(3).standard_normal((n, n), dtype=np.float32)
    seconds = per_call_seconds(lambda: a @ b, min_batch_seconds=0.0, batches=3 if threads > 1 else 2)
    peak = 2.0 * n ** 3 / seconds / 1e9
    kernels = [f"{i.get('internal_api')} {i.get('architecture', '')}".strip() for i in threadpool_info()]
    del limits
    return results, {"peak_gflops": peak, "blas": kernels}


def torch_cases(threads):
    import numpy as np
    import torch

    torch.set_num_threads(threads)
    results = {}
    with torch.inference_mode():
        for shape in SHAPES:
            name, layers, samples, networks = shape
            x, params, lo, hi = random_population(np, layers, samples, networks, 1)
            x = torch.from_numpy(x)
            wt = [torch.from_numpy(w).transpose(1, 2).contiguous() for w, _ in params]
            bs = [torch.from_numpy(b)[:, None, :] for _, b in params]
            lo, hi = torch.from_numpy(lo), torch.from_numpy(hi)
            P, H1 = networks, layers[1]
            w1_all = wt[0].transpose(0, 1).reshape(layers[0], P * H1).contiguous()
            b1_all = bs[0].reshape(1, P * H1)
            xb = x.expand(P, samples, layers[0])
            for fused in (False, True):
                def step():
                    if fused:
                        z = torch.addmm(b1_all, x, w1_all).view(samples, P, H1).transpose(0, 1)
                    else:
                        z = torch.baddbmm(bs[0], xb, wt[0])
                    a = torch.sigmoid(z)
                    for w, b in zip(wt[1:], bs[1:]):
                        a = torch.sigmoid(torch.baddbmm(b, a, w))
                    return torch.addcmul(lo, hi - lo, a)

                results[(name, fused)] = samples * networks / per_call_seconds(step) / 1e6
    return results, {}


def jax_cases(threads):
    import numpy as np
    import jax
    import jax.numpy as jnp

    results = {}
    for shape in SHAPES:
        name, layers, samples, networks = shape
        x, params, lo, hi = random_population(np, layers, samples, networks, 1)
        x = jnp.asarray(x)
        params = [(jnp.asarray(w), jnp.asarray(b)) for w, b in params]
        lo, hi = jnp.asarray(lo), jnp.asarray(hi)

        def one_network(net, inputs):
            # One network's forward pass on all samples, as a user of the JAX
            # evolution libraries writes it; vmap spreads it over the population.
            a = inputs
            for w, b in net:
                a = jax.nn.sigmoid(a @ w.T + b)
            return lo + (hi - lo) * a

        plain = jax.jit(lambda ps, inputs: jax.vmap(one_network, in_axes=(0, None))(ps, inputs))

        def fused_forward(ps, inputs):
            (w1, b1), rest = ps[0], ps[1:]
            z = jnp.einsum("si,phi->psh", inputs, w1) + b1[:, None, :]
            a = jax.nn.sigmoid(z)

            def rest_of_network(net, act):
                for w, b in net:
                    act = jax.nn.sigmoid(act @ w.T + b)
                return lo + (hi - lo) * act

            return jax.vmap(rest_of_network)(rest, a)

        fused = jax.jit(fused_forward)
        for is_fused, fn in ((False, plain), (True, fused)):
            step = lambda: fn(params, x).block_until_ready()
            results[(name, is_fused)] = samples * networks / per_call_seconds(step) / 1e6
    return results, {}


def run_worker(library, threads):
    cases = {"numpy": numpy_cases, "torch": torch_cases, "jax": jax_cases}[library]
    results, extra = cases(threads)
    print(json.dumps({"results": [[k[0], k[1], v] for k, v in results.items()], **extra}))


def worker_environment(threads):
    env = dict(os.environ)
    # A tuned OpenBLAS core type or cache size would not be the library as
    # users get it: measure the kernel OpenBLAS chooses for this processor.
    env.pop("OPENBLAS_CORETYPE", None)
    env.pop("OPENBLAS_L2_SIZE", None)
    env["JAX_PLATFORMS"] = "cpu"
    env["TF_CPP_MIN_LOG_LEVEL"] = "2"
    if threads == 1:
        env["XLA_FLAGS"] = "--xla_cpu_multi_thread_eigen=false intra_op_parallelism_threads=1"
        for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
            env[name] = "1"
    return env


def measure_peer(library, threads):
    command = [sys.executable, os.path.abspath(__file__), "--worker", library, "--threads", str(threads)]
    # One thread also means one core: the process is pinned to the first core it may use.
    preexec = (lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})) if threads == 1 else None
    done = subprocess.run(command, env=worker_environment(threads), capture_output=True, text=True,
                          preexec_fn=preexec)
    if done.returncode != 0:
        sys.exit(f"{library} with {threads} thread(s) failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---- swarmnet ------------------------------------------------------------------

def measure_swarmnet_bench(build):
    """Mnets/s of the planned kernel on every worker, from the Google Benchmark binary."""
    entries = run_bench(build, "^device_planned/.*/all_workers")
    return {name.split("/")[1].split("_")[0]: entry["Mnets/s"] for name, entry in entries.items()}


def write_shape_files(folder, shape, moves=1):
    """The network, samples and swarm files of a shape, for the timings mode
    and for a training of `moves` moves."""
    name, layers, samples, networks = shape
    import random
    generator = random.Random(1)
    paths = [os.path.join(folder, f"{name}.{kind}") for kind in ("nnet", "samples", "pso")]
    with open(paths[0], "w") as f:
        f.write(" ".join(map(str, layers)) + "\n")
    with open(paths[1], "w") as f:
        f.write(f"{layers[0]} {layers[-1]}\n")
        f.write("-1 1\n" * layers[0] + "0 1\n" * layers[-1])
        for _ in range(samples):
            f.write(" ".join(str(generator.randrange(1000) / 1000) for _ in range(layers[0] + layers[-1])) + "\n")
    with open(paths[2], "w") as f:
        f.write(f"Population size: {networks}\nIterations: {moves}\nSeed: 7\n")
    return paths


def measure_swarmnet_training(build, folder, shape):
    """Mnets/s of a seeded training as a user runs it: moves x networks x
    samples simulations over the time "NN training took" reports."""
    name, _, samples, networks = shape
    moves = TRAINING_MOVES[name]
    paths = write_shape_files(folder, shape, moves)
    done = subprocess.run([os.path.join(build, "swarmnet"), "train"] + paths + [os.path.join(folder, "trained.nn")],
                          cwd=folder, capture_output=True, text=True)
    took = re.search(r"^NN training took ([\d.]+) ms$", done.stdout, re.M)
    if done.returncode != 0 or not took:
        sys.exit(f"the training of shape {name} failed ({done.returncode}): {done.stderr.strip()}")
    return moves * networks * samples / float(took.group(1)) / 1000


def measure_swarmnet_timings(build, folder, shape):
    """Mnets/s of the planned kernel as the timings mode's summary line shows it;
    the run is stopped once the simulation summary is printed."""
    paths = write_shape_files(folder, shape)
    process = subprocess.Popen([os.path.join(build, "swarmnet"), "timings"] + paths, cwd=folder,
                               stdout=subprocess.PIPE, text=True)
    rate = None
    for line in process.stdout:
        match = re.match(r"GPU time\(shared\) = [\d.]+ ms  \(([\d.]+) Mnets/s\)", line)
        if match:
            rate = float(match.group(1))
        if line.startswith("GPU speedup"):
            break
    process.kill()
    process.wait()
    if rate is None:
        sys.exit(f"the timings mode printed no simulation summary for shape {shape[0]}")
    return rate


def run_bench(build, pattern):
    """Every benchmark matching `pattern`: name -> its counters."""
    binary = os.path.join(build, "bench", "swarmnet_bench")
    done = subprocess.run([binary, f"--benchmark_filter={pattern}", "--benchmark_format=json",
                           "--benchmark_min_time=0.3"], capture_output=True, text=True, check=True)
    return {entry["name"]: entry for entry in json.loads(done.stdout)["benchmarks"]}


def machine_line(build):
    """The processor, its core count and the lanes the software device chose,
    from the benchmark binary's context (of its quickest benchmark), so that every table names its machine."""
    binary = os.path.join(build, "bench", "swarmnet_bench")
    done = subprocess.run([binary, "--benchmark_filter=^plain_loop/A_", "--benchmark_format=json",
                           "--benchmark_min_time=0.01"], capture_output=True, text=True, check=True)
    context = json.loads(done.stdout)["context"]
    return (f"machine: {context.get('processor', 'unknown')}, {cores()} cores, lanes "
            f"{context.get('lanes', '?')} ({context.get('vector_bits', '?')}-bit)")


def scaling(build, rounds):
    """Rounds of quiet and busy runs, interleaved; prints the medians."""
    spinners_count = max(1, cores() // 2)
    print(machine_line(build), flush=True)
    samples = {}
    for round_number in range(1, rounds + 1):
        for busy in (False, True):
            print(f"round {round_number} of {rounds}{', busy' if busy else ''}", file=sys.stderr, flush=True)
            spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                        for _ in range(spinners_count if busy else 0)]
            try:
                pattern = "^device_planned/" if busy else "^(device_planned/|training_pass/)"
                for name, entry in run_bench(build, pattern).items():
                    key = name.replace("/real_time", "").replace("/manual_time", "") + (" busy" if busy else "")
                    samples.setdefault(key, []).append(entry["Mnets/s"])
            finally:
                for spinner in spinners:
                    spinner.kill()
                    spinner.wait()
    med = {key: statistics.median(values) for key, values in samples.items()}
    half = max(1, cores() // 2)
    print(f"\nMnets/s, medians of {rounds} interleaved rounds; busy: beside {spinners_count} spinning "
          "processes; a training pass is the device's move, simulation and error sums and the bests' copies")
    print(f"| shape | 1 worker | {half} workers | {cores()} workers | {half} busy | {cores()} busy "
          f"| training pass | pass / simulation |")
    print("|---|---|---|---|---|---|---|---|")
    for shape in SHAPES:
        name = f"{shape[0]}_{'-'.join(map(str, shape[1]))}"
        cell = lambda key: med.get(key)
        row = [cell(f"device_planned/{name}/1_worker"), cell(f"device_planned/{name}/half_workers"),
               cell(f"device_planned/{name}/all_workers"), cell(f"device_planned/{name}/half_workers busy"),
               cell(f"device_planned/{name}/all_workers busy"), cell(f"training_pass/{name}")]
        ratio = row[5] / row[2] if row[5] and row[2] else None
        text = [f"{v:.3g}" if v is not None else "" for v in row] + [f"{ratio:.2f}" if ratio else ""]
        print(f"| {shape_label(shape)} | " + " | ".join(text) + " |")


# ---- the run ---------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="swarmnet build folder holding swarmnet and bench/swarmnet_bench")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--venv", default=os.path.join(ROOT, "build-peers", "venv"))
    parser.add_argument("--json", help="also write every measurement to this file")
    parser.add_argument("--scaling", action="store_true",
                        help="measure swarmnet on 1, half and all workers, quiet and beside a busy neighbour")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, default=1, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        run_worker(args.worker, args.threads)
        return
    if args.scaling:
        scaling(os.path.abspath(args.build), args.rounds)
        return
    ensure_venv(os.path.abspath(args.venv))
    build = os.path.abspath(args.build)

    all_cores = cores()
    print(machine_line(build), flush=True)
    peers = [(library, threads) for library in ("numpy", "torch", "jax") for threads in (1, all_cores)]
    samples = {}  # (column, shape) -> measurements over the rounds
    peaks = {1: [], all_cores: []}
    blas = None
    loads = []  # the load average (1 minute) at each round's start
    with tempfile.TemporaryDirectory(prefix="swarmnet-peers-") as folder:
        for round_number in range(1, args.rounds + 1):
            load = os.getloadavg()[0]
            loads.append(load)
            print(f"round {round_number} of {args.rounds} (load average {load:.1f})", file=sys.stderr, flush=True)
            for name, rate in measure_swarmnet_bench(build).items():
                samples.setdefault(("swarmnet bench", name), []).append(rate)
            for shape in SHAPES:
                samples.setdefault(("swarmnet timings", shape[0]), []).append(
                    measure_swarmnet_timings(build, folder, shape))
                samples.setdefault(("swarmnet training", shape[0]), []).append(
                    measure_swarmnet_training(build, folder, shape))
            for library, threads in peers:
                measured = measure_peer(library, threads)
                for name, fused, rate in measured["results"]:
                    column = f"{library}{' fused' if fused else ''} {threads}"
                    samples.setdefault((column, name), []).append(rate)
                if "peak_gflops" in measured:
                    peaks[threads].append(measured["peak_gflops"])
                    blas = measured["blas"]

    medians = {key: statistics.median(values) for key, values in samples.items()}
    columns = list(dict.fromkeys(column for column, _ in samples))
    peer_columns = [c for c in columns if not c.startswith("swarmnet")]
    print(f"\nMnets/s, medians of {args.rounds} interleaved rounds; '1' is one thread on one core, "
          f"'{all_cores}' every core; 'fused' computes the first layer of all networks as one product")
    print("| shape | " + " | ".join(columns) + " |")
    print("|---" * (len(columns) + 1) + "|")
    for shape in SHAPES:
        cells = [f"{medians[(c, shape[0])]:.3g}" for c in columns]
        print(f"| {shape_label(shape)} | " + " | ".join(cells) + " |")

    peak1, peak_all = statistics.median(peaks[1]), statistics.median(peaks[all_cores])
    print(f"\nfloat32 matrix-multiply peak (NumPy, 4096 x 4096, {blas}): {peak1:.1f} GFLOP/s on one core, "
          f"{peak_all:.0f} on {all_cores}")
    print(f"\nload average (1 minute) at the rounds' starts: {', '.join(f'{v:.1f}' for v in loads)}; "
          f"at the end: {os.getloadavg()[0]:.1f}")
    print("\n| shape | swarmnet bench | swarmnet timings | swarmnet training | best peer | bench / peer "
          "| timings / peer | training / peer | GFLOP/s (bench) | share of peak (bench, timings) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    report = {"rounds": args.rounds, "cores": all_cores, "peak_gflops": {"1": peak1, str(all_cores): peak_all},
              "blas": blas, "medians": {f"{c}|{s}": v for (c, s), v in medians.items()}, "samples": {}}
    for shape in SHAPES:
        name = shape[0]
        bench = medians[("swarmnet bench", name)]
        timings = medians[("swarmnet timings", name)]
        training = medians[("swarmnet training", name)]
        best = max(peer_columns, key=lambda c: medians[(c, name)])
        flops = 2 * num_weights(shape[1]) * 1e6 / 1e9
        peer = medians[(best, name)]
        print(f"| {shape_label(shape)} | {bench:.3g} | {timings:.3g} | {training:.3g} | {peer:.3g} ({best}) "
              f"| {bench / peer:.2f}x | {timings / peer:.2f}x | {training / peer:.2f}x "
              f"| {bench * flops:.0f} | {bench * flops / peak_all:.0%}, {timings * flops / peak_all:.0%} |")
    if args.json:
        report["samples"] = {f"{c}|{s}": v for (c, s), v in samples.items()}
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
