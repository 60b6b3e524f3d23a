"""Where the rows come from: a CSV file read by pyarrow's streaming CSV reader, a Parquet file, or one value per line.

Each source is a `Source` (base): it names its columns, yields batches of
rows (`Batch`), says where a row of a batch is in the input ("in.csv,
line 7"), and gives a column of a batch as text for the converter and the
CSV writer.

base        the `Source` protocol, `Batch`, `Retry`, and a column as checked text
text_input  the input's bytes as UTF-8 text: decompressed, decoded, ending in a line break
blocks      a CSV input cut into pieces of whole rows, and the bounds on a piece's size
csv         `CsvSource`: pieces parsed by pyarrow's reader, several at once, in order
lines       `LineSource`: one value per line
parquet     `ParquetSource`: a Parquet file a row group at a time
"""

from kestrel.cli.sources.base import Batch, Retry, Source
from kestrel.cli.sources.csv import CsvSource
from kestrel.cli.sources.lines import LineSource
from kestrel.cli.sources.parquet import ParquetSource
from kestrel.cli.sources.text_input import spool_stdin

__all__ = ["Batch", "CsvSource", "LineSource", "ParquetSource", "Retry", "Source", "spool_stdin"]
