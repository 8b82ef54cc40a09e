#!/usr/bin/env python3
"""Balances gymnasium's CartPole-v1 with a 4-16-2 network trained by a swarm:
128 networks drive 128 carts at once, one Swarm.forward per step, and each
network's fitness is its mean return over 4 episodes. The training stops once
the best network's mean return on 20 validation episodes reaches 490; that
network is then evaluated on 20 further episodes (solved: a mean return of 475
or more) and saved as a network file.

    python examples/control/cartpole.py [--seed 1] [--output cartpole.nn]

Needs swarmnet with its control extra: pip install '.[control]'.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import episodes  # noqa: E402  (beside this script)

TASK = episodes.Task(
    env_id="CartPole-v1",
    layers=[4, 16, 2],
    # cart position, cart speed, pole angle, pole angular speed: the position
    # and the angle where an episode ends, typical speeds
    input_ranges=[(-2.4, 2.4), (-3.0, 3.0), (-0.21, 0.21), (-3.0, 3.0)],
    # The vectorised environment steps 128 carts in about the time it steps
    # 64, so many networks on few episodes cost less than few on many. A
    # return cannot pass 500, so the first network that balances every one of
    # its training episodes to the end stays the swarm's best for good: 4
    # episodes make sure that such a network balances almost any start.
    swarm=dict(n_networks=128, max_speed=1.0, neighbours=0),
    episodes=4,
    goal=490.0,
    threshold=475.0,
    max_moves=100,
)

if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=int, default=1, help="the swarm's and the training episodes' seed")
    parser.add_argument("--output", default="cartpole.nn", help="the network file to write")
    args = parser.parse_args()
    episodes.main(TASK, args.seed, args.output)
