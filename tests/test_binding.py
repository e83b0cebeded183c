"""Call binding of the published functions: positional counts, keyword
matching, the generic call slot, and framepack's argument type tests.

Binding happens before any body step, so most failing calls pass placeholder
objects; calls that must succeed use a recording fake image (the shape
functions) or a stand-in CuPy array (framepack).
"""

from __future__ import annotations

import gc
import re
import sys
import types
import weakref
from typing import Any

import cupy as cp
import numpy as np
import pytest

import tessaro.draw.shape as shape_module
from support import (
    DEF_LINES,
    NATIVES,
    SIGNATURES,
    TRACEBACK_NAMES,
    EqualityRaises,
    FakeImage,
    IntSubclass,
    StrSubclass,
    call_slot,
    function_params,
    is_native,
    native_entries,
    tracebacks,
)
from tessaro.draw.shape import circle, rectangle
from tessaro.io.framepack import framepack

# The traceback entry that every binding failure of a function carries.
ENTRY = {
    native.function: (TRACEBACK_NAMES[name], *DEF_LINES[name]) for name, native in NATIVES.items()
}

X = object()  # a placeholder argument: binding never looks at it


def direct_call(function, args: tuple, kwargs: dict | None) -> Any:
    return function(*args, **(kwargs or {}))


def via_slot(function, args: tuple, kwargs: dict | None) -> Any:
    return call_slot(function, args, kwargs)


CALL_PATHS = [
    pytest.param(direct_call, id="vectorcall"),
    pytest.param(via_slot, id="call-slot"),
]


@pytest.fixture
def vectorcall():
    """`_testcapi.pyobject_vectorcall(function, values, names)`: a raw
    vectorcall with a names tuple of any content."""
    testcapi = pytest.importorskip("_testcapi")
    return testcapi.pyobject_vectorcall


def expect_binding_error(call, message: str, function) -> TypeError:
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    # One entry, at the def line, and the last: the body never ran.
    assert native_entries(info.value) == [ENTRY[function]]
    assert is_native(tracebacks(info.value)[-1])
    return info.value


# ---------------------------------------------------------------------------
# Positional counts


class TooMany:
    """As many positional arguments as the function has parameters, and `extra` more."""

    def __init__(self, extra: int = 1) -> None:
        self.extra = extra


POSITIONAL_COUNT = [
    # no keywords, for every function: none, one short, one too many
    *[(native.function, count, None)
      for native in NATIVES.values()
      for count in sorted({0, native.signature.required - 1})],
    *[(native.function, TooMany(), None) for native in NATIVES.values()],
    # too many positionals is refused before any keyword is looked at
    (framepack, TooMany(), {"swap_rb": 1}),
    (framepack, TooMany(2), {"bogus": 1}),
    (framepack, TooMany(), {"ext": ".jpg"}),
    (circle, TooMany(2), {"color": 1}),
    # with keywords: the position of the first missing required parameter
    (framepack, 0, {"ext": ".png"}),
    (circle, 1, {"center_x": 1, "radius": 1}),
    (circle, 3, {"color": 1}),
    (circle, 0, {"center_x": 1, "center_y": 1, "radius": 1}),
    (circle, 0, {"color": 1}),
    (circle, 2, {"radius": 1}),
    (circle, 0, {"image": X, "center_x": 1, "center_y": 2}),
    (rectangle, 1, {"top_left_x": 0, "bottom_right_x": 1, "bottom_right_y": 1}),
    (rectangle, 4, {"color": 1}),
    (rectangle, 3, {"bottom_right_y": 1}),
]  # fmt: skip


@pytest.mark.parametrize("call", CALL_PATHS)
@pytest.mark.parametrize(("function", "count", "kwargs"), POSITIONAL_COUNT)
def test_positional_count_errors(call, function, count, kwargs) -> None:
    signature = SIGNATURES[function.__name__]
    if isinstance(count, TooMany):
        count = signature.total + count.extra
    args = (X,) * count
    message = signature.binding_message(count, list(kwargs or {}))
    assert "positional argument" in message
    expect_binding_error(lambda: call(function, args, kwargs), message, function)


