"""Instructions per call, counted by callgrind: the module's own against the
interpreter's own, with where the module's go.

    make bench-instructions          # report
    make bench-instructions-check    # report, then fail on a regression

Each row calls one function on the built-in stand-ins of `standins.py`, in
a loop of calls with explicit arguments (`f(image, 5, 6, 7, color)`, never
`f(*args)`), once with the extension module's function and once with its
plain-Python twin (`plain_shape.py`, `plain_framepack.py`). Each side runs
twice under callgrind, with N and with 11 N calls; the difference divided
by 10 N is the cost of one call, with start-up and imports cancelled out.
Callgrind counts instructions, so the figures are the same on every run.

Every instruction of a run is charged to the function it executes in:

- eval: the interpreter's evaluation loop and frame handling (`EVAL`);
- extension: the extension module's own machine code;
- C API: everything else, the work of the operations and the stand-ins.

The plain side runs the function's body in the evaluation loop, so the
interpreter's own instructions for a call are the plain side's eval minus
the extension side's (the loop and the call instruction are common to
both). The module's own instructions are the extension's code plus the C-API
work that it does beyond the plain side's: extension + C API (extension
side) minus C API (plain side). The ratio of the two is the `own ratio`.

Categories. The extension is built with debug information (`-g`, same code
otherwise), so callgrind charges each instruction, and each call that the
extension makes, to a source file and line, inlined headers included. An
instruction or call of the extension goes to the category of its file
(`FILE_CATEGORIES`: the global cache and lookups, binding, the failure site,
the reference-count macros of the interpreter's headers). A call goes to
the category of its callee instead when the callee is one of
`CALLEE_CATEGORIES` (number operations and comparisons, thread-state and
recursion-guard functions, deallocation). Calls that the evaluation loop
makes are charged the same way by callee, on both sides. Each category of
the module's own is then the extension side's minus the plain side's;
"operations" holds the C-API calls that both sides make (attribute reads,
slices, tuples, the dict store of the paint step, ...), so it is what is left
once the calls both make cancel. A call's cost is inclusive, so a callee
that runs Python code again (the stand-in encoder) charges that code to the
call on both sides alike.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
BASELINE = HERE / "instructions-baseline.json"
GOAL = 0.40  # the module's own instructions per call, at most, of the interpreter's
TOLERANCE = 1.10  # a row whose module-own count grows by more than 10 % fails the check
CALLS = 2000

# (row, module, function, call expression, setup)
ROWS = [
    ("circle", "shape", "circle", "f(image, 5, 6, 7, color)", "image, color = standins.Image(), standins.COLOR"),
    ("rectangle", "shape", "rectangle", "f(image, 5, 6, 7, 8, color)",
     "image, color = standins.Image(), standins.COLOR"),
    ("framepack, PNG 8-bit", "framepack", "framepack", "f(image)", "image = standins.IMAGE_U8"),
    ("framepack, PNG 16-bit (conversion)", "framepack", "framepack", "f(image)", "image = standins.IMAGE_F32"),
    ("framepack, JPEG", "framepack", "framepack", "f(image, '.jpg')", "image = standins.IMAGE_U8"),
    ("framepack, TIFF (conversion)", "framepack", "framepack", "f(image, '.tiff')", "image = standins.IMAGE_F32"),
]

DRIVER = """
import sys
sys.path.insert(0, {here!r})
import tessaro.testing
tessaro.testing.use_cupy_or_standin()
import standins, plain_framepack, plain_shape
import tessaro.io.framepack as framepack
import tessaro.draw.shape as shape
plain = {{"shape": plain_shape, "framepack": plain_framepack}}[{module!r}]
native = {{"shape": shape, "framepack": framepack}}[{module!r}]
f = getattr(native if sys.argv[1] == "extension" else plain, {function!r})
{setup}

def loop(f, image, n):
    for _ in range(n):
        {call}

with standins.rebound(framepack, plain_framepack, **standins.FRAMEPACK_GLOBALS), \\
        standins.rebound(shape, plain_shape, **standins.SHAPE_GLOBALS):
    loop(f, image, 1)
    loop(f, image, int(sys.argv[2]))
