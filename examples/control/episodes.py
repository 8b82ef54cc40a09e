"""What the control examples share: P networks driving P of gymnasium's
vectorised environments at once (one Swarm.forward per step), a swarm trained
on the episodes' returns until its best network does well on validation
episodes, and the evaluation of that network on episodes that neither the
training nor the validation runs. bench/control.py runs the same episodes for
its peers."""

import dataclasses
import time

import gymnasium as gym
import numpy as np

import swarmnet

# The seeds of the episodes, apart so that no episode is run twice for
# different ends: training episodes start from seeds below EVALUATION_SEED
# (new ones every move), the evaluation's 20 from EVALUATION_SEED on and the
# validation's 20 from VALIDATION_SEED on, the same for every training so that
# results compare. (A vectorised environment reset with seed s seeds its
# environments from s on, or, for CartPole's, one generator with s.)
EVALUATION_SEED = 2**30
VALIDATION_SEED = 2**30 + 2**20
CHECK_EPISODES = 20


@dataclasses.dataclass
class Task:
    env_id: str
    layers: list            # the network's layer sizes: observations in, one output per action
    input_ranges: list      # the range each observation is scaled from to [-1, 1] for the network
    swarm: dict             # the settings of swarmnet.Swarm
    episodes: int           # training episodes per network and move; the fitness is their mean return
    goal: float             # the training stops once the best network's mean validation return reaches this
    threshold: float        # the mean evaluation return that counts as solved
    max_moves: int


def make_envs(env_id, count):
    """`count` environments stepped together: gymnasium's own vectorised
    implementation where it has one (CartPole), else one after another."""
    return gym.make_vec(env_id, num_envs=count)


def run_episodes(envs, act, seed):
    """One episode in each of the vectorised environments, from
    envs.reset(seed=seed), with act(observations) -> actions at every step
    until every episode has ended; returns each episode's return. An
    environment whose episode has ended is reset by the next step, which its
    episode's return leaves out."""
    observations, _ = envs.reset(seed=seed)
    returns = np.zeros(envs.num_envs)
    running = np.ones(envs.num_envs, dtype=bool)
    while running.any():
        observations, rewards, terminated, truncated, _ = envs.step(act(observations))
        returns += np.where(running, rewards, 0.0)
        running &= ~(terminated | truncated)
    return returns


def greedy(outputs):
    """The action of each row of outputs: the largest output's index."""
    return np.argmax(outputs, axis=1)


def evaluate(env_id, act):
    """The returns of act(observations) -> actions on the evaluation's 20
    episodes, which neither a training nor a validation runs."""
    return run_episodes(make_envs(env_id, CHECK_EPISODES), act, EVALUATION_SEED)


def policy(network):
    """The actions a network (a fitted estimator) takes for rows of observations."""
    return lambda observations: greedy(network.predict(observations))


class BestCheck:
    """Runs a method's best network on 20 fixed episodes (from `seed`) each
    time its fitness has improved: reached(...) is true once their mean return
    is at least `target`. Keeps the time it takes apart, so that a training's
    time can leave it out."""

    def __init__(self, env_id, seed, target):
        self.envs = make_envs(env_id, CHECK_EPISODES)
        self.seed = seed
        self.target = target
        self.best_fitness = None
        self.returns = None
        self.count = 0
        self.seconds = 0.0

    def reached(self, best_fitness, best_policy):
        """best_policy() gives the best network's policy; it is asked for only
        when the best fitness has improved since the last check."""
        if self.best_fitness is None or best_fitness > self.best_fitness:
            begin = time.perf_counter()
            self.best_fitness = best_fitness
            self.returns = run_episodes(self.envs, best_policy(), self.seed)
            self.count += 1
            self.seconds += time.perf_counter() - begin
        return self.returns.mean() >= self.target


def fitness_of_move(task, envs, seeds, act):
    """Each network's mean return over task.episodes episodes from new
    training seeds, network p in environment p."""
    returns = np.zeros(envs.num_envs)
    for _ in range(task.episodes):
        returns += run_episodes(envs, act, int(seeds.integers(EVALUATION_SEED - envs.num_envs)))
    return returns / task.episodes


def train(task, seed, stop=None, on_move=None):
    """Trains a swarm on `task` from `seed`: each move tells it every
    network's fitness (fitness_of_move, one Swarm.forward per step for all
    networks). After every move, on_move(swarm) if given, then stop(swarm):
    by default, whether the best network's mean return on the validation
    episodes has reached task.goal. Stops there or after task.max_moves moves;
    returns the swarm."""
    swarm = swarmnet.Swarm(task.layers, random_state=seed, maximize=True, input_ranges=task.input_ranges,
                           **task.swarm)
    if stop is None:
        validation = BestCheck(task.env_id, VALIDATION_SEED, task.goal)
        stop = lambda s: validation.reached(s.best_fitness_, lambda: policy(s.best_network()))
    envs = make_envs(task.env_id, task.swarm["n_networks"])
    seeds = np.random.default_rng(seed)
    act = lambda observations: greedy(swarm.forward(observations))
    while swarm.n_moves_ < task.max_moves:
        swarm.tell(fitness_of_move(task, envs, seeds, act))
        if on_move is not None:
            on_move(swarm)
        if stop(swarm):
            break
    return swarm


def main(task, seed, output):
    """The examples' run: trains on `task` from `seed`, printing its progress
    after every move, evaluates the best network on the evaluation's
    episodes, prints the result and saves the network to `output`; returns
    the evaluation's returns."""
    print(f"{task.env_id}: {task.swarm['n_networks']} networks of {'-'.join(map(str, task.layers))}, "
          f"{task.episodes} episode{'' if task.episodes == 1 else 's'} each per move, seed {seed}; training until "
          f"the best network's mean return on {CHECK_EPISODES} validation episodes reaches {task.goal:g}")
    begin = time.perf_counter()
    validation = BestCheck(task.env_id, VALIDATION_SEED, task.goal)

    def report(swarm):
        checked = validation.reached(swarm.best_fitness_, lambda: policy(swarm.best_network()))
        print(f"move {swarm.n_moves_:3d}: best mean return {swarm.best_fitness_:6.1f} on its training episodes, "
              f"{validation.returns.mean():6.1f} on the validation's  ({time.perf_counter() - begin:.1f} s)",
              flush=True)
        return checked

    swarm = train(task, seed, stop=report)
    seconds = time.perf_counter() - begin
    network = swarm.best_network()
    returns = evaluate(task.env_id, policy(network))
    solved = returns.mean() >= task.threshold
    print(f"trained in {seconds:.1f} s, {swarm.n_moves_} moves")
    print(f"evaluation on {len(returns)} unseen episodes: mean return {returns.mean():.1f} "
          f"(from {returns.min():.0f} to {returns.max():.0f}); "
          f"{'solved' if solved else 'not solved'} (threshold {task.threshold:g})")
    network.save(output)
    print(f"saved the network to {output}: `swarmnet {output}` answers an observation with one output per "
          f"action, the largest the action taken")
    return returns
