"""The column libraries stay optional: `import kestrel` and the list path work
with numpy, pyarrow, pandas and polars all unimportable, and import none of them;
`kestrel.spark` without pyspark names the extra to install."""

from __future__ import annotations

import subprocess
import sys
import textwrap

BLOCKED = textwrap.dedent(
    """
    import sys
    from importlib.abc import MetaPathFinder

    OPTIONAL = ("numpy", "pyarrow", "pandas", "polars")

    class Block(MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name.partition(".")[0] in OPTIONAL:
                raise ImportError(f"{name} is blocked")
            return None

    sys.meta_path.insert(0, Block())
    import kestrel
    assert not any(name.partition(".")[0] in OPTIONAL for name in sys.modules), sorted(sys.modules)
    print(kestrel.normalize(["1 kg", "2 lb"], "g"))
    print(kestrel.normalize(("3 kg",), "g", threads=2))
    print(kestrel.Reason.CLAMPED)
    try:
        kestrel.normalize(["1 kg"], "g", missing="null")
    except ValueError as error:
        print("refused:", error)
    """
)


def test_import_kestrel_works_without_the_column_libraries() -> None:
    run = subprocess.run([sys.executable, "-c", BLOCKED], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[:3] == ["[1000.0, 907.18474]", "[3000.0]", "7"]
    assert lines[3].startswith("refused: missing='null' needs a result that holds nulls")


def test_import_without_pyspark_names_the_extra() -> None:
    code = ("import sys; sys.modules['pyspark'] = None\n"
            "import kestrel; print(kestrel.normalize(['1 kg'], 'g'))\n"
            "import kestrel.spark\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.stdout == "[1000.0]\n"
    assert "ImportError: kestrel.spark needs pyspark; install it with: pip install 'kestrel[spark]'" in done.stderr
