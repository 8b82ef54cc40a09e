#!/usr/bin/env python3
"""Swings gymnasium's Acrobot-v1 up with a 6-32-3 network trained by a swarm:
32 networks drive 32 acrobots at once, one Swarm.forward per step, and each
network's fitness is its return on one episode (minus the steps it takes to
swing the tip above the bar, at most 500). The training stops once the best
network's mean return on 20 validation episodes reaches -90; that network is
then evaluated on 20 further episodes (solved: a mean return of -100 or more)
and saved as a network file.

    python examples/control/acrobot.py [--seed 1] [--output acrobot.nn]

Needs swarmnet with its control extra: pip install '.[control]'.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import episodes  # noqa: E402  (beside this script)

TASK = episodes.Task(
    env_id="Acrobot-v1",
    layers=[6, 32, 3],
    # cos and sin of the two joints' angles, then their angular speeds. The
    # speeds are scaled from a range far narrower than the environment's
    # limits (4 pi and 9 pi): an input of the size of the others lets a network
    # of small weights react to the speed's sign, which a swing-up needs; a
    # faster speed goes beyond [-1, 1], where the sigmoids saturate.
    input_ranges=[(-1.0, 1.0)] * 5 + [(-2.0, 2.0)],
    swarm=dict(n_networks=32, max_speed=1.0, neighbours=0),
    # gymnasium steps acrobots one after another, so every episode costs all
    # its steps: one episode a network and move reaches a swing-up that does
    # well on unseen starts in the fewest steps. A best that only its one
    # start favours fails the validation, which keeps the training going.
    episodes=1,
    goal=-90.0,
    threshold=-100.0,
    max_moves=60,
)

if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=int, default=1, help="the swarm's and the training episodes' seed")
    parser.add_argument("--output", default="acrobot.nn", help="the network file to write")
    args = parser.parse_args()
    episodes.main(TASK, args.seed, args.output)