# The messages that the signature table's model of the binding rules gives,
# pinned as text: the tests above take their messages from that model.
MODEL_MESSAGES = [
    ("framepack", 0, [], "framepack() takes at least 1 positional argument (0 given)"),
    ("circle", 6, [], "circle() takes at most 5 positional arguments (6 given)"),
    ("framepack", 6, ["bogus"], "framepack() takes at most 4 positional arguments (6 given)"),
    (
        "circle",
        1,
        ["center_x", "radius"],
        "circle() takes at least 4 positional arguments (2 given)",
    ),
    (
        "rectangle",
        3,
        ["bottom_right_y"],
        "rectangle() takes at least 5 positional arguments (3 given)",
    ),
    ("framepack", 1, ["format"], "framepack() got an unexpected keyword argument 'format'"),
    ("circle", 4, ["center_x"], "circle() got multiple values for keyword argument 'center_x'"),
]


@pytest.mark.parametrize(("name", "nargs", "keywords", "message"), MODEL_MESSAGES)
def test_the_binding_model_gives_the_messages_as_written(name, nargs, keywords, message) -> None:
    assert SIGNATURES[name].binding_message(nargs, keywords) == message


# ---------------------------------------------------------------------------
# Keyword errors

KEYWORD_ERRORS = [
    # for every function: its first parameter again by keyword, and a keyword
    # it does not have, which is reported before a missing required parameter
    *[
        (
            native.function,
            (X,),
            {native.signature.names[0]: X},
            f"{name}() got multiple values for keyword argument '{native.signature.names[0]}'",
        )
        for name, native in NATIVES.items()
    ],
    *[
        (
            native.function,
            (X,),
            {"bogus": 1},
            f"{name}() got an unexpected keyword argument 'bogus'",
        )
        for name, native in NATIVES.items()
    ],
    (
        framepack,
        (X, ".png"),
        {"ext": ".png"},
        "framepack() got multiple values for keyword argument 'ext'",
    ),
    (
        circle,
        (X, 1, 2, 3),
        {"center_x": 5},
        "circle() got multiple values for keyword argument 'center_x'",
    ),
    (
        rectangle,
        (X, 1),
        {"top_left_x": 1},
        "rectangle() got multiple values for keyword argument 'top_left_x'",
    ),
    (
        framepack,
        (X,),
        {"format": ".png"},
        "framepack() got an unexpected keyword argument 'format'",
    ),
    (
        rectangle,
        (X, 1, 2, 3, 4),
        {"colour": 1},
        "rectangle() got an unexpected keyword argument 'colour'",
    ),
    (circle, (X, 1, 2, 3), {"Color": 1}, "circle() got an unexpected keyword argument 'Color'"),
    (
        framepack,
        (X,),
        {"ext\u00e9": 1},
        "framepack() got an unexpected keyword argument 'ext\u00e9'",
    ),
    (framepack, (X,), {"\u0113xt": 1}, "framepack() got an unexpected keyword argument '\u0113xt'"),
    (
        framepack,
        (X,),
        {"\U0001f5bcimage": 1},
        "framepack() got an unexpected keyword argument '\U0001f5bcimage'",
    ),
    (framepack, (X,), {"": 1}, "framepack() got an unexpected keyword argument ''"),
    # the first failing keyword, in call order, is the one reported
    (
        framepack,
        (X,),
        {"bogus": 1, "image": 2},
        "framepack() got an unexpected keyword argument 'bogus'",
    ),
    (
        framepack,
        (X,),
        {"image": 2, "bogus": 1},
        "framepack() got multiple values for keyword argument 'image'",
    ),
]


@pytest.mark.parametrize("call", CALL_PATHS)
@pytest.mark.parametrize(("function", "args", "kwargs", "message"), KEYWORD_ERRORS)
def test_keyword_errors(call, function, args, kwargs, message) -> None:
    expect_binding_error(lambda: call(function, args, kwargs), message, function)


