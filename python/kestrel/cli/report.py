"""--report and --report-json: what each converted column held, added up batch by batch."""

from __future__ import annotations

import json
import sys
from typing import Any

from kestrel.tally import Tally
from kestrel.cli.arguments import ColumnJob, Job
from kestrel.core import MODES
from kestrel.errors import quote
from kestrel.units import CoreArguments


def tally_for(job: Job, c: ColumnJob) -> Tally:
    arguments = CoreArguments(c.unit_map, c.target_mult, c.target_offset)
    mode = MODES["clamp"] if job.errors == "clamp" else MODES["nan"]
    return Tally(c.to, job.errors, arguments, c.fallback, job.require_unit, mode=mode, reading=job.reading,
                 units=c.units)


def print_reports(columns: list[ColumnJob], tallies: list[Tally]) -> None:
    for c, t in zip(columns, tallies):
        sys.stderr.write(f"column {quote(c.label)}: {t.report()}\n\n")


def write_report_json(out: Any, input_label: str, columns: list[ColumnJob], tallies: list[Tally]) -> None:
    document = {"input": input_label,
                "columns": [{"column": c.label, **t.report().to_dict()} for c, t in zip(columns, tallies)]}
    text = json.dumps(document, indent=1, ensure_ascii=False, allow_nan=False) + "\n"
    out.write(text.encode("utf-8"))
