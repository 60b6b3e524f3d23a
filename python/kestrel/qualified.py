"""Qualified quantities (`ranges=`, `uncertainty=`, `approximate=`, `packs=`): "5-10 kg",
"5 ± 0.1 mm", "~5 kg", "6 x 33 cl", read as the option chooses; bounds ("<5 kg") stay refused.
"""

from __future__ import annotations

import re
from typing import TYPE_CHECKING

from kestrel.numerals import WHITE_SPACE, WS, BrokenRule, number_pattern, trim
from kestrel.shapes import Shape, has_digits, numeral_value

if TYPE_CHECKING:
    from kestrel.options import TextOptions

#: What joins the two ends of a range: a hyphen or dash (no sign then), or the word "to".
RANGE_DASHES = "-\u2012\u2013\u2014\u2212"
#: Markers of an approximate quantity, before it.
APPROXIMATE_MARKERS = ("~", "\u2248", "approx.", "approx", "approximately", "ca.", "circa", "about", "around")
#: What stands between a count and a quantity in a pack: "6 x 33 cl", "2 × 500 g".
PACK_SIGNS = "xX\u00d7*"
#: Signs of a bound, which is not a quantity: "<5 kg", "≥ 10 m".
BOUND_SIGNS = ("<=", ">=", "<", ">", "\u2264", "\u2265", "\u2a7d", "\u2a7e")


class QualifiedQuantities:
    """Reads a qualified quantity as the option chooses: into a plain text, or an exact value and its tag."""

    def __init__(self, options: TextOptions) -> None:
        self.options = options
        n = number_pattern(options.decimal, options.thousands, "a")
        m = number_pattern(options.decimal, options.thousands, "b")
        tag = r"(?P<tag>[^\d\s].*?)"
        dash = "[" + re.escape(RANGE_DASHES) + "]"
        self.range = re.compile(
            rf"(?P<sa>[+-]?)(?P<a>{n})(?:{WS}*(?P<tag1>[^\d\s{re.escape(RANGE_DASHES)}]\S*?))?"
            rf"(?:{WS}*{dash}{WS}*|{WS}+to{WS}+)(?P<sb>[+-]?)(?P<b>{m})(?:{WS}*{tag})?", re.DOTALL)
        self.uncertainty = re.compile(
            rf"(?P<a>[+-]?{n}){WS}*(?:\u00b1|\+/-|\+-){WS}*(?P<b>{m})(?:{WS}*{tag})?", re.DOTALL)
        self.pack = re.compile(
            rf"(?P<count>[0-9]+){WS}*[{re.escape(PACK_SIGNS)}]{WS}*(?P<b>{m})(?:{WS}*{tag})?", re.DOTALL)

    def shape(self, t: str) -> Shape | None:
        o = self.options
        if o.approximate:
            for marker in APPROXIMATE_MARKERS:
                if t.startswith(marker) and len(t) > len(marker):
                    rest = t[len(marker):]
                    # A word marker stands apart from the number ("about5" is no marker).
                    if marker[-1].isalpha() and rest[0] not in WHITE_SPACE:
                        continue
                    rest = trim(rest)
                    return self.shape(rest) or Shape(text=rest)  # "~5-10 kg": a range, approximately
        if o.uncertainty is not None:
            m = self.uncertainty.fullmatch(t)
            if m is not None and has_digits(m, "a") and has_digits(m, "b"):
                return Shape(text=m["a"] + (" " + m["tag"] if m["tag"] else ""))
        if o.ranges is not None:
            m = self.range.fullmatch(t)
            if m is not None and has_digits(m, "a") and has_digits(m, "b"):
                return self._range(m)
        if o.packs is not None:
            m = self.pack.fullmatch(t)
            if m is not None and has_digits(m, "b"):
                count = int(m["count"])
                if count == 0:
                    raise BrokenRule
                tag = m["tag"]
                if o.packs == "each":
                    return Shape(text=m["b"] + (" " + tag if tag else ""))
                return Shape(parts=((count * numeral_value(m, "b"), tag),))
        return None

    def _range(self, m: re.Match[str]) -> Shape:
        tag, first_tag = m["tag"], m["tag1"]
        if first_tag is not None and tag is not None and first_tag != tag:
            raise BrokenRule  # "5 kg - 10 lb": never converted apart
        tag = tag if tag is not None else first_tag
        # A sign before a dash-joined end is ambiguous ("5--3"); low must not be above high.
        dashed = "to" not in m.group(0)[m.end("a"):m.start("b")]
        if dashed and (m["sa"] or m["sb"]):
            raise BrokenRule
        low = -numeral_value(m, "a") if m["sa"] == "-" else numeral_value(m, "a")
        high = -numeral_value(m, "b") if m["sb"] == "-" else numeral_value(m, "b")
        if low > high:
            raise BrokenRule
        choice = self.options.ranges
        if choice == "mid":
            return Shape(parts=(((low + high) / 2, tag),))
        sign, number = (m["sa"], m["a"]) if choice == "low" else (m["sb"], m["b"])
        return Shape(text=sign + number + (" " + tag if tag else ""))


def bound_sign(t: str) -> bool:
    """Whether a trimmed text is a bound ("<5 kg", "≥ 10 m"): refused, never read as its number."""
    return t.startswith(BOUND_SIGNS) and any(c.isdigit() for c in t)