"""

EVAL = {"_PyEval_EvalFrameDefault", "_PyEvalFramePushAndInit", "_PyFrame_ClearExceptCode",
        "_PyEval_FrameClearAndPop", "_PyEval_Vector", "clear_thread_frame"}

CATEGORIES = ["global lookups", "binding", "comparisons and arithmetic", "thread-state lookups",
              "refcounting", "failure-site bookkeeping", "operations and the rest"]

# The extension's source files (or headers inlined into it) by category.
FILE_CATEGORIES = [
    (re.compile(r"frame/globals\.(h|cpp)$"), "global lookups"),
    (re.compile(r"frame/(binding\.cpp|function\.h)$"), "binding"),
    (re.compile(r"frame/failure\.h$"), "failure-site bookkeeping"),
    (re.compile(r"frame/numbers\.h$"), "comparisons and arithmetic"),
    (re.compile(r"frame/recursion_guard\.h$"), "thread-state lookups"),
    (re.compile(r"(refcount\.h|object\.h|frame/ref\.h)$"), "refcounting"),
]

# The extension's functions by category, for code that is not inlined from
# a header of FILE_CATEGORIES.
FUNCTION_CATEGORIES = [
    (re.compile(r"get_global|get_builtin|GlobalCache"), "global lookups"),
    (re.compile(r"bind_arguments|match_keyword|check_argument_types|argument_wrapper"), "binding"),
]

# Callees whose calls are charged to a category, whoever makes them.
CALLEE_CATEGORIES = [
    (re.compile(r"^(PyNumber_|_PyNumber_|PyObject_RichCompare|_PyLong_(Add|Subtract|Multiply)$|long_(add|sub|pow|richcompare)|"
                r"bool_and$)"), "comparisons and arithmetic"),
    (re.compile(r"^(Py_EnterRecursiveCall|Py_LeaveRecursiveCall|_Py_CheckRecursiveCall|"
                r"PyThreadState_Get|_PyThreadState_GetCurrent|PyErr_Occurred|__tls_get_addr)$"),
     "thread-state lookups"),
    (re.compile(r"^_Py_Dealloc$|dealloc$|Dealloc$"), "refcounting"),
]


def first_match(table: list[tuple[re.Pattern[str], str]], text: str) -> str | None:
    for pattern, category in table:
        if pattern.search(text):
            return category
    return None


def extension_category(function: str, path: str, inlined: str) -> str:
    """The category of an instruction or call site of the extension."""
    return (first_match(FILE_CATEGORIES, inlined) if inlined else None) \
        or first_match(FUNCTION_CATEGORIES, function) \
        or first_match(FILE_CATEGORIES, path) or "operations"


def is_extension(object_file: str) -> bool:
    return "tessaro" in object_file and object_file.endswith(".so")


def parse(path: Path) -> dict[str, collections.Counter[str]]:
    """Self costs by part, and the categorised costs of one callgrind run."""
    parts: collections.Counter[str] = collections.Counter()
    categories: collections.Counter[str] = collections.Counter()
    ob = fl = fi = fn = cfn = ""
    cob: str | None = None
    pending_call = False
    for line in path.read_text(errors="replace").splitlines():
        if not line or line[0] == "#":
            continue
        head = line[0]
        if head.isdigit() or head in "+-*":
            fields = line.split()
            if len(fields) < 2:
                continue
            cost = int(fields[1])
            extension = is_extension(ob)
            in_eval = not extension and fn in EVAL
            if pending_call:
                pending_call = False
                callee_object = ob if cob is None else cob
                callee_counted = is_extension(callee_object) or (cfn in EVAL and not extension)
                cob = None
                if callee_counted:
                    pass  # the callee's own lines are counted where they run
                elif extension:
                    categories[first_match(CALLEE_CATEGORIES, cfn)
                               or extension_category(fn, fl, fi)] += cost
                elif in_eval and (category := first_match(CALLEE_CATEGORIES, cfn)):
                    categories[category] += cost
            elif extension:
                parts["extension"] += cost
                categories[extension_category(fn, fl, fi)] += cost
            elif in_eval:
                parts["eval"] += cost
            else:
                parts["C API"] += cost
            continue
        key, _, value = line.partition("=")
        if key == "ob":
            ob = value
        elif key == "fl":
            fl, fi = value, ""
        elif key in ("fi", "fe"):
            fi = "" if value == fl else value
        elif key == "fn":
            fn, fi = value, ""
        elif key == "cfn":
            cfn = value
        elif key == "cob":
            cob = value
        elif key == "calls":
            pending_call = True
    return {"parts": parts, "categories": categories}


def profile(driver: Path, side: str, n: int, out: Path) -> dict[str, collections.Counter[str]]:
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/"),
           "PYTHONHASHSEED": "0", "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1",
           "PYTHONPATH": os.environ.get("PYTHONPATH", ""), "LANG": "C.UTF-8"}
    subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--separate-threads=yes",
         "--compress-strings=no", "--compress-pos=no", sys.executable,
         str(driver), side, str(n)],
        check=True, capture_output=True, env=env,
    )
    # Only the main thread's file: worker threads of the libraries (OpenCV,
    # BLAS) spin for as long as the scheduler lets them, a figure that
    # changes from run to run.
    return parse(out.with_name(out.name + "-01"))


def per_call(driver: Path, side: str, folder: Path) -> dict[str, dict[str, float]]:
    small = profile(driver, side, CALLS, folder / f"{side}-small.out")
    large = profile(driver, side, 11 * CALLS, folder / f"{side}-large.out")
    return {
        what: {k: (large[what][k] - small[what][k]) / (10 * CALLS)
               for k in set(large[what]) | set(small[what])}
        for what in ("parts", "categories")
    }


def measure_row(row: tuple[str, str, str, str, str]) -> dict[str, object]:
    label, module, function, call, setup = row
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        driver = folder / "driver.py"
        driver.write_text(DRIVER.format(here=str(HERE), module=module, function=function,
                                        call=call, setup=setup))
        ext = per_call(driver, "extension", folder)
        plain = per_call(driver, "plain", folder)
    interpreter_own = plain["parts"]["eval"] - ext["parts"]["eval"]
    module_own = ext["parts"]["extension"] + ext["parts"]["C API"] - plain["parts"]["C API"]
    named = CATEGORIES[:-1]
    breakdown = {c: ext["categories"].get(c, 0.0) - plain["categories"].get(c, 0.0) for c in named}
    breakdown[CATEGORIES[-1]] = module_own - sum(breakdown.values())
    return {"row": label, "module_own": round(module_own), "interpreter_own": round(interpreter_own),
            "ratio": module_own / interpreter_own,
            "breakdown": {k: round(v) for k, v in breakdown.items()},
            "totals": {"extension side": round(sum(ext["parts"].values())),
                       "plain side": round(sum(plain["parts"].values()))}}


def report(results: list[dict[str, object]]) -> str:
    lines = ["| row | module's own | interpreter's own | own ratio | goal | call, extension / plain |",
             "| --- | --- | --- | --- | --- | --- |"]
    for r in results:
        verdict = "met" if r["ratio"] <= GOAL else "OVER"  # type: ignore[operator]
        totals = r["totals"]
        lines.append(f"| {r['row']} | {r['module_own']} | {r['interpreter_own']} | {r['ratio']:.3f} | "
                     f"≤ {GOAL} {verdict} | {totals['extension side']} / {totals['plain side']} |")  # type: ignore[index]
    lines += ["", "Where the module's own instructions go, per call:", "",
              "| category | " + " | ".join(str(r["row"]) for r in results) + " |",
              "| --- |" + " --- |" * len(results)]
    for category in CATEGORIES:
        lines.append(f"| {category} | " + " | ".join(str(r["breakdown"][category])  # type: ignore[index]
                                                     for r in results) + " |")
    return "\n".join(lines)


def check(results: list[dict[str, object]]) -> list[str]:
    baseline = {b["row"]: b["module_own"] for b in json.loads(BASELINE.read_text())["rows"]}
    failures = []
    for r in results:
        before = baseline.get(r["row"])  # type: ignore[arg-type]
        if before is None:
            failures.append(f"{r['row']}: no baseline")
        elif r["module_own"] > before * TOLERANCE:  # type: ignore[operator]
            failures.append(f"{r['row']}: {r['module_own']} instructions against the baseline's "
                            f"{before} (more than {TOLERANCE - 1:.0%} over)")
    return failures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true",
                        help=f"fail when a row's module-own count exceeds {BASELINE.name} by 10 %%")
    parser.add_argument("--write-baseline", action="store_true", help=f"store the counts in {BASELINE.name}")
    arguments = parser.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("valgrind (callgrind) is not installed")
    with concurrent.futures.ProcessPoolExecutor(max_workers=min(len(ROWS), os.cpu_count() or 1)) as pool:
        results = list(pool.map(measure_row, ROWS))
    print(report(results), flush=True)
    if arguments.write_baseline:
        BASELINE.write_text(json.dumps({"rows": [{"row": r["row"], "module_own": r["module_own"],
                                                  "interpreter_own": r["interpreter_own"]}
                                                 for r in results]}, indent=1) + "\n")
    if arguments.check:
        failures = check(results)
        if failures:
            sys.exit("instruction regression:\n" + "\n".join(failures))
        print(f"\nNo row exceeds {BASELINE.name} by more than {TOLERANCE - 1:.0%}.")


if __name__ == "__main__":
    main()
