"""Call-level benchmarks on the built-in stand-ins: the glue cost of each
function, keyword against positional calls, and failing against succeeding
calls."""

from __future__ import annotations

import timeit
from typing import Any

import plain_framepack
import plain_shape
import standins
import tessaro.draw.shape as shape
import tessaro.io.framepack as framepack_module
from report import Row, row
from standins import COLOR, IMAGE_U8, FrozenImage, Image
from timing import compare, progress

GLUE_GOAL = 0.5
KEYWORD_GOAL = 1.3


def timer(stmt: str, **names: Any) -> timeit.Timer:
    return timeit.Timer(stmt, globals=names)


def runtime_name(name: str) -> str:
    """`name` as a new string, equal but not identical to the literal."""
    built = "".join([name[:1], name[1:]])
    assert built == name and built is not name
    return built


# Each call: (label, function name, positional arguments, keyword names).
SHAPE_CALLS = [
    ("circle", (Image(), 5, 6, 7, COLOR), ("image", "center_x", "center_y", "radius", "color")),
    (
        "rectangle",
        (Image(), 5, 6, 7, 8, COLOR),
        ("image", "top_left_x", "top_left_y", "bottom_right_x", "bottom_right_y", "color"),
    ),
]


def glue_rows(rounds: int) -> list[Row]:
    rows = []
    with standins.rebound(shape, plain_shape, **standins.SHAPE_GLOBALS):
        for name, args, _ in SHAPE_CALLS:
            progress(f"glue cost: {name}")
            native = getattr(shape, name)
            plain = getattr(plain_shape, name)
            stmt = "f(" + ", ".join(f"a{i}" for i in range(len(args))) + ")"
            names = {f"a{i}": value for i, value in enumerate(args)}
            comparison = compare(
                timer(stmt, f=native, **names), timer(stmt, f=plain, **names), rounds=rounds
            )
            rows.append(
                row(f"glue cost: `{name}`", f"plain Python `{name}`", comparison, GLUE_GOAL)
            )
    with standins.rebound(framepack_module, plain_framepack, **standins.FRAMEPACK_GLOBALS):
        for label, stmt, image in [
            ("PNG, 8-bit, defaults", "f(image)", standins.IMAGE_U8),
            ("PNG, float", "f(image)", standins.IMAGE_F32),
            ("JPEG", "f(image, '.jpg')", standins.IMAGE_U8),
            ("TIFF, float", "f(image, '.tiff')", standins.IMAGE_F32),
        ]:
            progress(f"glue cost: framepack, {label}")
            assert framepack_module.framepack(image) == plain_framepack.framepack(image)
            comparison = compare(
                timer(stmt, f=framepack_module.framepack, image=image),
                timer(stmt, f=plain_framepack.framepack, image=image),
                rounds=rounds,
            )
            rows.append(
                row(
                    f"glue cost: `framepack` ({label})",
                    "plain Python `framepack`",
                    comparison,
                    GLUE_GOAL,
                )
            )
    return rows


def keyword_pairs(
    function: Any, args: tuple[Any, ...], keywords: tuple[str, ...]
) -> list[tuple[str, timeit.Timer, timeit.Timer]]:
    """(label, keyword call, positional call) for literal and run-time names."""
    arg_names = [f"a{i}" for i in range(len(args))]
    names = dict(zip(arg_names, args))
    literal = "f(" + ", ".join(f"{k}={a}" for k, a in zip(keywords, arg_names)) + ")"
    positional = "f(" + ", ".join(arg_names) + ")"
    built = {runtime_name(k): v for k, v in zip(keywords, args)}
    return [
        (
            "literal names",
            timer(literal, f=function, **names),
            timer(positional, f=function, **names),
        ),
        (
            "names built at run time, `f(**kw)` against `f(*args)`",
            timer("f(**kw)", f=function, kw=built),
            timer("f(*args)", f=function, args=tuple(args)),
        ),
    ]


def keyword_rows(rounds: int) -> list[Row]:
    rows = []
    calls: list[tuple[str, Any, tuple[Any, ...], tuple[str, ...], float | None]] = []
    for name, args, keywords in SHAPE_CALLS:
        calls.append((f"`{name}`", getattr(shape, name), args, keywords, KEYWORD_GOAL))
    framepack_args = (IMAGE_U8, ".png", -1, False)
    framepack_keywords = ("image", "ext", "param", "swap_rb")
    calls.append(
        (
            "`framepack`",
            framepack_module.framepack,
            framepack_args,
            framepack_keywords,
            KEYWORD_GOAL,
        )
    )
    # The same measurement on a plain `def`, for scale; it has no goal.
    calls.append(
        ("plain Python `circle`", plain_shape.circle, SHAPE_CALLS[0][1], SHAPE_CALLS[0][2], None)
    )
    with (
        standins.rebound(shape, plain_shape, **standins.SHAPE_GLOBALS),
        standins.rebound(framepack_module, **standins.FRAMEPACK_GLOBALS),
    ):
        for label, function, args, keywords, goal in calls:
            for how, by_keyword, by_position in keyword_pairs(function, args, keywords):
                progress(f"keywords: {label}, {how}")
                comparison = compare(by_keyword, by_position, rounds=rounds)
                rows.append(
                    row(f"{label} by keyword, {how}", "the same call by position", comparison, goal)
                )
    return rows


def _try(call: str) -> str:
    return f"try:\n    {call}\nexcept Exception:\n    pass"


def failing_call_rows(rounds: int) -> list[Row]:
    """A failing call (at a line that has failed before) against a succeeding one."""
    cases = [
        (
            "`circle`, binding failure (line 4)",
            shape.circle,
            "f(image)",
            "f(image, 5, 6, 7)",
            Image(),
        ),
        (
            "`circle`, body failure (paint, line 23)",
            shape.circle,
            "f(bad, 5, 6, 7)",
            "f(image, 5, 6, 7)",
            Image(),
        ),
        (
            "`framepack`, binding failure (line 9)",
            framepack_module.framepack,
            "f()",
            "f(image)",
            IMAGE_U8,
        ),
        (
            "`framepack`, unsupported format (line 45)",
            framepack_module.framepack,
            "f(image, '.bmp')",
            "f(image, '.png')",
            IMAGE_U8,
        ),
    ]
    rows = []
    with (
        standins.rebound(shape, **standins.SHAPE_GLOBALS),
        standins.rebound(framepack_module, **standins.FRAMEPACK_GLOBALS),
    ):
        for label, function, failing, succeeding, image in cases:
            progress(f"failing call: {label}")
            names = dict(f=function, image=image, bad=FrozenImage())
            try:
                exec(failing, dict(names))
            except Exception:
                pass
            else:
                raise AssertionError(f"{failing} did not fail")
            exec(succeeding, dict(names))
            comparison = compare(
                timer(_try(failing), **names), timer(_try(succeeding), **names), rounds=rounds
            )
            rows.append(row(f"failing call: {label}", "a succeeding call", comparison))
    return rows