@pytest.mark.parametrize(
    ("values", "names", "message"),
    [
        # a name repeated in one call is a second value for that parameter
        (
            (X, ".png", ".jpg"),
            ("ext", "ext"),
            "framepack() got multiple values for keyword argument 'ext'",
        ),
        ((X, 1), (1,), "framepack() keywords must be strings"),
        ((X, 1), (b"ext",), "framepack() keywords must be strings"),
        ((X, 1, 2), ("ext", None), "framepack() keywords must be strings"),
        ((X, 1, 2), ("bogus", 1), "framepack() got an unexpected keyword argument 'bogus'"),
        # an empty names tuple is no keywords at all
        ((), (), SIGNATURES["framepack"].count_message(0)),
        (
            (X,) * (SIGNATURES["framepack"].total + 1),
            (),
            SIGNATURES["framepack"].count_message(SIGNATURES["framepack"].total + 1),
        ),
    ],
)
def test_raw_vectorcall_keyword_names(vectorcall, values, names, message) -> None:
    expect_binding_error(lambda: vectorcall(framepack, values, names), message, framepack)


@pytest.mark.parametrize(
    "kwargs",
    [
        pytest.param({1: 2}, id="only-key"),
        pytest.param({"image": X, 1: 2}, id="after-a-valid-key"),
        pytest.param({"bogus": 1, 2: 3}, id="after-an-unknown-key"),
        pytest.param({b"image": X}, id="bytes-key"),
    ],
)
@pytest.mark.parametrize("function", function_params())
def test_call_slot_refuses_non_string_keys(function, kwargs) -> None:
    # Every key is checked before binding starts: the slot's own message,
    # and no traceback entry, since the function was never entered.
    with pytest.raises(TypeError) as info:
        call_slot(function, (X,), kwargs)
    assert str(info.value) == "keywords must be strings"
    assert native_entries(info.value) == []


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: circle(**{1: 2}), id="python-level"),
        pytest.param(
            lambda: type(circle).__call__(circle, FakeImage(), 1, 2, 3, **{1: 2}),
            id="type-call-operation",
        ),
    ],
)
def test_non_string_keywords_are_refused_before_the_call(call) -> None:
    with pytest.raises(TypeError, match="^keywords must be strings$") as info:
        call()
    assert native_entries(info.value) == []


# ---------------------------------------------------------------------------
# Successful binding


def painted_by(function, args: tuple, kwargs: dict, call=direct_call):
    image = FakeImage()
    result = call(function, (image, *args), kwargs)
    assert result is image
    return image.painted()


CIRCLE_POSITIONAL = (2, 1, 1.5, 7)
RECTANGLE_POSITIONAL = (1, 0, 4, 2, 9)


@pytest.mark.parametrize("call", CALL_PATHS)
def test_keyword_calls_bind_as_positional_calls(call) -> None:
    disc = painted_by(circle, CIRCLE_POSITIONAL, {})
    assert disc and disc[0][1] == 7
    box = painted_by(rectangle, RECTANGLE_POSITIONAL, {})

    circle_names = tuple(SIGNATURES["circle"].names[1:])
    rectangle_names = tuple(SIGNATURES["rectangle"].names[1:])
    for split in range(len(circle_names) + 1):
        keywords = dict(reversed(list(zip(circle_names[split:], CIRCLE_POSITIONAL[split:]))))
        assert painted_by(circle, CIRCLE_POSITIONAL[:split], keywords, call) == disc
    for split in range(len(rectangle_names) + 1):
        keywords = dict(reversed(list(zip(rectangle_names[split:], RECTANGLE_POSITIONAL[split:]))))
        assert painted_by(rectangle, RECTANGLE_POSITIONAL[:split], keywords, call) == box

    # image too by keyword
    image = FakeImage()
    keywords = dict(zip(("image", *circle_names), (image, *CIRCLE_POSITIONAL)))
    assert call(circle, (), dict(reversed(list(keywords.items())))) is image
    assert image.painted() == disc


