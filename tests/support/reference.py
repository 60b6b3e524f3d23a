"""A slow, deliberately plain pure-Python model of kestrel's normalisation pass.

Tests import it to check the compiled module against an independent reading
of the rules: token splitting, the decimal grammar and its value, the error
policy, the conversion formula and the exact tag messages, including the
positional number display used inside them.  Nothing here aims for speed;
every rule is written out the long way so that it can be read against the
module's documented behaviour.

This is a helper module, not a test file.
"""

from __future__ import annotations

import math
import re
import struct
from dataclasses import dataclass
from fractions import Fraction

# The 25 code points of the Unicode White_Space property, and nothing else.
WHITE_SPACE: frozenset[str] = frozenset(
    [chr(c) for c in range(0x09, 0x0E)]
    + ["\u0020", "\u0085", "\u00a0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)]
    + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]
)
assert len(WHITE_SPACE) == 25

# Characters that look like separators but are not White_Space.
NEAR_MISSES: tuple[str, ...] = (
    "\u001c", "\u001d", "\u001e", "\u001f", "\u180e", "\u200b", "\u2060", "\ufeff",
)

CANONICAL_NAN_BITS = 0x7FF8000000000000
NAN: float = struct.unpack("<d", struct.pack("<Q", CANONICAL_NAN_BITS))[0]
INF = math.inf
EXPONENT_FOLD_LIMIT = 65536


def bits(x: float) -> int:
    """The binary64 bit pattern of x."""
    return struct.unpack("<Q", struct.pack("<d", x))[0]


# ---------------------------------------------------------------------------
# Token reading
# ---------------------------------------------------------------------------

@dataclass(frozen=True)
class Null:
    """The trimmed text is empty, "none" or "nan" (ASCII case folded)."""


@dataclass(frozen=True)
class Unreadable:
    """The number text fails the grammar or reads as NaN."""


@dataclass(frozen=True)
class Reading:
    value: float
    tag: str | None


Outcome = Null | Unreadable | Reading


def ascii_lower(s: str) -> str:
    """Fold only "A".."Z"; every other character stays as it is."""
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in s)


_WS_CHARS = "".join(sorted(WHITE_SPACE))
_WS = re.compile("[" + re.escape(_WS_CHARS) + "]")
# A unit-starting character after the first: "%", an ASCII letter or any
# non-ASCII character, except an "e"/"E" followed by a digit, "+" or "-".
_UNIT_START = re.compile(r"[eE](?![0-9+\-])|[%A-DF-Za-df-z\u0080-\U0010ffff]")


def trim(s: str) -> str:
    return s.strip(_WS_CHARS)


def is_unit_start(c: str) -> bool:
    """"%", an ASCII letter, or any non-ASCII character (a UTF-8 byte >= 0x80)."""
    return c == "%" or ("A" <= c <= "Z") or ("a" <= c <= "z") or ord(c) >= 0x80


def glued_split(t: str) -> int:
    """The split offset k of a trimmed text without White_Space.

    Every character before k is ASCII, so character and byte offsets agree.
    """
    if is_unit_start(t[0]):
        return 0
    if len(t) == 1:
        return 1
    m = _UNIT_START.search(t, 1)
    return m.start() if m else len(t)


def split_token(t: str) -> tuple[str, str | None]:
    """Number text and unit tag of a trimmed, non-null text."""
    m = _WS.search(t)
    if m is not None:
        # t ends with a character that is not White_Space, so the tag is not empty.
        return t[:m.start()], t[m.start():].lstrip(_WS_CHARS)
    k = glued_split(t)
    return t[:k], (t[k:] or None)


def read_token(text: str) -> Outcome:
    t = trim(text)
    if t == "" or (len(t) in (3, 4) and ascii_lower(t) in ("none", "nan")):
        return Null()
    number, tag = split_token(t)
    value = read_decimal(number)
    if value is None or math.isnan(value):
        return Unreadable()
    return Reading(value, tag)


# ---------------------------------------------------------------------------
# Decimal numbers
# ---------------------------------------------------------------------------

