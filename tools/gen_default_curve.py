#!/usr/bin/env python3
"""Writes core/default_curve.cpp: the built-in default ceiling curve.

Run from anywhere (Python 3, standard library only):

    python3 tools/gen_default_curve.py            # rewrite core/default_curve.cpp
    python3 tools/gen_default_curve.py --check    # exit 1 if the file is stale
    python3 tools/gen_default_curve.py -o FILE    # write somewhere else

The output is a pure function of the numbers in this file: same input, same
bytes, on any machine (every value goes through Python's correctly rounded
float formatting, or through exact rational arithmetic for the ramp).

What the curve is made of, bin by bin (1024 entries, linear gain factors):

  0..42     the low-band ceilings, copied as listed (bin 2 is the largest,
            120.095734; by bin 42 the curve has come down to 1.080882).
  43..852   a monotone piecewise cubic Hermite interpolant (Fritsch-Carlson
            slopes, as in the usual PCHIP) through the knots in KNOTS. Between
            two knots it never leaves the interval the two knots span, so no
            overshoot can push a bin outside its stretch's range: the values
            at the knots alone decide the extremes. Knot 42 ties the curve to
            the low band. The knots are the sample rows (50, 100, ..., 850),
            bin 104 (0.979716, the lowest point of the curve, where it dips
            just under 1) and bin 853, plus the few knots the ranges of the
            100-bin stretches call for (see EXTRA_KNOTS).
  853..1023 a straight ramp from 0.979885 to exactly 1.0 in 170 equal steps
            of 0.020115 / 170 (about 0.000118), each entry rounded half-up to
            six decimals from the exact rational value.

Every entry is written with at most six decimals, the precision the curve is
stored in. Before writing, the script asserts that every stated value is met
exactly and that every 100-bin stretch lies inside its stated range; a knot
change that breaks either fails here, not in the field.
"""

import argparse
import pathlib
import sys
from fractions import Fraction

TABLE_SIZE = 1024

# Bins 0..42, as listed.
LOW_BAND = [
    10.705684, 23.728809, 120.095734, 68.511253, 41.49588, 26.427265, 18.893595, 13.613051,
    10.588438, 8.902257, 7.25103, 5.806145, 4.981083, 4.322883, 3.743697, 3.352237,
    3.01672, 2.626661, 2.385539, 2.1594, 1.990834, 1.936956, 1.827172, 1.653579,
    1.570816, 1.549603, 1.435091, 1.35718, 1.32102, 1.299138, 1.332046, 1.248068,
    1.204792, 1.190701, 1.160387, 1.155652, 1.130346, 1.12523, 1.114053, 1.085984,
    1.113856, 1.089037, 1.080882,
]

# Values the curve must hold exactly: the sample rows, bin 104 and bin 853.
STATED = {
    50: 1.028978, 100: 1.010806, 104: 0.979716, 150: 1.034336, 200: 1.087549,
    250: 1.23789, 300: 1.444249, 350: 1.666239, 400: 2.133883, 450: 2.13264,
    500: 1.843803, 550: 1.458446, 600: 1.289941, 650: 1.18751, 700: 1.130494,
    750: 1.094818, 800: 1.068431, 850: 0.991737, 853: 0.979885,
}

# Knots beyond the stated values, each for a reason:
#  143  the stretch 143..242 bottoms out at 1.024665; the rise from bin 104
#       passes within 0.0006 of it at bin 143 anyway, so the stretch's minimum
#       is pinned there at no cost to the shape.
#  342  bin 350 (1.666239) is the minimum of 343..442, so bins 343..349 may
#       not dip below it although the curve climbs from 1.444249 at bin 300.
#       The curve rises to the top of its own stretch (1.686708, the largest
#       value 243..342 allows) at 342, eases down to 1.666239 at 350 and only
#       then climbs on to 2.133883 at 400.
#  425  the crest of the curve, 2.298388, half-way between bins 400 and 450
#       (which hold nearly equal values), so the crest is symmetric and bin 443
#       stays well under the 2.243787 that 443..542 allows.
#  542  the stretch 443..542 bottoms out at 1.503274; the fall from bin 500
#       passes within 0.001 of it at bin 542, so its minimum is pinned there.
EXTRA_KNOTS = {143: 1.024665, 342: 1.686708, 425: 2.298388, 542: 1.503274}

KNOTS = dict(STATED)
KNOTS.update(EXTRA_KNOTS)
KNOTS[42] = LOW_BAND[42]

# Stated range of each 100-bin stretch (inclusive bounds), and the range of
# the curve's near-1 part up to bin 200.
STRETCH_RANGES = [
    (43, 142, 0.979716, 1.104907),
    (143, 242, 1.024665, 1.232178),
    (243, 342, 1.196121, 1.686708),
    (343, 442, 1.666239, 2.298388),
    (443, 542, 1.503274, 2.243787),
    (543, 642, 1.173261, 1.563634),
    (643, 742, 1.054265, 1.249961),
    (743, 842, 0.984102, 1.109227),
    (43, 200, 0.979716, 1.139317),
]

RAMP_FIRST, RAMP_LAST = 853, 1023
RAMP_START, RAMP_END = Fraction("0.979885"), Fraction(1)


