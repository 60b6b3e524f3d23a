"""`kestrel.normalize` on one column of the sample parcel log, then what it set aside.

examples/measurements.csv holds a dozen parcels with a weight, a temperature and
a humidity each, written the way people write them: several units, tags glued
or spaced, blanks, typos and values outside the bounds. The demo reads it with
pandas and converts the temperature column into °C with the built-in catalogue:
first under errors="nan", each text beside its value or the reason it has none,
then under errors="raise", where the first bad item stops the call. (`make demo`
runs the command line on the weight column of the same file.)

Needs pandas: pip install '.[columns]'.
Run: python examples/demo.py
"""

from __future__ import annotations

import math
from pathlib import Path

import pandas as pd

import kestrel

SAMPLE = Path(__file__).with_name("measurements.csv")


def read_sample() -> pd.DataFrame:
    """Every field as the text it is, blanks as empty strings, one row per parcel."""
    return pd.read_csv(SAMPLE, dtype=str, keep_default_na=False, index_col="parcel")


def why(text: str) -> str:
    """The reason one text has no value, in the words of `NormalizeError`."""
    try:
        kestrel.normalize([text], "°C")
    except kestrel.NormalizeError as error:
        return error.reason
    return "blank or null"


def main() -> None:
    frame = read_sample()
    celsius = kestrel.normalize(frame["temperature"], "°C", errors="nan")

    print('kestrel.normalize(frame["temperature"], "°C", errors="nan"):')
    for parcel, text, value in zip(frame.index, frame["temperature"], celsius):
        shown = f"{value:.6g} °C" if not math.isnan(value) else f"NaN ({why(text)})"
        print(f"  {parcel:<14} {text!r:<12} {shown}")

    print('\nkestrel.normalize(frame["temperature"], "°C"), errors="raise" by default:')
    try:
        kestrel.normalize(frame["temperature"], "°C")
    except kestrel.NormalizeError as error:
        print(f"  NormalizeError: {error}")


if __name__ == "__main__":
    main()
