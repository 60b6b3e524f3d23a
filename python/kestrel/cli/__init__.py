"""The `kestrel` command: normalise columns of a CSV or Parquet file (or one value per line).

arguments  the options, their help and the job they describe
sources    CSV (pyarrow's streaming reader), Parquet and line inputs
sinks      CSV and Parquet outputs, and float_texts (repr's texts of floats)
output     files put in place whole or not at all; signals
report     --report and --report-json
run        one run, and main
failures   exit codes, failures and their messages
"""

from kestrel.cli.arguments import conversion_options
from kestrel.cli.run import main
from kestrel.cli.sinks import float_texts

__all__ = ["conversion_options", "float_texts", "main"]
