"""Instructions per call, counted by callgrind: the module's own against the
interpreter's own, with where the module's go.

    make bench-instructions          # report
    make bench-instructions-check    # report, then fail on a regression or a call dearer
                                     # than the plain function's

Each row calls one function on the built-in stand-ins of `standins.py`, in
a loop of calls with explicit arguments (`f(image, 5, 6, 7, color)`, never
`f(*args)`), with the extension module's function and with its plain-Python
twin (`plain_shape.py`, `plain_framepack.py`), one loop after the other in
one process. The process runs three times under callgrind: N calls of
each, 11 N of the extension's and N of the plain one's, and N and 11 N;
the differences divided by 10 N are the costs of one call of each side,
with start-up and imports cancelled out. The three runs are made in three
memory layouts (the environment padded to three lengths), and the layout
with the fewest instructions gives the row: now and then a layout makes one
lookup by address collide on every call of one side, about 900
instructions that belong to neither. Callgrind counts instructions, and
every run starts from the same paths and command line, with the C
allocator and without the cyclic collector in the loops, so the figures
are the same on every run. (Some of the interpreter's caches are indexed by
address, so another checkout folder or machine may move a row by a few
instructions; running both sides in each process keeps those moves alike
on both sides.)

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

Categories. The extension is built with debug information (`-g`, the same
code otherwise), so callgrind charges each of its instructions, and each call
that it makes, to a source file and line, inlined headers included. The
module's own instructions are split thus:

- an instruction of the extension goes to the category of its file
  (`FILE_CATEGORIES`: frame/call.cpp's entry, with the native call count and
  the monitoring scope, and binding; the reference-count functions of the
  interpreter's headers; the frame headers that module sources inline:
  frame/ref.h, `Ref`, for refcounting, frame/traceback.h, the failure site,
  and frame/publication.h, the argument wrapper, for binding), or of its
  function when its file has none
  (`FUNCTION_CATEGORIES`: the global lookups);
- a call goes to the category of its callee when the callee is one of
  `CALLEE_CATEGORIES` (number operations and comparisons, the recursion
  guards and the thread-state reads they make, deallocation), on both
  sides: the evaluation loop's calls are charged the same way. The cost of a call is inclusive.
  A call that the global lookups make goes to them (the interpreter's
  `LOAD_GLOBAL` makes none);
- each such category of the module's own is the extension side's minus the
  plain side's, so where both sides make the same calls (the int
  operations, the deallocations of the same temporaries) they cancel, and a
  negative figure means the extension does less of that than the
  interpreter;
- "operations and the rest" is what remains: the extension's code of the
  body steps, and the C-API work that it does beyond the plain side's in the
  operations both make (attribute reads without the interpreter's inline
  caches, slices, tuples, the paint step's store, ...).

The interpreter's own refcounting, its inline caches and its thread-state
reads are in its evaluation loop and cannot be told apart from the rest of
its own instructions; the categories split the module's side only.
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
from pathlib import Path

HERE = Path(__file__).resolve().parent
BASELINE = HERE / "instructions-baseline.json"
WORK = HERE.parent / "build" / "instructions"  # the drivers and callgrind's files
GOAL = 1.0  # a whole call of the extension's function, at most, of the plain function's
TOLERANCE = 1.10  # a row whose module-own count grows by more than 10 % fails the check
CALLS = 2000

# (row, module, function, call expression, setup)
ROWS = [
    (
        "circle",
        "shape",
        "circle",
        "f(image, 5, 6, 7, color)",
        "image, color = standins.Image(), standins.COLOR",
    ),
    (
        "rectangle",
        "shape",
        "rectangle",
        "f(image, 5, 6, 7, 8, color)",
        "image, color = standins.Image(), standins.COLOR",
    ),
    ("framepack, PNG 8-bit", "framepack", "framepack", "f(image)", "image = standins.IMAGE_U8"),
    (
        "framepack, PNG 16-bit (conversion)",
        "framepack",
        "framepack",
        "f(image)",
        "image = standins.IMAGE_F32",
    ),
    ("framepack, JPEG", "framepack", "framepack", "f(image, '.jpg')", "image = standins.IMAGE_U8"),
    (
        "framepack, TIFF (conversion)",
        "framepack",
        "framepack",
        "f(image, '.tiff')",
        "image = standins.IMAGE_F32",
    ),
]

DRIVER = """
import gc, sys
sys.path.insert(0, {here!r})
import tessaro.testing
tessaro.testing.use_cupy_or_standin()
import standins, plain_framepack, plain_shape
import tessaro.io.framepack as framepack
import tessaro.draw.shape as shape
plain = {{"shape": plain_shape, "framepack": plain_framepack}}[{module!r}]
native = {{"shape": shape, "framepack": framepack}}[{module!r}]
extension_f, plain_f = getattr(native, {function!r}), getattr(plain, {function!r})
{setup}

