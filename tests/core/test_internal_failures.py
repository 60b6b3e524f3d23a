"""How `_kestrel_core.fast_fused_normalize` fails at its boundary with the interpreter.

Covers error records raised as ordinary exceptions, the internal-failure
exception type (`_kestrel_failure.InternalFailure`, a direct subclass of
BaseException), the failure reports written straight to file descriptor 2,
the once-per-process hint and KESTREL_BACKTRACE, the resume rule for an
InternalFailure raised by a caller's conversion hook, the interpreter's
allocation failures ("PyObject pointer is null") and the abort on exhaustion
of the module's own memory.

Everything that touches process-wide state (the hint, the failure type) or
standard error runs in a child interpreter built from
tests/support/failure_scripts/child_helpers.py; the child cuts its standard error into
phases with "@@ name" marker lines and prints one JSON object on stdout.
"""

from __future__ import annotations

import importlib.util
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path
from types import ModuleType
from typing import Any

import pytest

from _kestrel_core import fast_fused_normalize

SCRIPTS = Path(__file__).resolve().parents[1] / "support" / "failure_scripts"

SIZE_CHANGED = "dictionary changed size during iteration"
KEYS_CHANGED = "dictionary keys changed during iteration"
NULL_OBJECT = "PyObject pointer is null"
UNWRAPPED = "Unwrapped panic from Python code"

FAILURE_MODULE = "_kestrel_failure"
HINT = "kestrel: set KESTREL_BACKTRACE=1 to add a stack trace to these reports"
TRACE_HEADER = "kestrel: stack trace:"
BANNER = "kestrel: resuming an internal failure: InternalFailure was fetched from Python"
BANNER_TAIL = "Python stack trace below:"

REPORT = re.compile(
    r"kestrel: internal failure in thread '(?P<thread>[^']*)' "
    r"at (?P<file>.+):(?P<line>\d+):(?P<column>\d+): (?P<message>.*)"
)

PRELUDE = (f"import sys\nsys.path[:0] = [{str(SCRIPTS)!r}, {str(SCRIPTS.parent)!r}]\n"
           "from child_helpers import *\n")


def load_helpers() -> ModuleType:
    """The child helpers, loaded into this process for the in-process cases."""
    spec = importlib.util.spec_from_file_location("kestrel_child_helpers", SCRIPTS / "child_helpers.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


helpers = load_helpers()


@dataclass
class Child:
    """What a child interpreter left behind."""

    returncode: int
    stdout: str
    stderr: str

    @property
    def result(self) -> dict[str, Any]:
        lines = [line for line in self.stdout.splitlines() if line.strip()]
        assert lines, f"child printed no result; stderr:\n{self.stderr}"
        value: dict[str, Any] = json.loads(lines[-1])
        return value

    def phase(self, name: str) -> list[str]:
        """Lines of stderr after the marker "@@ name" up to the next marker ("" = before any)."""
        phases: dict[str, list[str]] = {"": []}
        current = ""
        for line in self.stderr.splitlines():
            if line.startswith("@@ "):
                current = line[3:]
                phases[current] = []
            elif line.strip():
                phases[current].append(line)
        assert name in phases, f"no phase {name!r} in stderr:\n{self.stderr}"
        return phases[name]


def run_child(body: str, backtrace: str | None = None) -> Child:
    """Run `body` after the helper prelude in a fresh interpreter; KESTREL_BACKTRACE as given."""
    env = dict(os.environ)
    env.pop("KESTREL_BACKTRACE", None)
    if backtrace is not None:
        env["KESTREL_BACKTRACE"] = backtrace
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
        capture_output=True,
        env=env,
        timeout=60,
    )
    child = Child(
        proc.returncode,
        proc.stdout.decode("utf-8", "backslashreplace"),
        proc.stderr.decode("utf-8", "backslashreplace"),
    )
    # A NULL return without an exception set would surface as SystemError.
    assert "SystemError" not in child.stdout + child.stderr, child.stderr
    return child


def reports(lines: list[str]) -> list[re.Match[str]]:
    """The failure-report lines among `lines`."""
    return [m for line in lines if (m := REPORT.fullmatch(line))]


def report_messages(lines: list[str]) -> list[str]:
    return [m["message"] for m in reports(lines)]


def ok(child: Child) -> Child:
    assert child.returncode == 0, f"child failed ({child.returncode}); stderr:\n{child.stderr}"
    return child


