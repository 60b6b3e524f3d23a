"""Normalise the sample parcel log as columns: pyarrow, pandas and polars in, the same kind out.

examples/measurements.csv is read once by pyarrow; its weight column then goes
through `kestrel.normalize` as a pyarrow ChunkedArray, as a pandas Series and
as a polars Series. Each result is of the kind that went in, with the same
shape, index and name, and holds the same float64 values; with
missing="null" the failed and empty rows are nulls instead of NaN.

Needs the columns extra: pip install 'kestrel[columns]'.
Run: python examples/columns.py
"""

from __future__ import annotations

from pathlib import Path
from typing import assert_type

import numpy as np
import numpy.typing as npt
import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.csv

import kestrel

SAMPLE = Path(__file__).with_name("measurements.csv")

# Weights in kg, 0 to 1000 kg ("12 stone" is a catalogue unit, 14 lb); a sack is 55 lb here.
MASS = (kestrel.CATALOGUE.dimension("mass")
        .define("sack", 55, "lb", spellings=["sacks"])
        .bounded(0, 1000, unit="kg"))


def read_weights() -> pa.ChunkedArray[pa.StringScalar]:
    """The weight column of the sample, as texts (pyarrow would read some columns as numbers)."""
    options = pyarrow.csv.ConvertOptions(column_types={"weight": pa.string()}, strings_can_be_null=True)
    table = pyarrow.csv.read_csv(SAMPLE, convert_options=options)
    weights: pa.ChunkedArray[pa.StringScalar] = table.column("weight")
    return weights


def main() -> None:
    weights = read_weights()

    # pyarrow: a ChunkedArray in, a float64 ChunkedArray with the same chunks out.
    in_kg = kestrel.normalize(weights, "kg", units=MASS, errors="clamp", missing="null")
    assert_type(in_kg, "pa.ChunkedArray[pa.DoubleScalar]")  # pyarrow types are generic in the stubs only
    print("pyarrow:", in_kg.to_pylist())

    # pandas: a Series in, a float64 Series with the same index and name out.
    frame = weights.to_pandas().rename("weight").to_frame()
    frame.index = pd.Index([f"parcel-{i}" for i in range(len(frame))], name="parcel")
    frame["weight_kg"] = kestrel.normalize(frame["weight"], "kg", units=MASS, errors="nan")
    print(frame)
    try:
        kestrel.normalize(frame["weight"], "kg", units=MASS)
    except kestrel.NormalizeError as error:
        print("pandas, errors='raise':", error)  # names the row by position and by index label

    # polars: a Series in, a Float64 Series with the same name out; nulls where
    # polars users expect them.
    polars_weights = pl.Series("weight", weights.to_pylist(), dtype=pl.String)
    polars_kg = kestrel.normalize(polars_weights, "kg", units=MASS, errors="nan", missing="null")
    assert_type(polars_kg, pl.Series)
    print(pl.DataFrame([polars_weights, polars_kg.rename("weight_kg")]))

    # numpy: an array of texts in, a float64 array out.
    texts: npt.NDArray[np.str_] = np.array(["12 stone", "3 lb", "750g"])
    assert_type(kestrel.normalize(texts, "kg", units=MASS), npt.NDArray[np.float64])


if __name__ == "__main__":
    main()