_NUMERAL = re.compile(r"([0-9]*)(?:\.([0-9]*))?(?:[eE]([+-]?)([0-9]+))?")
_SPECIAL = {"inf": INF, "infinity": INF, "nan": NAN}


def fold_exponent(digits: str) -> int:
    """e <- 10e + d while e is below 65536; later digits change nothing."""
    e = 0
    for d in digits:
        if e >= EXPONENT_FOLD_LIMIT:
            break  # e can no longer change
        e = 10 * e + int(d)
    return e


def read_decimal(text: str) -> float | None:
    """The binary64 value of a number text, or None when it is no number."""
    sign = ""
    body = text
    if body[:1] in ("+", "-"):
        sign, body = body[0], body[1:]
    if body.isascii() and ascii_lower(body) in _SPECIAL:
        value = _SPECIAL[ascii_lower(body)]
        return -value if sign == "-" else value
    m = _NUMERAL.fullmatch(body)
    if m is None:
        return None
    int_part, frac_part, exp_sign, exp_digits = m.groups()
    frac_part = frac_part or ""
    if not int_part and not frac_part:
        return None
    exponent = fold_exponent(exp_digits) if exp_digits is not None else 0
    # float() is correctly rounded for any number of digits; only the
    # exponent has to be folded first.
    rebuilt = f"{sign}{int_part or '0'}.{frac_part or '0'}e{exp_sign or ''}{exponent}"
    return float(rebuilt)


# ---------------------------------------------------------------------------
# Number display (positional, shortest, nearest, exact ties to the larger)
# ---------------------------------------------------------------------------

def _rounding_interval(x: float) -> tuple[Fraction, Fraction, bool]:
    """Both ends of the rounding interval of a finite x > 0, and whether they belong to it."""
    fx = Fraction(x)
    below = math.nextafter(x, 0.0)
    above = math.nextafter(x, INF)
    if math.isinf(above):
        above_f = fx + (fx - Fraction(below))  # the gap of the top binade
    else:
        above_f = Fraction(above)
    low = (fx + Fraction(below)) / 2
    high = (fx + above_f) / 2
    inclusive = bits(x) & 1 == 0
    return low, high, inclusive


def _decimal_exponent(fx: Fraction) -> int:
    """The k with 10**(k-1) <= fx < 10**k."""
    k = math.floor(math.log10(fx.numerator) - math.log10(fx.denominator)) + 1
    while Fraction(10) ** (k - 1) > fx:
        k -= 1
    while Fraction(10) ** k <= fx:
        k += 1
    return k


def shortest_digits(x: float) -> tuple[str, int]:
    """Digits d1..dn and exponent k with 0.d1..dn * 10**k the display choice for finite x > 0."""
    fx = Fraction(x)
    low, high, inclusive = _rounding_interval(x)
    kx = _decimal_exponent(fx)

    def inside(c: Fraction) -> bool:
        return low <= c <= high if inclusive else low < c < high

    for n in range(1, 18):
        scale = Fraction(10) ** (n - kx)
        floor_d = math.floor(fx * scale)
        candidates = [d for d in (floor_d, floor_d + 1) if d > 0 and inside(d / scale)]
        if not candidates:
            continue
        # Nearest; an exact tie goes to the larger candidate.
        best = min(candidates, key=lambda d: (abs(d / scale - fx), -d))
        digits = str(best)
        k = kx + (len(digits) - n)
        return digits.rstrip("0"), k
    raise AssertionError(f"no shortest digits for {x!r}")


def is_display_tie(x: float) -> bool:
    """True when two shortest candidates of x are equally near it."""
    fx = Fraction(abs(x))
    low, high, inclusive = _rounding_interval(abs(x))
    kx = _decimal_exponent(fx)
    for n in range(1, 18):
        scale = Fraction(10) ** (n - kx)
        floor_d = math.floor(fx * scale)
        cands = [d for d in (floor_d, floor_d + 1)
                 if d > 0 and (low <= d / scale <= high if inclusive else low < d / scale < high)]
        if cands:
            return len(cands) == 2 and abs(cands[0] / scale - fx) == abs(cands[1] / scale - fx)
    return False