# ---------------------------------------------------------------------------
# Error records: the module's own failures arrive as ordinary exceptions.
# ---------------------------------------------------------------------------

GRAMS = {"kg": (1000.0, 0.0, None, None)}


@pytest.mark.parametrize(
    ("strings", "message"),
    [
        pytest.param(["1 kg", "n/a"], "PARSE_ERROR|1", id="unreadable-second-item"),
        pytest.param(["2 lb"], "UNIT_ERROR|0|lb", id="unknown-unit"),
    ],
)
def test_mode0_record_is_a_plain_value_error(strings: list[str], message: str) -> None:
    with pytest.raises(BaseException) as info:
        fast_fused_normalize(strings, GRAMS, 1.0, 0.0, 0, False, "kg")
    exc = info.value
    assert type(exc) is ValueError
    assert exc.args == (message,)
    assert str(exc) == message
    assert exc.__cause__ is None
    assert exc.__suppress_context__ is False
    assert exc.__context__ is None
    assert helpers.ordinary_call() == [2000.0]


def test_mode0_record_inside_a_handler_gets_the_handled_exception_as_context() -> None:
    handled = KeyError("being handled")
    try:
        raise handled
    except KeyError:
        with pytest.raises(ValueError) as info:
            fast_fused_normalize(["1 kg", "n/a"], GRAMS, 1.0, 0.0, 0, False, "kg")
    assert info.value.args == ("PARSE_ERROR|1",)
    assert info.value.__context__ is handled
    assert info.value.__cause__ is None
    assert info.value.__suppress_context__ is False


@pytest.mark.parametrize("place", helpers.PLACES)
def test_hook_exception_is_raised_again_unchanged(place: str) -> None:
    cause = LookupError("why")
    raised = RuntimeError("from the hook")
    raised.__cause__ = cause
    with pytest.raises(BaseException) as info:
        helpers.call_at(place, raised)
    assert info.value is raised
    assert info.value.__cause__ is cause
    assert info.value.args == ("from the hook",)
    frames = []
    tb = info.value.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert frames[-1] in ("__float__", "__index__"), frames
    assert helpers.ordinary_call() == [2000.0]


# ---------------------------------------------------------------------------
# A unit_map changed by a conversion hook while it is read.
# ---------------------------------------------------------------------------

# Each setup builds the two-entry dict `d` ("a", then "b"); a hook on one
# entry's mult changes `d`. "c" has factor 5 so that reading it shows.
ADD_Z = 'd.update(z=PLAIN_UNIT)'
DROP_A_ADD_C = '(d.pop("a"), d.update(c=(5.0, 0.0, None, None)))'
DROP_B_ADD_C = '(d.pop("b"), d.update(c=(5.0, 0.0, None, None)))'
DICT_CASES = [
    pytest.param(f'd["a"] = (FloatHook(lambda: {ADD_Z}), 0.0, None, None); d["b"] = PLAIN_UNIT',
                 SIZE_CHANGED, id="first-entry-adds-a-key"),
    pytest.param(f'd["a"] = PLAIN_UNIT; d["b"] = (FloatHook(lambda: {ADD_Z}), 0.0, None, None)',
                 SIZE_CHANGED, id="last-entry-adds-a-key"),
    pytest.param(f'd["a"] = (FloatHook(lambda: {DROP_A_ADD_C}), 0.0, None, None); d["b"] = PLAIN_UNIT',
                 KEYS_CHANGED, id="first-entry-swaps-itself-for-a-third"),
]


@pytest.mark.parametrize(("setup", "message"), DICT_CASES)
def test_changed_unit_map_is_an_internal_failure(setup: str, message: str) -> None:
    child = ok(run_child(f"""
        d = {{}}
        {setup}
        mark("call")
        try:
            fast_fused_normalize(["1 a"], d, 1.0, 0.0, 1, False, "a")
            out = {{"raised": None}}
        except BaseException as exc:
            out = describe(exc)
        mark("next")
        out["next"] = ordinary_call()
        emit(out)
    """))
    assert child.result["type"] == "InternalFailure"
    assert child.result["module"] == FAILURE_MODULE
    assert child.result["args"] == [message]
    assert report_messages(child.phase("call")) == [message]
    assert child.result["next"] == [2000.0]
    assert child.phase("next") == []


