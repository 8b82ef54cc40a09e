"""A trained network as one self-contained C99 header, for programs and
microcontrollers without swarmnet: its weights as `static const float` arrays
and `<name>_predict`, which computes what the query mode answers, operation by
operation as the library does (input scaling, each neuron's sum bias first and
then input after input, swarmnet's own sigmoid from _activation.py, the output
mapping), so that its outputs are the library's bit for bit.

Every float is written as a C99 hexadecimal constant: the exact value, where a
decimal one is only as exact as the compiler's conversion.
"""

import os
import re

import numpy as np

from . import _activation, _core

# C99's and C11's keywords, which are not names.
_C_KEYWORDS = frozenset("""
    auto break case char const continue default do double else enum extern float for goto if inline int long
    register restrict return short signed sizeof static struct switch typedef union unsigned void volatile while
    _Alignas _Alignof _Atomic _Bool _Complex _Generic _Imaginary _Noreturn _Static_assert _Thread_local
""".split())
_VALUES_PER_LINE = 5


def check_c_name(name):
    """`name` when it is a C identifier the header may define names from:
    letters, digits and underscores, not starting with a digit, not a keyword
    and not one reserved to the compiler (starting with __ or _ and a capital).
    It is pasted into the source, so anything else is refused."""
    if (not isinstance(name, str) or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name) or name in _C_KEYWORDS
            or re.match(r"_[A-Z_]", name)):
        raise ValueError(f"name must be a C identifier (ASCII letters, digits and underscores, not starting with a "
                         f"digit, not a C keyword, not starting with __ or _ and a capital letter), got {name!r}")
    return name


def _hex(value):
    """The C99 hexadecimal constant of a float32 value, exact."""
    text = float(np.float32(value)).hex()  # '-0x1.9999a00000000p-4'
    sign, rest = ("-", text[1:]) if text.startswith("-") else ("", text)
    mantissa, exponent = rest.split("p")
    mantissa = mantissa.rstrip("0").rstrip(".")
    return f"{sign}{mantissa}p{exponent}f"


def _rows(values, indent):
    """Comma-separated constants, a few per line."""
    texts = [_hex(v) for v in values]
    lines = [", ".join(texts[i:i + _VALUES_PER_LINE]) for i in range(0, len(texts), _VALUES_PER_LINE)]
    return (",\n" + indent).join(lines)


def _network(source):
    """(layers, weights, in_ranges, out_ranges) of a fitted estimator or a network file."""
    if isinstance(source, (str, os.PathLike)):
        layers, weights, in_ranges, out_ranges = _core.load_network(os.fspath(source))
        return list(layers), np.asarray(weights), np.asarray(in_ranges), np.asarray(out_ranges)
    if not hasattr(source, "_layers"):
        raise TypeError(f"source must be a fitted SwarmNetRegressor or SwarmNetClassifier or a network file's path, "
                        f"got {type(source).__name__}")
    from sklearn.utils.validation import check_is_fitted

    check_is_fitted(source)
    return source._layers(), source._network_weights(), source.input_ranges_, source.output_ranges_


def _exp_and_sigmoid(name):
    a = _activation
    return f"""
/* e^x as the library computes it: 2^n * e^r with n = round(x / ln 2), each
   operation on a line of its own so that none is fused with another. */
static float {name}_exp(float x)
{{
    float t, n, r, r2, r4, e0, e1, e2, p, q, y, base, scale;
    int k, m;
    x = {_hex(a.HIGH)} < x ? {_hex(a.HIGH)} : x;
    x = {_hex(a.LOW)} > x ? {_hex(a.LOW)} : x;
    if (!(x >= {_hex(a.LOW)} && x <= {_hex(a.HIGH)})) return x; /* NaN, which stays NaN */
    t = x * {_hex(a.LOG2E)};
    t = t + {_hex(a.ROUNDING_MAGIC)}; /* 1.5 * 2^23: rounds to a whole number */
    n = t - {_hex(a.ROUNDING_MAGIC)};
    q = n * {_hex(a.LN2_HIGH)};
    r = x - q;
    q = n * {_hex(a.LN2_LOW)};
    r = r - q;
    r2 = r * r;
    r4 = r2 * r2;
    e0 = {_hex(a.P4)} * r;
    e0 = {_hex(a.P5)} + e0;
    e1 = {_hex(a.P2)} * r;
    e1 = {_hex(a.P3)} + e1;
    e2 = {_hex(a.P0)} * r;
    e2 = {_hex(a.P1)} + e2;
    q = e1 * r2;
    p = e0 + q;
    q = e2 * r4;
    p = p + q;
    y = p * r2;
    y = y + r;
    y = y + 1.0f;
    /* 2^n exactly, for n from -127 to 127; -127 is 0, as the library's
       exponent bits give it. */
    k = (int)n;
    if (k == {a.LEAST_POWER}) return y * 0.0f;
    scale = 1.0f;
    base = k < 0 ? 0.5f : 2.0f;
    for (m = k < 0 ? -k : k; m > 0;) {{
        if (m & 1) scale = scale * base;
        m = m / 2;
        if (m > 0) base = base * base;
    }}
    return y * scale;
}}

static float {name}_sigmoid(float x)
{{
    const float e = {name}_exp(-x);
    const float d = 1.0f + e;
    return 1.0f / d;
}}
"""


