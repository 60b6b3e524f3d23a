"""The reading options of `kestrel.normalize`: which texts beyond the plain ones a call reads.

* ``decimal`` ("." or ","), ``thousands`` (None or one of ``THOUSANDS``):
  checked here, applied by the column module to every item (its number is
  rewritten into the plain form before it is read, so the bits are those of
  the plain text);
* ``compound`` ("5 ft 3 in", "2 h 5 min 30 s") and ``fractions`` ("1/2 lb",
  "1 1/2 lb", "½ lb", "1 ½ lb"): read by the slow reader (kestrel.slow_reader);
* ``shapes`` (foot and inch marks, "oz.", "−5", "27-km", "℮"; kestrel.shapes) and ``marks``
  ("time": the marks as minutes and seconds of a time target, "3'30\""),
  ``ranges``, ``uncertainty``, ``approximate`` and ``packs`` (qualified
  quantities; kestrel.qualified): the same slow reader;
* ``na_values``: texts that are null rows.

docs/texts.md and docs/reading-options.md give every rule.
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any, TypedDict

from kestrel.numerals import trim

#: The group marks `thousands` may be: comma, point, space, apostrophe,
#: underscore, no-break space and narrow no-break space.
THOUSANDS: tuple[str, ...] = (",", ".", " ", "'", "_", "\u00a0", "\u202f")

#: Names of the group marks for places where the mark itself is hard to type (the command line).
THOUSANDS_NAMES: dict[str, str] = {
    "comma": ",", "point": ".", "dot": ".", "space": " ", "apostrophe": "'", "underscore": "_",
    "nbsp": "\u00a0", "nnbsp": "\u202f",
}


def thousands_mark(text: str) -> str:
    """A group mark given by itself or by name ("space", "nbsp", "nnbsp", "comma", …)."""
    return THOUSANDS_NAMES.get(text.lower(), text)




class TextOptionArguments(TypedDict, total=False):
    """The reading options as keyword arguments of `kestrel.normalize`."""

    decimal: str
    thousands: str | None
    compound: bool
    fractions: bool
    shapes: bool
    marks: str | None
    na_values: Iterable[str] | None
    ranges: str | None
    uncertainty: str | None
    approximate: bool
    packs: str | None


@dataclass(frozen=True)
class TextOptions:
    """The reading options of one call; the defaults read plain texts only."""

    decimal: str = "."
    thousands: str | None = None
    compound: bool = False
    fractions: bool = False
    #: The shapes of typed data: foot and inch marks, a trailing dot, dash minus signs, "27-kilometer", "℮".
    shapes: bool = False
    #: What `'` and `"` stand for beyond feet and inches (lengths) and arcminutes and arcseconds
    #: (angles): "time" reads them as minutes and seconds of a time target ("3'30\"" is 210 s).
    #: Setting it sets `shapes`, whose marks these are. None leaves them refused for time.
    marks: str | None = None
    #: Texts that mean missing (compared after trimming white space): null rows in every mode.
    na_values: frozenset[str] | None = None
    #: Qualified quantities: a range ("5-10 kg") read as its "low", "mid" or "high" end; an uncertainty
    #: ("5 ± 0.1 mm") as its "value"; an approximate marker ("~5 kg") dropped; a pack ("6 x 33 cl") as its
    #: "total" or "each". None (or False) leaves them refused.
    ranges: str | None = None
    uncertainty: str | None = None
    approximate: bool = False
    packs: str | None = None

    def __post_init__(self) -> None:
        if self.na_values is not None:
            object.__setattr__(self, "na_values", _na_values(self.na_values))  # a set given as any iterable
        if not isinstance(self.decimal, str) or self.decimal not in (".", ","):
            raise ValueError(f"decimal must be '.' or ',', not {self.decimal!r}")
        if self.thousands is not None:
            if not isinstance(self.thousands, str) or self.thousands not in THOUSANDS:
                marks = ", ".join(repr(m) for m in THOUSANDS)
                raise ValueError(f"thousands must be None or one of {marks}, not {self.thousands!r}")
            if self.thousands == self.decimal:
                raise ValueError(f"thousands and decimal cannot both be {self.decimal!r}")
        for name, allowed in QUALIFIED_CHOICES.items():
            if getattr(self, name) is not None and getattr(self, name) not in allowed:
                choices = " or ".join(repr(c) for c in allowed)
                raise ValueError(f"{name} must be None or {choices}, not {getattr(self, name)!r}")
        if self.marks is not None:
            if self.marks not in MARKS_CHOICES:
                raise ValueError(f"marks must be None or {' or '.join(map(repr, MARKS_CHOICES))}, not {self.marks!r}")
            object.__setattr__(self, "shapes", True)
        for name in ("compound", "fractions", "shapes", "approximate"):
            if not isinstance(getattr(self, name), bool):
                raise TypeError(f"{name} must be a bool, not {getattr(self, name)!r}")

    @classmethod
    def of(cls, arguments: TextOptionArguments) -> TextOptions:
        """The options given as keyword arguments (unknown names are refused by the caller's signature)."""
        given = dict(arguments)
        na = given.pop("na_values", None)
        return cls(**given, na_values=None if na is None else _na_values(na))  # type: ignore[arg-type]

    @property
    def plain(self) -> bool:
        """True for the defaults: the route and the results of plain texts."""
        return self is PLAIN or self == PLAIN

    @property
    def slow(self) -> bool:
        """Whether some rows may need the Python reader (compound, fractions, shapes or missing texts)."""
        return self.compound or self.fractions or self.shapes or self.na_values is not None or self.qualified

    @property
    def qualified(self) -> bool:
        """Whether some qualified quantity (range, uncertainty, approximate marker, pack) is read."""
        return self.approximate or any(getattr(self, name) is not None for name in QUALIFIED_CHOICES)

    def module_arguments(self) -> dict[str, Any]:
        """The keyword arguments of `_kestrel_columns.normalize` for the marks."""
        return {"decimal": self.decimal, "thousands": self.thousands}


#: What `marks` may be: the dimensions whose units `'` and `"` may stand for, beyond the default ones.
MARKS_CHOICES: tuple[str, ...] = ("time",)

#: The readings each qualified-quantity option may choose.
QUALIFIED_CHOICES: dict[str, tuple[str, ...]] = {
    "ranges": ("low", "mid", "high"),
    "uncertainty": ("value",),
    "packs": ("total", "each"),
}

PLAIN = TextOptions()


def _na_values(given: object) -> frozenset[str] | None:
    """`na_values` as a set of trimmed texts; None when empty. Refuses a single str and non-str items."""
    if isinstance(given, frozenset) and all(isinstance(x, str) for x in given):
        return given or None
    if isinstance(given, (str, bytes)) or not isinstance(given, Iterable):
        raise TypeError(f"na_values must be an iterable of str (a list, a set), not {given!r}")
    texts = list(given)
    for x in texts:
        if not isinstance(x, str):
            raise TypeError(f"na_values must hold only str, not {x!r}")
    return frozenset(trim(x) for x in texts) or None