def test_unit_map_that_swaps_a_later_entry_is_read_without_failure() -> None:
    child = ok(run_child(f"""
        d = {{}}
        d["a"] = (FloatHook(lambda: {DROP_B_ADD_C}), 0.0, None, None)
        d["b"] = PLAIN_UNIT
        emit({{"result": floats(fast_fused_normalize(["1 a", "1 b", "1 c"], d, 1.0, 0.0, 1, False, "a"))}})
    """))
    # "b" was deleted before it was read; "c" was read in its place.
    assert child.result["result"] == ["1.0", "nan", "5.0"]
    assert reports(child.phase("")) == []


def test_internal_failure_escapes_except_exception_and_reports_on_fd2() -> None:
    child = ok(run_child("""
        import io
        real_stderr, sys.stderr = sys.stderr, io.StringIO()
        caught = []
        mark("call")
        try:
            try:
                grow_map_call()
            except Exception:
                caught.append("Exception")
        except BaseException as exc:
            caught.append("BaseException")
            info = describe(exc)
        captured, sys.stderr = sys.stderr.getvalue(), real_stderr
        emit({"caught": caught, "info": info, "captured": captured, "next": ordinary_call()})
    """))
    assert child.result["caught"] == ["BaseException"]
    assert child.result["info"]["args"] == [SIZE_CHANGED]
    assert child.result["captured"] == ""
    assert report_messages(child.phase("call")) == [SIZE_CHANGED]
    assert child.result["next"] == [2000.0]


# ---------------------------------------------------------------------------
# The internal-failure exception type.
# ---------------------------------------------------------------------------

def test_failure_type_is_one_hidden_base_exception_subclass() -> None:
    child = ok(run_child("""
        import importlib, importlib.util
        import _kestrel_core
        first = size_change_failure()
        second = size_change_failure()
        T = type(first)
        # A second module object made from the same extension.
        spec = importlib.util.find_spec("_kestrel_core")
        other = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(other)
        d = {}
        d["kg"] = (FloatHook(lambda: d.update(extra=PLAIN_UNIT)), 0.0, None, None)
        try:
            other.fast_fused_normalize(["1 kg"], d, 1.0, 0.0, 1, False, "kg")
        except BaseException as exc:
            third = exc
        try:
            importlib.import_module(T.__module__)
            importable = True
        except ImportError:
            importable = False
        handled = KeyError("being handled")
        try:
            raise handled
        except KeyError:
            in_handler = size_change_failure()
        emit({
            "same_type": type(second) is T,
            "other_module_object": other is not _kestrel_core,
            "same_type_other_module": type(third) is T,
            "name": T.__name__,
            "qualname": T.__qualname__,
            "module": T.__module__,
            "bases_ok": T.__bases__ == (BaseException,),
            "doc": T.__doc__,
            "exposed_as": [n for m in (_kestrel_core, other) for n, v in vars(m).items() if v is T],
            "importable": importable,
            "in_sys_modules": T.__module__ in sys.modules,
            "args_ok": first.args == ("dictionary changed size during iteration",),
            "str": str(first),
            "cause_none": first.__cause__ is None,
            "suppress": first.__suppress_context__,
            "context_none": first.__context__ is None,
            "handler_context": in_handler.__context__ is handled,
            "handler_cause_none": in_handler.__cause__ is None,
        })
    """))
    r = child.result
    assert r["same_type"] and r["other_module_object"] and r["same_type_other_module"]
    assert (r["name"], r["qualname"], r["module"]) == ("InternalFailure", "InternalFailure", FAILURE_MODULE)
    assert r["bases_ok"]
    assert r["doc"].startswith("Raised when a failure occurs in kestrel's compiled code")
    assert r["exposed_as"] == []
    assert not r["importable"] and not r["in_sys_modules"]
    assert r["args_ok"] and r["str"] == SIZE_CHANGED
    assert r["cause_none"] and r["suppress"] is False and r["context_none"]
    assert r["handler_context"] and r["handler_cause_none"]


# ---------------------------------------------------------------------------
# Failure reports, the hint and KESTREL_BACKTRACE.
# ---------------------------------------------------------------------------