def pchip_slopes(xs, ys):
    """Knot slopes of the monotone cubic Hermite interpolant (Fritsch-Carlson).

    An interior knot that is a local extremum, or sits on a flat secant, gets
    slope 0; otherwise the weighted harmonic mean of its two secants, which
    keeps each piece inside its knots' interval. The two end knots use the
    one-sided three-point estimate, limited the same way.
    """
    n = len(xs)
    h = [xs[i + 1] - xs[i] for i in range(n - 1)]
    d = [(ys[i + 1] - ys[i]) / h[i] for i in range(n - 1)]
    m = [0.0] * n
    for i in range(1, n - 1):
        if d[i - 1] * d[i] <= 0.0:
            m[i] = 0.0
        else:
            w1 = 2 * h[i] + h[i - 1]
            w2 = h[i] + 2 * h[i - 1]
            m[i] = (w1 + w2) / (w1 / d[i - 1] + w2 / d[i])

    def end_slope(h0, h1, d0, d1):
        s = ((2 * h0 + h1) * d0 - h0 * d1) / (h0 + h1)
        if s * d0 <= 0.0:
            return 0.0
        if d0 * d1 <= 0.0 and abs(s) > 3 * abs(d0):
            return 3 * d0
        return s

    m[0] = end_slope(h[0], h[1], d[0], d[1])
    m[-1] = end_slope(h[-1], h[-2], d[-1], d[-2])
    return m


def hermite(x0, x1, y0, y1, m0, m1, x):
    hh = x1 - x0
    t = (x - x0) / hh
    t2 = t * t
    t3 = t2 * t
    return ((2 * t3 - 3 * t2 + 1) * y0 + (t3 - 2 * t2 + t) * hh * m0
            + (-2 * t3 + 3 * t2) * y1 + (t3 - t2) * hh * m1)


def six_decimals(value):
    """The shortest text of value rounded to six decimals ("1.5", "1.0")."""
    text = "%.6f" % value
    text = text.rstrip("0")
    if text.endswith("."):
        text += "0"
    return text


def ramp_text(k):
    """Entry k of the top ramp, rounded half-up to six decimals, exactly."""
    exact = RAMP_START + (k - RAMP_FIRST) * (RAMP_END - RAMP_START) / (RAMP_LAST - RAMP_FIRST)
    micro = exact * 1000000
    units = micro.numerator // micro.denominator
    if micro - units >= Fraction(1, 2):
        units += 1
    whole, frac = divmod(units, 1000000)
    text = ("%d.%06d" % (whole, frac)).rstrip("0")
    if text.endswith("."):
        text += "0"
    return text


def build_curve():
    """Returns the 1024 entries as the texts to be written."""
    texts = [None] * TABLE_SIZE
    for k, v in enumerate(LOW_BAND):
        texts[k] = six_decimals(v)

    xs = sorted(KNOTS)
    ys = [KNOTS[x] for x in xs]
    ms = pchip_slopes(xs, ys)
    piece = 0
    for k in range(43, RAMP_FIRST):
        while xs[piece + 1] < k:
            piece += 1
        if k == xs[piece + 1]:
            value = ys[piece + 1]
        else:
            value = hermite(xs[piece], xs[piece + 1], ys[piece], ys[piece + 1],
                            ms[piece], ms[piece + 1], float(k))
        texts[k] = six_decimals(value)

    for k in range(RAMP_FIRST, RAMP_LAST + 1):
        texts[k] = ramp_text(k)
    return texts


def verify(texts):
    values = [float(t) for t in texts]
    for k, v in enumerate(LOW_BAND):
        assert values[k] == v, "bin %d: %r != %r" % (k, values[k], v)
    for k, v in STATED.items():
        assert values[k] == v, "bin %d: %r != %r" % (k, values[k], v)
    for first, last, lo, hi in STRETCH_RANGES:
        stretch = values[first:last + 1]
        assert lo <= min(stretch) and max(stretch) <= hi, (
            "bins %d..%d span %r..%r, outside %r..%r"
            % (first, last, min(stretch), max(stretch), lo, hi))
    assert values[RAMP_FIRST] == 0.979885 and values[RAMP_LAST] == 1.0
    for k in range(RAMP_FIRST, RAMP_LAST):
        step = values[k + 1] - values[k]
        assert 0.000118 - 1e-9 <= step <= 0.000119 + 1e-9, "ramp step at bin %d: %r" % (k, step)
    crest = max(values[43:RAMP_FIRST + 1])
    assert crest == 2.298388 and 343 <= values.index(crest) <= 542


HEADER = """\
// Generated by tools/gen_default_curve.py; edit the generator, not this file.
//
// The built-in ceiling curve: bins 0..42 as listed for the low band, a
// monotone cubic interpolant through the sample rows for bins 43..852, and a
// straight ramp from 0.979885 to 1.0 for bins 853..1023. The table is
// constant and constant-initialised: every core starts its own ceiling table
// from it, and no order of static initialisation can see it empty.
#include "core/default_curve.h"

const double defaultCeilingCurve[1024] = {
"""

FOOTER = "};\n"

PER_LINE = 8


def render(texts):
    lines = [HEADER]
    for first in range(0, TABLE_SIZE, PER_LINE):
        row = ", ".join(texts[first:first + PER_LINE])
        lines.append("    /* %4d */ %s,\n" % (first, row))
    lines.append(FOOTER)
    return "".join(lines)


def main(argv):
    repo = pathlib.Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description="Write the default ceiling curve module.")
    parser.add_argument("-o", "--output", type=pathlib.Path,
                        default=repo / "core" / "default_curve.cpp")
    parser.add_argument("--check", action="store_true",
                        help="compare with the existing file instead of writing it")
    args = parser.parse_args(argv)

    texts = build_curve()
    verify(texts)
    source = render(texts)

    if args.check:
        try:
            current = args.output.read_text(encoding="utf-8")
        except OSError:
            current = None
        if current != source:
            print("%s is stale; run tools/gen_default_curve.py" % args.output, file=sys.stderr)
            return 1
        return 0
    args.output.write_text(source, encoding="utf-8", newline="\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
