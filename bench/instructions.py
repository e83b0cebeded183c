"""Where the instructions of a call go, by callgrind: a breakdown behind the
glue-cost and keyword rows of `run.py`. Needs valgrind; not part of
`make bench`. Run with `.venv/bin/python bench/instructions.py`.

Each case runs a loop of calls on the built-in stand-ins twice under
callgrind, with N and with 11 N calls, and takes the difference, so that
start-up and import costs cancel; what is left, divided by 10 N, is the
cost of one call. That cost is split into the interpreter's evaluation loop
and frame handling ("eval"), the extension module's own machine code
("extension") and everything else: the C-API work of the operations
themselves and of the stand-ins, which both sides do ("C API").

For the glue rows, the plain-Python side's eval part minus the extension
side's (the loop and the call instruction, common to both) is the Python
function's own glue, and the extension side's non-eval part minus the
plain side's is the extension's: the "net glue" ratio compares the two.
"""

from __future__ import annotations

import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent

DRIVER = """
import sys
sys.path.insert(0, {here!r})
import tessaro.testing
tessaro.testing.use_cupy_or_standin()
import standins, plain_framepack, plain_shape
import tessaro.io.framepack as fm
import tessaro.draw.shape as shape
side, case, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
native = side == "extension"
image, color = standins.Image(), standins.COLOR
runtime = lambda names: {{"".join([k[:1], k[1:]]): v for k, v in names.items()}}
CASES = {{
    "circle": (shape.circle if native else plain_shape.circle, (image, 5, 6, 7, color), None),
    "rectangle": (shape.rectangle if native else plain_shape.rectangle, (image, 5, 6, 7, 8, color), None),
    "framepack": (fm.framepack if native else plain_framepack.framepack, (standins.IMAGE_U8,), None),
    "circle, names built at run time": (shape.circle if native else plain_shape.circle, (), runtime(
        dict(image=image, center_x=5, center_y=6, radius=7, color=color))),
}}
f, args, kw = CASES[case]
with standins.rebound(fm, plain_framepack, **standins.FRAMEPACK_GLOBALS), \\
        standins.rebound(shape, plain_shape, **standins.SHAPE_GLOBALS):
    if kw is None:
        for _ in range(n):
            f(*args)
    else:
        for _ in range(n):
            f(**kw)
"""

EVAL = ("_PyEval_EvalFrameDefault", "_PyEvalFramePushAndInit", "_PyFrame_ClearExceptCode",
        "_PyEval_FrameClearAndPop", "_PyEval_Vector", "clear_thread_frame")


def profile(driver: Path, side: str, case: str, n: int, out: Path) -> collections.Counter[str]:
    env = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1")
    subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable,
         str(driver), side, case, str(n)],
        check=True, capture_output=True, env=env,
    )
    report = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", str(out)],
                            check=True, capture_output=True, text=True).stdout
    parts: collections.Counter[str] = collections.Counter()
    for line in report.splitlines():
        match = re.match(r"\s*([\d,]+) \([ \d.]+%\)\s+(.*)$", line)
        if not match or "PROGRAM TOTALS" in line:
            continue
        cost, where = int(match.group(1).replace(",", "")), match.group(2)
        if "tessaro" in where and ".so" in where:
            parts["extension"] += cost
        elif any(name in where for name in EVAL):
            parts["eval"] += cost
        else:
            parts["C API"] += cost
    return parts


def per_call(driver: Path, side: str, case: str, folder: Path, n: int = 2000) -> dict[str, float]:
    small = profile(driver, side, case, n, folder / "small.out")
    large = profile(driver, side, case, 11 * n, folder / "large.out")
    return {k: (large[k] - small[k]) / (10 * n) for k in ("eval", "extension", "C API")}


def main() -> None:
    if shutil.which("valgrind") is None or shutil.which("callgrind_annotate") is None:
        sys.exit("valgrind (callgrind) is not installed")
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        driver = folder / "driver.py"
        driver.write_text(DRIVER.format(here=str(HERE)))
        print("| case | side | eval | extension | C API | total | net glue ratio |")
        print("| --- | --- | --- | --- | --- | --- | --- |")
        for case in ("circle", "rectangle", "framepack", "circle, names built at run time"):
            ext = per_call(driver, "extension", case, folder)
            plain = per_call(driver, "plain", case, folder)
            glue_ext = ext["extension"] + ext["C API"] - plain["extension"] - plain["C API"]
            glue_plain = plain["eval"] - ext["eval"]
            for side, parts in (("extension", ext), ("plain Python", plain)):
                total = sum(parts.values())
                ratio = ""
                if side == "extension" and "keyword" not in case and "names" not in case:
                    ratio = f"{glue_ext / glue_plain:.2f} ({glue_ext:.0f} / {glue_plain:.0f})"
                print(f"| {case} | {side} | {parts['eval']:.0f} | {parts['extension']:.0f} | "
                      f"{parts['C API']:.0f} | {total:.0f} | {ratio} |", flush=True)


if __name__ == "__main__":
    main()
