"""The pandas and polars accessors, registered whether the library is imported before kestrel or after it,
and `import kestrel` light: it imports neither library, nor the package's heavier modules, and
`kestrel.audit` is the function whatever was imported before."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("pandas")
pytest.importorskip("polars")

USE = textwrap.dedent(
    """
    import pandas as pd, polars as pl
    s = pd.Series(["5 KGS", "1/2 lb", "x"], index=[7, 8, 9], name="w")
    r = s.kestrel.normalize("g", errors="nan", fractions=True)
    print(r.tolist(), r.index.tolist(), r.name)
    df = pl.DataFrame({"w": ["5 KGS", "2 g"]})
    print(df.select(pl.col("w").kestrel.normalize("g")).to_series().to_list())
    print(pl.Series("w", ["1 kg", None]).kestrel.normalize("g", missing="null").to_list())
    try:
        s.kestrel.normalize("g")
    except kestrel.NormalizeError as error:
        print(error.index, error.label)
    """
)
EXPECTED = ["[5000.0, 226.796185, nan] [7, 8, 9] w", "[5000.0, 2.0]", "[1000.0, None]", "1 8"]


def run(code: str) -> list[str]:
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


@pytest.mark.parametrize(
    "order",
    [
        "import kestrel\n",  # the libraries imported after kestrel
        "import pandas, polars\nimport kestrel\n",  # before it
        "import pandas\nimport kestrel\n",  # one before, one after
    ],
    ids=["after", "before", "mixed"],
)
def test_accessors_are_registered_in_either_order(order: str) -> None:
    assert run(order + USE) == EXPECTED


def test_import_kestrel_is_light() -> None:
    code = textwrap.dedent(
        """
        import sys
        import kestrel
        heavy = ("numpy", "pyarrow", "pandas", "polars", "dataclasses", "fractions", "decimal", "json", "inspect",
                 "kestrel.catalogue", "kestrel.tally", "kestrel.routes", "_kestrel_columns")
        print(sorted(m for m in heavy if m in sys.modules))
        import kestrel.tally
        print(kestrel.audit.__module__, callable(kestrel.audit), kestrel.Report.__name__)
        """
    )
    assert run(code) == ["[]", "kestrel.tally True Report"]