def _layer_blocks(layers, weights):
    """(layer number, fan_in, fan_out, weights (fan_out, fan_in + 1)) of each
    layer: per neuron its bias, then one weight per input."""
    start = 0
    for layer, (fan_in, fan_out) in enumerate(zip(layers, layers[1:]), start=1):
        yield layer, fan_in, fan_out, weights[start:start + (fan_in + 1) * fan_out].reshape(fan_out, fan_in + 1)
        start += (fan_in + 1) * fan_out


def _pairs(ranges):
    return ",\n".join(f"    {{ {_hex(lo)}, {_hex(hi)} }}" for lo, hi in ranges)


def _constants(name, layers, weights, in_ranges, out_ranges):
    shape = "-".join(str(n) for n in layers)
    text = f"""/* {name}: a swarmnet network {shape} ({weights.size} weights) as C99.

   {name}_predict(in, out) takes the {layers[0]} raw inputs and writes the {layers[-1]} outputs
   that swarmnet's query mode answers for this network, bit for bit where float
   is IEEE single precision, rounded operation by operation: compile without
   -ffast-math, and where the compiler would fuse a multiply and an add
   (GCC in a GNU mode, its default, on a processor with fused multiply-add)
   with -ffp-contract=off. No allocation, no library. The weights and ranges
   are hexadecimal float constants, the exact values. */
#ifndef SWARMNET_EXPORT_{name}
#define SWARMNET_EXPORT_{name}

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

enum {{ {name}_inputs = {layers[0]}, {name}_outputs = {layers[-1]} }};

/* Each input's (lower, upper) range, scaled from it to [-1, 1]. */
static const float {name}_input_ranges[{layers[0]}][2] = {{
{_pairs(in_ranges)}
}};

/* Each output's (lower, upper) range, mapped to from the last layer. */
static const float {name}_output_ranges[{layers[-1]}][2] = {{
{_pairs(out_ranges)}
}};
"""
    for layer, fan_in, fan_out, block in _layer_blocks(layers, weights):
        rows = (f"    {{ /* neuron {i} */\n        {_rows(row, ' ' * 8)} }}" for i, row in enumerate(block))
        neurons = ",\n".join(rows)
        text += f"""
/* Layer {layer}: {fan_in} -> {fan_out}; per neuron its bias, then one weight per input. */
static const float {name}_layer{layer}[{fan_out}][{fan_in + 1}] = {{
{neurons}
}};
"""
    return text


def _predict(name, layers, weights):
    hidden = len(layers) > 2
    last = len(layers) - 1
    text = f"""
static void {name}_predict(const float *in, float *out)
{{
""" + "".join(f"    float values{l}[{size}];\n" for l, size in enumerate(layers)) + f"""    int i, j;
    for (j = 0; j < {layers[0]}; ++j) {{
        const float lo = {name}_input_ranges[j][0];
        const float width = {name}_input_ranges[j][1] - lo;
        float x = in[j] - lo;
        x = x * 2.0f;
        x = x / width;
        values0[j] = x - 1.0f;
    }}
"""
    for layer, fan_in, fan_out, _ in _layer_blocks(layers, weights):
        # Hidden layers and the output layer are sigmoid; without hidden layers the output is linear.
        text += f"""    /* layer {layer}, {"sigmoid" if hidden else "linear: the network has no hidden layer"} */
    for (i = 0; i < {fan_out}; ++i) {{
        float sum = {name}_layer{layer}[i][0];
        for (j = 0; j < {fan_in}; ++j) {{
            const float term = values{layer - 1}[j] * {name}_layer{layer}[i][j + 1];
            sum = sum + term;
        }}
        values{layer}[i] = {f"{name}_sigmoid(sum)" if hidden else "sum"};
    }}
"""
    return text + f"""    for (i = 0; i < {layers[-1]}; ++i) {{
        const float lo = {name}_output_ranges[i][0];
        const float width = {name}_output_ranges[i][1] - lo;
        const float mapped = width * values{last}[i];
        out[i] = lo + mapped;
    }}
}}

#endif /* SWARMNET_EXPORT_{name} */
"""


def _header(name, layers, weights, in_ranges, out_ranges):
    in_ranges = np.asarray(in_ranges, dtype=np.float32).reshape(-1, 2)
    out_ranges = np.asarray(out_ranges, dtype=np.float32).reshape(-1, 2)
    weights = np.asarray(weights, dtype=np.float32)
    for what, values in (("weights", weights), ("input ranges", in_ranges), ("output ranges", out_ranges)):
        if not np.all(np.isfinite(values)):
            at = int(np.flatnonzero(~np.isfinite(values.ravel()))[0])
            raise ValueError(f"the network's {what} hold {values.ravel()[at]} at position {at}: a network with a "
                             f"value that is not finite answers NaN or infinity, and C has no constant for it")
    # The sigmoid only where a layer uses it: an unused static function is a warning.
    sigmoid = _exp_and_sigmoid(name) if len(layers) > 2 else ""
    return _constants(name, layers, weights, in_ranges, out_ranges) + sigmoid + _predict(name, layers, weights)


def export_c(source, path, name="swarmnet_net"):
    """Writes the network of `source` (a fitted SwarmNetRegressor or
    SwarmNetClassifier, or a network file's path) to `path` as one C99 header:
    the weights as `static const float` arrays and
    `static void <name>_predict(const float *in, float *out)`, which takes the
    I raw inputs and writes the O outputs the query mode answers (a
    classifier's outputs, in the order of classes_, before predict_proba
    normalises them), bit for bit. `name` must be a C identifier."""
    name = check_c_name(name)
    text = _header(name, *_network(source))
    with open(path, "w", encoding="ascii", newline="\n") as handle:
        handle.write(text)
