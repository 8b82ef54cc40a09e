"""The network's sigmoid as the library computes it (src/device/sigmoid.h), for
the exports that must reproduce it outside the library: 1 / (1 + e^-x) with
swarmnet's own exponential, not the C library's, so that an exported network
answers bit for bit as the query mode does.

The exponential, in float32 arithmetic, every operation rounded on its own:
x is clamped to [-88, 88] (a NaN stays NaN); n = (x * LOG2E + ROUNDING_MAGIC)
- ROUNDING_MAGIC rounds x / ln 2 to a whole number; r = (x - n * LN2_HIGH) - n *
LN2_LOW; with r2 = r * r and r4 = r2 * r2, p = ((P5 + P4 r) + (P3 + P2 r) r2) +
(P1 + P0 r) r4 and y = (p r2 + r) + 1; the result is y * 2^n, where 2^n is made
from its bits: exponent field n + 127, so that n = -127 gives 0, not 2^-127.
"""

import numpy as np

# The constants as the exact float32 values the C source's literals compile to.
HIGH = float.fromhex("0x1.6p+6")  # 88
LOW = -HIGH
LOG2E = float.fromhex("0x1.715476p+0")
ROUNDING_MAGIC = float.fromhex("0x1.8p+23")  # 1.5 * 2^23: adding it rounds to a whole number
LN2_HIGH = float.fromhex("0x1.63p-1")  # ln 2 split in two for an exact reduction
LN2_LOW = float.fromhex("-0x1.bd0106p-13")
P0 = float.fromhex("0x1.a0d2cep-13")
P1 = float.fromhex("0x1.6e879cp-10")
P2 = float.fromhex("0x1.11121p-7")
P3 = float.fromhex("0x1.555382p-5")
P4 = float.fromhex("0x1.555554p-3")
P5 = float.fromhex("0x1p-1")

# n runs from -127 (x = -88) to 127 (x = 88).
LEAST_POWER = -127
MOST_POWER = 127


def powers_of_two():
    """2^n for n from LEAST_POWER to MOST_POWER as float32, the value the
    exponent field n + 127 gives: 0 for n = -127."""
    table = np.ldexp(np.float32(1), np.arange(LEAST_POWER, MOST_POWER + 1)).astype(np.float32)
    table[0] = 0.0
    return table