@pytest.mark.parametrize("call", CALL_PATHS)
def test_framepack_keyword_call_binds_as_positional_call(call) -> None:
    host = np.zeros((3, 4, 3), dtype=np.uint8)
    host[1, 2] = (10, 20, 30)
    image = cp.asarray(host)
    positional = framepack(image, ".jpg", 80, True)
    assert (
        call(framepack, (), {"swap_rb": True, "param": 80, "ext": ".jpg", "image": image})
        == positional
    )
    assert call(framepack, (image,), {"param": 80, "swap_rb": True, "ext": ".jpg"}) == positional
    assert call(framepack, (image, ".jpg"), {"swap_rb": True, "param": 80}) == positional
    # omitted parameters take the defaults
    assert call(framepack, (image,), {}) == framepack(image, *SIGNATURES["framepack"].defaults)
    assert call(framepack, (), {"image": image, "swap_rb": False}) == framepack(image)


def test_defaults_are_filled_from_the_pool() -> None:
    assert painted_by(circle, (1, 1, 1), {})[0][1] is circle.__defaults__[0]
    assert painted_by(rectangle, (0, 0, 1, 1), {"color": None})[0][1] is None
    assert painted_by(rectangle, (0, 0, 1, 1), {})[0][1] is rectangle.__defaults__[0]


def runtime_name(text: str) -> str:
    """An equal str made at run time, not the interned literal."""
    built = "".join(list(text))
    assert built == text and built is not sys.intern(built)
    return built


@pytest.mark.parametrize("call", CALL_PATHS)
def test_runtime_built_keyword_names(call) -> None:
    names = ("center_x", "center_y", "radius", "color")
    keywords = {runtime_name(n): v for n, v in zip(names, CIRCLE_POSITIONAL)}
    assert painted_by(circle, (), keywords, call) == painted_by(circle, CIRCLE_POSITIONAL, {})
    expect_binding_error(
        lambda: call(circle, (X, 1, 2, 3), {runtime_name("center_y"): 1}),
        "circle() got multiple values for keyword argument 'center_y'",
        circle,
    )
    expect_binding_error(
        lambda: call(circle, (X, 1, 2, 3), {runtime_name("centre_y"): 1}),
        "circle() got an unexpected keyword argument 'centre_y'",
        circle,
    )
    expect_binding_error(
        lambda: call(framepack, (X,), {"ext": ".png", runtime_name("image"): X}),
        "framepack() got multiple values for keyword argument 'image'",
        framepack,
    )


def test_repeated_runtime_name_in_raw_vectorcall(vectorcall) -> None:
    expect_binding_error(
        lambda: vectorcall(circle, (X, 1, 2, 3, 4), ("radius", runtime_name("radius"))),
        "circle() got multiple values for keyword argument 'radius'",
        circle,
    )


class MatchesRadius(str):
    """Compares equal to 'radius' only, whatever its own text."""

    __hash__ = str.__hash__

    def __eq__(self, other: object) -> bool:
        return other == "radius"


class MatchesImage(str):
    __hash__ = str.__hash__

    def __eq__(self, other: object) -> bool:
        return other == "image"


class HashFails(str):
    def __hash__(self) -> int:
        raise LookupError("no hash today")


@pytest.mark.parametrize("call", CALL_PATHS)
def test_str_subclass_keywords_match_by_equality(call) -> None:
    names = ("center_x", "center_y", "radius", "color")
    keywords = {StrSubclass(n): v for n, v in zip(names, CIRCLE_POSITIONAL)}
    assert painted_by(circle, (), keywords, call) == painted_by(circle, CIRCLE_POSITIONAL, {})

    # The subclass's own `==` decides which parameter it names.
    by_alias = painted_by(circle, (2, 1), {MatchesRadius("r"): 0, "color": 3}, call)
    assert by_alias == painted_by(circle, (2, 1, 0, 3), {})
    expect_binding_error(
        lambda: call(circle, (X, 1, 2, 3), {MatchesImage("picture"): X}),
        "circle() got multiple values for keyword argument 'picture'",
        circle,
    )
    expect_binding_error(
        lambda: call(circle, (X, 1, 2, 3), {StrSubclass("colour"): 1}),
        "circle() got an unexpected keyword argument 'colour'",
        circle,
    )


