"""The recommended swarm settings by network size and task, and the ranges
inputs and targets are scaled from: the one copy of these rules, used by the
estimators (max_speed="auto", the ranges learned in fit) and by the tools'
`prepare` (the PSO file and the ranges it writes). Only the standard library,
so that the tools can load this file without the compiled module.
"""

# Swarm settings by network size and task, from the settings study
# (tools/study.py, table in docs/guide.md): the built-in speed limit of 2 throws the
# weights of networks of a few hundred weights and more far out, where the
# sigmoids saturate and the swarm stalls; a limit of 0.03 kept them in reach and
# did best from 228 to 1,210 weights. On networks of up to 51 weights the
# built-in limit did as well as any for classes (xor, iris), while a limit of
# 0.1 lowered the held-out error of a regression (diabetes). This table is the
# one rule: `prepare` writes it, docs/guide.md shows it (a test keeps the two
# equal), and the estimators take their max_speed="auto" from here.
# (fewest weights, task or None for any, Max speed or None for the built-in
# limit, moves), first match wins.
RECOMMENDED = [
    (200, None, 0.03, 3000),
    (0, "regression", 0.1, 300),
    (0, "classification", None, 300),
]
POPULATION = 128


def network_weights(layers):
    return sum((a + 1) * b for a, b in zip(layers, layers[1:]))


def recommended_settings(layers, regression):
    """The recommended PSO settings for a network of `layers` trained on numeric
    targets (`regression`) or on one-hot classes: a dict of PSO file keys."""
    task = "regression" if regression else "classification"
    weights = network_weights(layers)
    _, _, speed, moves = next(row for row in RECOMMENDED if weights >= row[0] and row[1] in (None, task))
    settings = {"Population size": POPULATION, "Iterations": moves}
    if speed is not None:
        settings["Max speed"] = speed
    return settings


def recommended_table():
    """The rule as the Markdown table of docs/guide.md."""
    lines = ["| weights | task | `Max speed` | `Iterations` | `Population size` |", "|---|---|---|---|---|"]
    for index, (fewest, task, speed, moves) in enumerate(RECOMMENDED):
        larger = [row[0] for row in RECOMMENDED[:index] if row[0] > fewest]
        weights = (f"{fewest} or more" if not larger else f"{fewest} to {min(larger) - 1}") if fewest \
            else f"below {min(larger)}" if larger else "any"
        kind = {None: "any", "regression": "regression (numeric targets)",
                "classification": "classification (one-hot classes)"}[task]
        limit = "2 (built in)" if speed is None else f"{speed:g}"
        lines.append(f"| {weights} | {kind} | {limit} | {moves} | {POPULATION} |")
    return "\n".join(lines) + "\n"


def widened_range(low, high, margin):
    """The range of values from `low` to `high`, widened by `margin` times its
    width on both sides."""
    pad = (high - low) * margin
    return low - pad, high + pad