def test_report_names_thread_source_location_and_message() -> None:
    child = ok(run_child("""
        import ctypes, threading
        with open(f"/proc/self/task/{threading.get_native_id()}/comm") as fh:
            main_name = fh.read().strip()
        mark("main")
        size_change_failure()
        def worker() -> None:
            ctypes.CDLL(None).prctl(15, b"kst-worker", 0, 0, 0)  # PR_SET_NAME
            mark("worker")
            size_change_failure()
        thread = threading.Thread(target=worker)
        thread.start()
        thread.join()
        emit({"main_name": main_name})
    """))
    (main,) = reports(child.phase("main"))
    assert main["thread"] == child.result["main_name"]
    assert main["message"] == SIZE_CHANGED
    assert main["file"].strip() and int(main["line"]) > 0
    (worker,) = reports(child.phase("worker"))
    assert worker["thread"] == "kst-worker"
    assert worker["message"] == SIZE_CHANGED


@pytest.mark.parametrize(
    "backtrace",
    [pytest.param(None, id="unset"), pytest.param("0", id="zero"), pytest.param("", id="empty")],
)
def test_hint_follows_only_the_first_report_when_traces_are_off(backtrace: str | None) -> None:
    child = ok(run_child("""
        mark("first")
        size_change_failure()
        mark("second")
        size_change_failure()
        emit({})
    """, backtrace))
    first, second = child.phase("first"), child.phase("second")
    assert len(first) == 2 and REPORT.fullmatch(first[0]), first
    assert first[1] == HINT
    assert len(second) == 1 and REPORT.fullmatch(second[0]), second


@pytest.mark.parametrize("backtrace", ["1", "full"])
def test_every_report_ends_with_a_stack_trace_when_traces_are_on(backtrace: str) -> None:
    child = ok(run_child("""
        mark("first")
        size_change_failure()
        mark("second")
        size_change_failure()
        emit({})
    """, backtrace))
    for name in ("first", "second"):
        lines = child.phase(name)
        assert REPORT.fullmatch(lines[0]), lines
        assert lines[1] == TRACE_HEADER
        assert len(lines) > 2, "the stack trace has no frame lines"
        assert HINT not in lines
        assert len(reports(lines)) == 1


# ---------------------------------------------------------------------------
# Resume rule: an InternalFailure raised by a caller's hook.
# ---------------------------------------------------------------------------

RESUME_BODY = """
    T = failure_type()
    class NoText:
        def __str__(self) -> str:
            raise RuntimeError("no text")
    raised = T({args})
    raised.extra_attribute = 1
    mark("resume")
    try:
        call_at({place!r}, raised)
        got = None
    except BaseException as exc:
        got = exc
    mark("after")
    out = describe(got)
    out.update(
        same_object=got is raised,
        same_type=type(got) is T,
        context=repr(got.__context__),
        cause=repr(got.__cause__),
        has_extra_attribute=hasattr(got, "extra_attribute"),
        last_exc_set=hasattr(sys, "last_exc"),
        next=ordinary_call(),
    )
    emit(out)
"""


def check_resumed(child: Child, message: str) -> None:
    """The call raised a fresh InternalFailure with `message`; fd 2 shows banner and traceback."""
    r = child.result
    assert r["type"] == "InternalFailure" and r["same_type"]
    assert r["args"] == [message]
    assert not r["same_object"]
    assert (r["context"], r["cause"]) == ("None", "None")
    assert not r["has_extra_attribute"]
    assert not r["last_exc_set"]
    assert r["next"] == [2000.0]
    lines = child.phase("resume")
    assert BANNER in lines, lines
    start = lines.index(BANNER)
    assert lines[start + 1] == BANNER_TAIL
    assert lines[start + 2] == "Traceback (most recent call last):"
    assert any(line.strip() == "raise self.exc" for line in lines[start:])
    assert lines[-1].startswith(f"{FAILURE_MODULE}.InternalFailure")
    assert reports(lines) == [] and HINT not in lines
    assert child.phase("after") == []


@pytest.mark.parametrize("place", helpers.PLACES)
def test_hook_raising_internal_failure_is_resumed(place: str) -> None:
    child = ok(run_child(RESUME_BODY.format(args='"resumed text"', place=place)))
    check_resumed(child, "resumed text")
    assert child.phase("resume")[-1] == f"{FAILURE_MODULE}.InternalFailure: resumed text"


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param('"a\\udc80b\\udfffc"', "a" + "\ufffd" * 3 + "b" + "\ufffd" * 3 + "c", id="lone-surrogates"),
        pytest.param("NoText()", UNWRAPPED, id="str-raises"),
        pytest.param('"one", "two"', "('one', 'two')", id="two-arguments"),
    ],
)
def test_resumed_text_is_str_of_the_exception(args: str, message: str) -> None:
    child = ok(run_child(RESUME_BODY.format(args=args, place="target_mult.__float__")))
    check_resumed(child, message)


