"""The control examples, run as a user runs them, reach their thresholds on
the evaluation's unseen episodes, and the network file each saves reaches them
too, run in plain single environments, one episode after another."""

import importlib
import os
import re
import subprocess
import sys

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium", reason="the control examples need gymnasium: pip install '.[control]'")

import swarmnet

EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "examples", "control"))
sys.path.insert(0, EXAMPLES)
import episodes  # noqa: E402


def plain_returns(env_id, network, seeds):
    """The returns of one episode per seed in a single environment, the
    network's largest output the action: no vectorised environment, so no
    reset between episodes to leave out."""
    env = gym.make(env_id)
    returns = []
    for seed in seeds:
        observation, _ = env.reset(seed=seed)
        total, ended = 0.0, False
        while not ended:
            action = int(np.argmax(network.predict(observation[None, :])[0]))
            observation, reward, terminated, truncated, _ = env.step(action)
            total += reward
            ended = terminated or truncated
        returns.append(total)
    return np.array(returns)


@pytest.mark.parametrize("example", ["cartpole", "acrobot"])
def test_example_reaches_its_threshold_on_unseen_episodes(example, tmp_path):
    task = importlib.import_module(example).TASK
    network_file = tmp_path / f"{example}.nn"
    run = subprocess.run([sys.executable, os.path.join(EXAMPLES, f"{example}.py"), "--seed", "1",
                          "--output", str(network_file)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    printed = re.search(r"evaluation on 20 unseen episodes: mean return (-?[\d.]+) .*; solved", run.stdout)
    assert printed, run.stdout
    assert float(printed.group(1)) >= task.threshold

    # Episodes of seeds no training ran (a vectorised environment reset with
    # seed s seeds its environments s, s + 1, ...; CartPole's draws all its
    # starts from s instead, so its episodes here are others, as unseen).
    seeds = range(episodes.EVALUATION_SEED, episodes.EVALUATION_SEED + episodes.CHECK_EPISODES)
    assert plain_returns(task.env_id, swarmnet.load(network_file), seeds).mean() >= task.threshold