def display_number(x: float) -> str:
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    if x == 0:
        return "-0" if math.copysign(1.0, x) < 0 else "0"
    sign = "-" if x < 0 else ""
    digits, k = shortest_digits(abs(x))
    n = len(digits)
    if k <= 0:
        body = "0." + "0" * (-k) + digits
    elif k < n:
        body = digits[:k] + "." + digits[k:]
    else:
        body = digits + "0" * (k - n)
    return sign + body


# ---------------------------------------------------------------------------
# The pass
# ---------------------------------------------------------------------------

Spec = tuple[float, float, float | None, float | None]


class TagError(ValueError):
    """Raised by the model where the module raises ValueError with a tag message."""


def ieee_div(a: float, b: float) -> float:
    """a / b with binary64 semantics, a zero divisor included."""
    if b != 0:
        return a / b
    if math.isnan(a):
        return a
    if a == 0:
        return math.inf - math.inf  # the hardware's default NaN, as the module gets it
    negative = (math.copysign(1.0, a) < 0) != (math.copysign(1.0, b) < 0)
    return -INF if negative else INF


def convert(v: float, spec: Spec, target_mult: float, target_offset: float) -> float:
    mult, offset = spec[0], spec[1]
    return ieee_div((v + offset) * mult, target_mult) - target_offset


def plain_table(unit_map: dict) -> dict[str, Spec]:
    """The unit table as the module sees it: exact-text keys, later entry wins, floats."""
    table: dict[str, Spec] = {}
    for key, (mult, offset, lo, hi) in unit_map.items():
        table[str.__str__(key)] = (
            float(mult), float(offset),
            None if lo is None else float(lo),
            None if hi is None else float(hi),
        )
    return table


@dataclass(frozen=True)
class Item:
    """One result of the model: its value, and whether it is a failure NaN."""
    value: float
    failed: bool


def _has_utf8(s: str) -> bool:
    try:
        s.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def normalize_items(strings: list, unit_map: dict, target_mult: float, target_offset: float,
                    mode: int, require_tag: bool, fallback: str) -> list[Item]:
    """The model's results, raising TagError where mode 0 stops."""
    table = plain_table(unit_map)
    out: list[Item] = []
    failed = Item(NAN, True)
    for i, item in enumerate(strings):
        if not isinstance(item, str) or not _has_utf8(item):
            out.append(failed)
            continue
        token = read_token(str.__str__(item))
        if isinstance(token, Null):
            out.append(failed)
            continue
        if isinstance(token, Unreadable):
            if mode == 0:
                raise TagError(f"PARSE_ERROR|{i}")
            out.append(failed)
            continue
        v = token.value
        if require_tag and token.tag is None:
            if mode == 0:
                raise TagError(f"MISSING_UNIT_TAG|{i}")
            out.append(failed)
            continue
        key = token.tag if token.tag is not None else fallback
        spec = table.get(key)
        if spec is None:
            if mode == 0:
                raise TagError(f"UNIT_ERROR|{i}|{key}")
            out.append(failed)
            continue
        lo, hi = spec[2], spec[3]
        if lo is not None and v < lo:
            if mode == 0:
                raise TagError(f"AXIOM_MIN|{i}|{display_number(v)}|{display_number(lo)}")
            if mode != 2:
                out.append(failed)
                continue
            v = lo
        if hi is not None and v > hi:
            if mode == 0:
                raise TagError(f"AXIOM_MAX|{i}|{display_number(v)}|{display_number(hi)}")
            if mode != 2:
                out.append(failed)
                continue
            v = hi
        out.append(Item(convert(v, spec, target_mult, target_offset), False))
    return out


def fast_fused_normalize(strings: list, unit_map: dict, target_mult: float, target_offset: float,
                         on_error_mode: int, require_tag: bool, fallback_unit_key: str) -> list[float]:
    """Same signature and results as the compiled function, for well-formed arguments."""
    items = normalize_items(strings, unit_map, float(target_mult), float(target_offset),
                            on_error_mode, require_tag, fallback_unit_key)
    return [it.value for it in items]