@pytest.mark.parametrize("place", ["target_mult.__float__", "on_error_mode.__index__"])
def test_subclass_of_internal_failure_is_not_resumed(place: str) -> None:
    child = ok(run_child(f"""
        T = failure_type()
        class Sub(T):
            pass
        raised = Sub("sub text")
        mark("call")
        try:
            call_at({place!r}, raised)
            got = None
        except BaseException as exc:
            got = exc
        emit({{"same_object": got is raised, "args": list(raised.args), "next": ordinary_call()}})
    """))
    assert child.result["same_object"]
    assert child.result["args"] == ["sub text"]
    assert child.phase("call") == []
    assert child.result["next"] == [2000.0]


# ---------------------------------------------------------------------------
# The interpreter fails to create an object: "PyObject pointer is null".
# ---------------------------------------------------------------------------

def has_set_nomemory() -> bool:
    if importlib.util.find_spec("_testcapi") is None:
        return False
    import _testcapi

    return hasattr(_testcapi, "set_nomemory") and hasattr(_testcapi, "remove_mem_hooks")


@pytest.mark.skipif(not has_set_nomemory(), reason="needs _testcapi.set_nomemory (CPython test build module)")
def test_interpreter_allocation_failure_becomes_null_pointer_failure() -> None:
    # Make exactly one interpreter allocation fail, at every position in turn
    # from the start of the call: the positions that fall on the result list
    # or on one of its 300 floats must all give the same outcome.
    child = ok(run_child("""
        import _testcapi
        unraisable = []
        sys.unraisablehook = lambda u: unraisable.append(type(u.exc_value).__name__)
        strings = [f"{i}.5 kg" for i in range(300)]
        table = {"kg": PLAIN_UNIT}
        outcomes = []
        for start in range(400):
            unraisable.clear()
            _testcapi.set_nomemory(start, start + 1)
            try:
                fast_fused_normalize(strings, table, 1.0, 0.0, 1, False, "kg")
            except BaseException as exc:
                _testcapi.remove_mem_hooks()
                outcomes.append([type(exc).__name__, str(exc), list(unraisable)])
            else:
                _testcapi.remove_mem_hooks()
                outcomes.append(["ok", "", list(unraisable)])
        mark("done")
        emit({"outcomes": outcomes, "next": ordinary_call()})
    """))
    outcomes = child.result["outcomes"]
    kinds = {kind for kind, _, _ in outcomes}
    assert kinds <= {"ok", "InternalFailure", "MemoryError"}, kinds
    null = [o for o in outcomes if o[0] == "InternalFailure"]
    # Two allocations for the list, and one per float beyond the interpreter's free list.
    assert len(null) >= 100, outcomes
    assert all(message == NULL_OBJECT and seen == ["MemoryError"] for _, message, seen in null), null
    assert report_messages(child.phase("")) == [NULL_OBJECT] * len(null)
    assert child.result["next"] == [2000.0]


# ---------------------------------------------------------------------------
# The module's own memory is exhausted: the process aborts.
# ---------------------------------------------------------------------------

ITEMS = 30_000_000


@pytest.mark.parametrize(
    ("backtrace", "follows"),
    [pytest.param(None, HINT, id="hint"), pytest.param("1", TRACE_HEADER, id="stack-trace")],
)
def test_exhausted_module_memory_aborts_the_process(backtrace: str | None, follows: str) -> None:
    child = run_child(f"""
        import resource
        strings = ["1 kg"] * {ITEMS}
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        with open("/proc/self/status") as fh:
            size = next(int(line.split()[1]) for line in fh if line.startswith("VmSize:")) * 1024
        # Leave 64 MiB of address space: far less than the float buffer needs.
        resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
        mark("call")
        fast_fused_normalize(strings, {{"kg": PLAIN_UNIT}}, 1.0, 0.0, 1, False, "kg")
        mark("returned")
    """, backtrace)
    assert child.returncode == -signal.SIGABRT, child.stderr
    lines = child.phase("call")
    assert lines[:2] == [f"memory allocation of {8 * ITEMS} bytes failed", follows], lines
    assert "@@ returned" not in child.stderr
    assert "Traceback" not in child.stderr and "MemoryError" not in child.stderr