@pytest.mark.parametrize("call", CALL_PATHS)
def test_str_subclass_keyword_whose_equality_raises(call) -> None:
    with pytest.raises(LookupError, match="^no comparison today$") as info:
        call(circle, (X, 1, 2, 3), {EqualityRaises("color"): 1})
    assert native_entries(info.value) == [ENTRY[circle]]


def test_str_subclass_keyword_is_never_hashed(vectorcall) -> None:
    image = FakeImage()
    assert vectorcall(circle, (image, 2, 1, 1.5, 7), (HashFails("color"),)) is image
    assert image.painted() == painted_by(circle, CIRCLE_POSITIONAL, {})
    # The keyword text reaches the message unchanged.
    expect_binding_error(
        lambda: vectorcall(circle, (X, 1, 2, 3, 4), (HashFails("tint"),)),
        "circle() got an unexpected keyword argument 'tint'",
        circle,
    )


def test_empty_keywords_are_no_keywords(vectorcall) -> None:
    expected = painted_by(circle, CIRCLE_POSITIONAL, {})
    assert painted_by(circle, CIRCLE_POSITIONAL, {}, direct_call) == expected
    assert painted_by(circle, CIRCLE_POSITIONAL, {}, via_slot) == expected
    image = FakeImage()
    assert call_slot(circle, (image, *CIRCLE_POSITIONAL), None) is image
    assert image.painted() == expected
    image = FakeImage()
    assert vectorcall(circle, (image, *CIRCLE_POSITIONAL), ()) is image
    assert image.painted() == expected


# ---------------------------------------------------------------------------
# framepack's argument type tests


TYPE_TESTS = [
    # keyword arguments, message, whether the subclass note is attached
    ({"param": True}, "Argument 'param' has incorrect type (expected int, got bool)", True),
    ({"param": False}, "Argument 'param' has incorrect type (expected int, got bool)", True),
    (
        {"param": IntSubclass(3)},
        "Argument 'param' has incorrect type (expected int, got IntSubclass)",
        True,
    ),
    (
        {"param": np.int64(3)},
        "Argument 'param' has incorrect type (expected int, got numpy.int64)",
        False,
    ),
    ({"param": 3.0}, "Argument 'param' has incorrect type (expected int, got float)", False),
    ({"param": None}, "Argument 'param' has incorrect type (expected int, got NoneType)", False),
    ({"ext": None}, "Argument 'ext' has incorrect type (expected str, got NoneType)", False),
    ({"ext": b".png"}, "Argument 'ext' has incorrect type (expected str, got bytes)", False),
    (
        {"ext": np.str_(".png")},
        "Argument 'ext' has incorrect type (expected str, got numpy.str_)",
        True,
    ),
    (
        {"ext": StrSubclass(".png")},
        "Argument 'ext' has incorrect type (expected str, got StrSubclass)",
        True,
    ),
    # ext is tested first, and only the first failure is reported
    (
        {"ext": None, "param": True},
        "Argument 'ext' has incorrect type (expected str, got NoneType)",
        False,
    ),
    (
        {"param": True, "ext": np.str_(".png")},
        "Argument 'ext' has incorrect type (expected str, got numpy.str_)",
        True,
    ),
    (
        {"ext": np.str_("png"), "param": 5.0},
        "Argument 'ext' has incorrect type (expected str, got numpy.str_)",
        True,
    ),
]


def check_type_error(error: TypeError, message: str, noted: bool) -> None:
    assert str(error) == message
    notes = getattr(error, "__notes__", [])
    if noted:
        (note,) = notes
        assert re.search(r"stricter", note) and re.search(r"subclass", note)
        assert "TESSARO_ANNOTATION_TYPING=OFF" in note
    else:
        assert notes == []
    # A rejected argument type adds no traceback entry.
    assert native_entries(error) == []


@pytest.mark.parametrize("call", CALL_PATHS)
@pytest.mark.parametrize(("kwargs", "message", "noted"), TYPE_TESTS)
def test_framepack_type_tests(call, kwargs, message, noted) -> None:
    # The image is never looked at: the body does not run.
    with pytest.raises(TypeError) as info:
        call(framepack, (X,), kwargs)
    check_type_error(info.value, message, noted)


