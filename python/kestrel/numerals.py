"""Numbers as the slow reader sees them: white space, decimal numerals under the marks, fractions,
and their exact values (`fractions.Fraction`).
"""

from __future__ import annotations

import re
from fractions import Fraction

#: The 25 Unicode White_Space characters, which the token rules trim and split at.
WHITE_SPACE = (
    "\t\n\x0b\x0c\r \x85\xa0\u1680"
    + "".join(chr(c) for c in range(0x2000, 0x200B))
    + "\u2028\u2029\u202f\u205f\u3000"
)

#: The Unicode vulgar fractions and their exact values.
VULGAR_FRACTIONS: dict[str, Fraction] = {
    "\u00bc": Fraction(1, 4), "\u00bd": Fraction(1, 2), "\u00be": Fraction(3, 4),
    "\u2150": Fraction(1, 7), "\u2151": Fraction(1, 9), "\u2152": Fraction(1, 10),
    "\u2153": Fraction(1, 3), "\u2154": Fraction(2, 3), "\u2155": Fraction(1, 5),
    "\u2156": Fraction(2, 5), "\u2157": Fraction(3, 5), "\u2158": Fraction(4, 5),
    "\u2159": Fraction(1, 6), "\u215a": Fraction(5, 6), "\u215b": Fraction(1, 8),
    "\u215c": Fraction(3, 8), "\u215d": Fraction(5, 8), "\u215e": Fraction(7, 8),
    "\u2189": Fraction(0, 3),
}



# Exponents of slow-path numbers are held within this; any value past it is
# far outside binary64 whatever the unit, so the rounded result is the same.
_EXPONENT_LIMIT = 2000


WS = "[" + re.escape(WHITE_SPACE) + "]"
VULGAR = "[" + "".join(VULGAR_FRACTIONS) + "]"
_SLASH = "[/\u2044]"
# Characters a tag may not start with: they would continue a number.
NOT_TAG_START = re.compile(r"[0-9/\u2044+\-.,]|" + VULGAR)


def number_pattern(decimal: str, thousands: str | None, name: str) -> str:
    """An unsigned number under the marks: integer digits (grouped or not), fraction, exponent."""
    digits = "[0-9]*"
    if thousands is not None:
        digits = rf"(?:[0-9]{{1,3}}(?:{re.escape(thousands)}[0-9]{{3}}(?![0-9]))+|[0-9]*)"
    return (
        rf"(?P<{name}_int>{digits})(?:{re.escape(decimal)}(?P<{name}_frac>[0-9]*))?"
        rf"(?:[eE](?P<{name}_exp>[+-]?[0-9]+))?"
    )


def fraction_pattern(name: str) -> str:
    """A whole number and a fraction, or a fraction alone: "1 1/2", "1½", "1 ½", "3/4", "¾"."""
    return (
        rf"(?:(?P<{name}_whole>[0-9]+)(?:{WS}+(?P<{name}_num>[0-9]+){_SLASH}(?P<{name}_den>[0-9]+)"
        rf"|{WS}*(?P<{name}_vul>{VULGAR}))"
        rf"|(?P<{name}_num2>[0-9]+){_SLASH}(?P<{name}_den2>[0-9]+)|(?P<{name}_vul2>{VULGAR}))"
    )


class BrokenRule(Exception):
    """The text has the shape of a compound or a fraction but breaks a rule: it is unreadable."""



def decimal_value(integer: str, frac: str, exponent: str | None) -> Fraction:
    """The exact value of a decimal numeral's digits (group marks already dropped from `integer`)."""
    e = max(-_EXPONENT_LIMIT, min(_EXPONENT_LIMIT, int(exponent or 0))) - len(frac)
    digits = int(integer + frac or "0")
    return Fraction(digits * 10**e) if e >= 0 else Fraction(digits, 10**-e)


def quantity_value(m: re.Match[str]) -> Fraction | None:
    """The exact value of a matched quantity; None when it holds no digit. Raises BrokenRule for a rule broken."""
    groups = m.groupdict()
    if groups.get("f_whole") is not None:
        whole = int(groups["f_whole"])
        if groups["f_vul"] is not None:
            return whole + VULGAR_FRACTIONS[groups["f_vul"]]
        num, den = int(groups["f_num"]), int(groups["f_den"])
        if den == 0 or num >= den:  # "1 1/0", and "1 3/2", which no one writes
            raise BrokenRule
        return whole + Fraction(num, den)
    if groups.get("f_num2") is not None:
        den = int(groups["f_den2"])
        if den == 0:
            raise BrokenRule
        return Fraction(int(groups["f_num2"]), den)
    if groups.get("f_vul2") is not None:
        return VULGAR_FRACTIONS[groups["f_vul2"]]
    integer = re.sub("[^0-9]", "", groups["n_int"] or "")
    frac = groups["n_frac"] or ""
    if not integer and not frac:
        return None
    return decimal_value(integer, frac, groups["n_exp"])


def trim(text: str) -> str:
    return text.strip(WHITE_SPACE)