def loop(f, image, n):
    for _ in range(n):
        {call}

with standins.rebound(framepack, plain_framepack, **standins.FRAMEPACK_GLOBALS), \\
        standins.rebound(shape, plain_shape, **standins.SHAPE_GLOBALS):
    loop(extension_f, image, 1)
    loop(plain_f, image, 1)
    # The cyclic collector's passes cost what the heap holds, which depends
    # on everything the process loaded; they are not the calls' own work.
    gc.disable()
    loop(extension_f, image, int(sys.argv[1]))
    loop(plain_f, image, int(sys.argv[2]))
"""

EVAL = {
    "_PyEval_EvalFrameDefault",
    "_PyEvalFramePushAndInit",
    "_PyFrame_ClearExceptCode",
    "_PyEval_FrameClearAndPop",
    "_PyEval_Vector",
    "clear_thread_frame",
}

CATEGORIES = [
    "global lookups",
    "binding",
    "comparisons and arithmetic",
    "recursion guards",
    "refcounting",
    "failure-site bookkeeping",
    "operations and the rest",
]

# The extension's source files (or headers inlined into it) by category.
FILE_CATEGORIES = [
    (re.compile(r"frame/(call\.cpp|publication\.h)$"), "binding"),
    (re.compile(r"(refcount\.h|object\.h|frame/ref\.h)$"), "refcounting"),
    (re.compile(r"frame/traceback\.h$"), "failure-site bookkeeping"),
]

# The extension's functions by category, for code that is not inlined from
# a file of FILE_CATEGORIES.
FUNCTION_CATEGORIES = [
    (re.compile(r"get_global|get_builtin"), "global lookups"),
]


def source_category(source: str) -> str | None:
    """The category of the code of the file `source`, if it has one."""
    return first_match(FILE_CATEGORIES, source)


# Callees whose calls are charged to a category, whoever makes them.
CALLEE_CATEGORIES = [
    (
        re.compile(
            r"^(PyNumber_|_PyNumber_|PyObject_RichCompare|_PyLong_(Add|Subtract|Multiply)$|"
            r"long_(add|sub|pow|richcompare)|bool_and$|PyLong_From(Long|Ssize_t)$)"
        ),
        "comparisons and arithmetic",
    ),
    (
        re.compile(
            r"^(Py_EnterRecursiveCall|Py_LeaveRecursiveCall|_Py_CheckRecursiveCall|"
            r"Py_GetRecursionLimit|PyThreadState_Get|_PyThreadState_GetCurrent|PyErr_Occurred|"
            r"__tls_get_addr)$"
        ),
        "recursion guards",
    ),
    (re.compile(r"^_Py_Dealloc$|dealloc$|Dealloc$"), "refcounting"),
]


def first_match(table: list[tuple[re.Pattern[str], str]], text: str) -> str | None:
    for pattern, category in table:
        if pattern.search(text):
            return category
    return None


def extension_category(function: str, path: str, inlined: str, line: int) -> str:
    """The category of an instruction or call site of the extension: that of
    its source (the header inlined there, else the function's file), else
    that of its function."""
    return (
        source_category(inlined or path)
        or first_match(FUNCTION_CATEGORIES, function)
        or "operations"
    )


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
                    category = first_match(CALLEE_CATEGORIES, cfn)
                    if category is None:
                        # The operations that both sides do are left to the
                        # remainder; only the lookups are the module's alone.
                        site = extension_category(fn, fl, fi, int(fields[0]))
                        category = site if site == "global lookups" else "operations"
                    categories[category] += cost
                elif in_eval and (category := first_match(CALLEE_CATEGORIES, cfn)):
                    categories[category] += cost
            elif extension:
                parts["extension"] += cost
                categories[extension_category(fn, fl, fi, int(fields[0]))] += cost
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


# The size of the measured process's command line and environment together,
# padded to this: they lie at the top of its stack, so their length decides
# where everything on the stack lies, and with it how some lookups by
# address collide. Without the padding, the caller's PATH or the checkout's
# folder could move a row by about 900 instructions.
LAYOUT_BYTES = 4096
# Even so, a layout now and then makes one lookup collide on every call of a
# row, on one side: each row is measured in LAYOUTS layouts, LAYOUT_STEP
# bytes of padding apart, and the one with the fewest instructions on both
# sides together is the row's figure.
LAYOUTS = 3
LAYOUT_STEP = 160


def layout_padding(arguments: list[str], env: dict[str, str], layout: int) -> str:
    used = sum(len(os.fsencode(a)) + 1 for a in arguments)
    used += sum(len(os.fsencode(f"{k}={v}")) + 1 for k, v in env.items())
    used += len("TESSARO_LAYOUT_PADDING=") + 1
    room = LAYOUT_BYTES - LAYOUT_STEP * (LAYOUTS - 1)
    if used > room:
        raise SystemExit(f"command line and environment take {used} bytes, over {room}")
    return "x" * (LAYOUT_BYTES - used - LAYOUT_STEP * layout)


def profile(
    driver: Path, extension_calls: int, plain_calls: int, out: Path, layout: int
) -> dict[str, collections.Counter[str]]:
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.environ.get("HOME", "/"),
        "PYTHONHASHSEED": "0",
        "OPENBLAS_NUM_THREADS": "1",
        "OMP_NUM_THREADS": "1",
        # Every run must load the same way: a first run that wrote
        # bytecode caches would be charged for it.
        "PYTHONDONTWRITEBYTECODE": "1",
        # The C allocator instead of the interpreter's own: the cost of
        # one of the latter's allocations depends on how full its pools
        # happen to be when the loop starts, which shifts with anything
        # loaded before (a rebuilt extension is enough), while malloc's
        # per-thread caches serve a loop's allocations at the same cost
        # every time. Both sides allocate through it alike.
        "PYTHONMALLOC": "malloc",
        "PYTHONPATH": os.pathsep.join(
            str(Path(entry).resolve())
            for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep)
            if entry
        ),
        "LANG": "C.UTF-8",
    }
    # The counts are written with the same number of digits, so that every
    # run's command line, and so its memory layout, is the same.
    counts = [f"{extension_calls:06d}", f"{plain_calls:06d}"]
    command = [
        "valgrind",
        "--tool=callgrind",
        f"--callgrind-out-file={out}",
        "--separate-threads=yes",
        "--compress-strings=no",
        "--compress-pos=no",
        sys.executable,
        str(driver),
        *counts,
    ]
    env["TESSARO_LAYOUT_PADDING"] = layout_padding(command[-4:], env, layout)
    subprocess.run(command, check=True, capture_output=True, env=env, cwd=driver.parent)
    # Only the main thread's file: worker threads of the libraries (OpenCV,
    # BLAS) spin for as long as the scheduler lets them, a figure that
    # changes from run to run.
    return parse(out.with_name(out.name + "-01"))


def difference(
    large: dict[str, collections.Counter[str]],
    small: dict[str, collections.Counter[str]],
    calls: int,
) -> dict[str, dict[str, float]]:
    return {
        what: {
            k: (large[what][k] - small[what][k]) / calls
            for k in set(large[what]) | set(small[what])
        }
        for what in ("parts", "categories")
    }


def per_call(
    driver: Path, folder: Path, layout: int
) -> tuple[dict[str, dict[str, float]], dict[str, dict[str, float]]]:
    """The extension side's and the plain side's cost of one call. Both
    sides run in every process, so that they share one memory layout (and
    with it how the interpreter's caches by address collide)."""
    base = profile(driver, CALLS, CALLS, folder / "base.out", layout)
    more_extension = profile(driver, 11 * CALLS, CALLS, folder / "extension.out", layout)
    more_plain = profile(driver, CALLS, 11 * CALLS, folder / "plain.out", layout)
    return (difference(more_extension, base, 10 * CALLS), difference(more_plain, base, 10 * CALLS))


def least_collided(
    driver: Path, folder: Path
) -> tuple[dict[str, dict[str, float]], dict[str, dict[str, float]]]:
    """per_call in the layout with the fewest instructions on both sides."""
    measured = [per_call(driver, folder, layout) for layout in range(LAYOUTS)]
    return min(measured, key=lambda sides: sum(sum(side["parts"].values()) for side in sides))


def measure_row(row: tuple[str, str, str, str, str]) -> dict[str, object]:
    label, module, function, call, setup = row
    # A fixed folder per row: the paths that a run sees (and so the memory
    # layout, which decides how some of the interpreter's lookups by address
    # collide) are the same on every run.
    folder = WORK / re.sub(r"[^a-z0-9]+", "-", label.lower()).strip("-")
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    driver = folder / "driver.py"
    driver.write_text(
        DRIVER.format(here=str(HERE), module=module, function=function, call=call, setup=setup)
    )
    ext, plain = least_collided(driver, folder)
    interpreter_own = plain["parts"]["eval"] - ext["parts"]["eval"]
    module_own = ext["parts"]["extension"] + ext["parts"]["C API"] - plain["parts"]["C API"]
    named = CATEGORIES[:-1]
    breakdown = {c: ext["categories"].get(c, 0.0) - plain["categories"].get(c, 0.0) for c in named}
    breakdown[CATEGORIES[-1]] = module_own - sum(breakdown.values())
    return {
        "row": label,
        "module_own": round(module_own),
        "interpreter_own": round(interpreter_own),
        "ratio": module_own / interpreter_own,
        "breakdown": {k: round(v) for k, v in breakdown.items()},
        "totals": {
            "extension side": round(sum(ext["parts"].values())),
            "plain side": round(sum(plain["parts"].values())),
        },
    }


def report(results: list[dict[str, object]]) -> str:
    lines = [
        "| row | module's own | interpreter's own | own ratio | call, extension / plain | "
        "whole call | goal |",
        "| --- | --- | --- | --- | --- | --- | --- |",
    ]
    for r in results:
        totals = r["totals"]
        whole = whole_call_ratio(r)
        verdict = "met" if whole <= GOAL else "OVER"
        lines.append(
            f"| {r['row']} | {r['module_own']} | {r['interpreter_own']} | {r['ratio']:.3f} | "
            f"{totals['extension side']} / {totals['plain side']} | {whole:.3f} | "  # type: ignore[index]
            f"≤ {GOAL} {verdict} |"
        )
    lines += [
        "",
        "Where the module's own instructions go, per call:",
        "",
        "| category | " + " | ".join(str(r["row"]) for r in results) + " |",
        "| --- |" + " --- |" * len(results),
    ]
    for category in CATEGORIES:
        lines.append(
            f"| {category} | "
            + " | ".join(
                str(r["breakdown"][category])  # type: ignore[index]
                for r in results
            )
            + " |"
        )
    return "\n".join(lines)


def whole_call_ratio(r: dict[str, object]) -> float:
    totals = r["totals"]
    return totals["extension side"] / totals["plain side"]  # type: ignore[index]


def check(results: list[dict[str, object]]) -> list[str]:
    baseline = {b["row"]: b["module_own"] for b in json.loads(BASELINE.read_text())["rows"]}
    failures = []
    for r in results:
        before = baseline.get(r["row"])  # type: ignore[arg-type]
        if before is None:
            failures.append(f"{r['row']}: no baseline")
        elif r["module_own"] > before * TOLERANCE:  # type: ignore[operator]
            failures.append(
                f"{r['row']}: {r['module_own']} instructions against the baseline's "
                f"{before} (more than {TOLERANCE - 1:.0%} over)"
            )
        if whole_call_ratio(r) > GOAL:
            failures.append(
                f"{r['row']}: a call costs {whole_call_ratio(r):.3f} of the plain "
                f"function's instructions (more than {GOAL})"
            )
    return failures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--check",
        action="store_true",
        help=f"fail when a row's module-own count exceeds {BASELINE.name} by 10 %%",
    )
    parser.add_argument(
        "--write-baseline", action="store_true", help=f"store the counts in {BASELINE.name}"
    )
    arguments = parser.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("valgrind (callgrind) is not installed")
    with concurrent.futures.ProcessPoolExecutor(
        max_workers=min(len(ROWS), os.cpu_count() or 1)
    ) as pool:
        results = list(pool.map(measure_row, ROWS))
    print(report(results), flush=True)
    if arguments.write_baseline:
        BASELINE.write_text(
            json.dumps(
                {
                    "rows": [
                        {
                            "row": r["row"],
                            "module_own": r["module_own"],
                            "interpreter_own": r["interpreter_own"],
                        }
                        for r in results
                    ]
                },
                indent=1,
            )
            + "\n"
        )
    if arguments.check:
        failures = check(results)
        if failures:
            sys.exit("instruction check failed:\n" + "\n".join(failures))
        print(
            f"\nNo row exceeds {BASELINE.name} by more than {TOLERANCE - 1:.0%}, and no call "
            f"costs more than {GOAL} of the plain function's."
        )


if __name__ == "__main__":
    main()