def test_framepack_type_tests_on_positional_arguments() -> None:
    with pytest.raises(TypeError) as info:
        framepack(X, ".png", True)
    check_type_error(
        info.value, "Argument 'param' has incorrect type (expected int, got bool)", True
    )
    with pytest.raises(TypeError) as info:
        framepack(X, None, None, None)
    check_type_error(
        info.value, "Argument 'ext' has incorrect type (expected str, got NoneType)", False
    )


def test_binding_comes_before_type_tests() -> None:
    expect_binding_error(
        lambda: framepack(ext=None),
        SIGNATURES["framepack"].count_message(0),
        framepack,
    )
    expect_binding_error(
        lambda: framepack(X, None, bogus=1),
        "framepack() got an unexpected keyword argument 'bogus'",
        framepack,
    )


def test_untested_arguments_accept_any_type() -> None:
    image = cp.zeros((2, 2, 3), dtype=cp.uint8)
    assert framepack(image, swap_rb="yes") == framepack(image, swap_rb=True)
    assert framepack(image, "tiff", 5, []) == framepack(image, ".tiff")


# ---------------------------------------------------------------------------
# Bound values are released on every path


class NullImage:
    shape = (3, 3, 3)

    def __setitem__(self, key: Any, value: Any) -> None:
        pass


def _failing_and_succeeding_calls(value: object):
    image = NullImage()
    return [
        lambda: circle(value, 1, 2),
        lambda: circle(value, 1, 2, 3, 4, 5),
        lambda: circle(value, 1, 2, 3, center_x=value),
        lambda: circle(value, value, radius=value, bogus=value),
        lambda: circle(value, value, value, color=value),
        lambda: circle(value, value, value, **{EqualityRaises("radius"): value}),
        lambda: framepack(value, ext=None, param=value),
        lambda: framepack(value, param=True),
        lambda: call_slot(circle, (value,), {"center_x": value, 3: value}),
        lambda: call_slot(circle, (value, 1, 2), {"color": value}),
        lambda: circle(image, 1, 1, 1, color=value),
        lambda: call_slot(
            rectangle,
            (image,),
            {
                "top_left_x": 0,
                "top_left_y": 0,
                "bottom_right_x": 1,
                "bottom_right_y": 1,
                "color": value,
            },
        ),
    ]


def test_bound_values_are_released() -> None:
    value = object()
    calls = _failing_and_succeeding_calls(value)
    for call in calls:  # warm up anything made once
        try:
            call()
        except (TypeError, LookupError):
            pass
    before = sys.getrefcount(value)
    for index, call in enumerate(calls):
        for _ in range(200):
            try:
                call()
            except (TypeError, LookupError):
                pass
        assert sys.getrefcount(value) - before <= 1, f"call {index} keeps references"


def test_bound_values_outlive_a_keyword_dict_emptied_during_the_call(monkeypatch) -> None:
    """Bound values are the caller's (the call slot holds what it takes
    from a keyword dict): a colour whose only other holder is the keyword
    dict is still there at the paint step after the mask step emptied that
    dict."""
    monkeypatch.setattr(
        shape_module, "cp", types.SimpleNamespace(mgrid={(slice(0, 1), slice(0, 1)): (0, 0)})
    )
    events: list[str] = []
    kwargs: dict[str, Any] = {}

    class Center(int):
        def __rsub__(self, other: Any) -> int:
            kwargs.clear()
            gc.collect()
            events.append("emptied")
            return 0

    class Colour:
        pass

    class FlatImage(dict):
        shape = (1, 1, 3)

    colour = Colour()
    alive = weakref.ref(colour, lambda _: events.append("freed"))
    kwargs.update(center_x=Center(0), center_y=0, radius=0, color=colour)
    del colour
    image = FlatImage()
    assert call_slot(circle, (image,), kwargs) is image
    assert events == ["emptied"]
    assert list(image.values()) == [alive()]
