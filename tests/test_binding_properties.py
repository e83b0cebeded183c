"""Call binding against Python's own, on random calls.

Each example is one call: some positional arguments, then keywords that name
parameters (some already bound by position), unknown names, or both, each
spelled as the interned literal, as a string built at run time or as an
instance of a str subclass, passed through the ordinary call or through the
type's generic call slot. The same arguments go to a plain Python `def` of
the same signature (with `framepack`'s exact-type tests of `ext` and
`param` modelled after binding).

- The native function accepts exactly the calls that the `def` accepts.
- It binds the same objects to the same parameters: the module globals are
  rebound to recording fakes, so the body shows where each argument went.
- When both refuse, both raise TypeError; the native message is the one
  that the binding rules give for that call, and the failure carries the
  entry of the function's `def` line (or, for a type-test failure, none).
"""

from __future__ import annotations

import sys
import types
from collections.abc import Callable
from typing import Any

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from support import SIGNATURES, IntSubclass, StrSubclass, call_slot, entry_lines, globals_bound

import tessaro.draw.shape as shape
import tessaro.io.framepack as framepack_module
from tessaro.draw.shape import circle, rectangle
from tessaro.io.framepack import framepack

SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])

SUBCLASS_NOTE_START = "Argument type checks are stricter than standard type-hint semantics"

# --- argument values that show where they went ----------------------------------


class Value:
    """An argument; `value ** 2` is marked, so a squared radius is traced back."""

    def __init__(self, label: str) -> None:
        self.label = label

    def __pow__(self, exponent: int) -> Squared:
        return Squared(self)

    def __repr__(self) -> str:
        return f"Value({self.label})"


class Squared:
    def __init__(self, base: Value) -> None:
        self.base = base


class Term:
    """Any intermediate of a mask."""

    def __pow__(self, exponent: int) -> Term:
        return self

    def __add__(self, other: Any) -> Term:
        return self

    def __and__(self, other: Any) -> Term:
        return self

    def __le__(self, other: Any) -> Term:
        LOG["radius"] = other.base if isinstance(other, Squared) else other
        return self


class Plane:
    """A coordinate grid: records what it is combined with."""

    def __init__(self, axis: str) -> None:
        self.axis = axis

    def __sub__(self, other: Any) -> Term:
        LOG[f"{self.axis} -"] = other
        return Term()

    def __ge__(self, other: Any) -> Term:
        LOG[f"{self.axis} >="] = other
        return Term()

    def __lt__(self, other: Any) -> Term:
        LOG[f"{self.axis} <"] = other
        return Term()


class Grids:
    def __getitem__(self, key: Any) -> tuple[Plane, Plane]:
        return Plane("y"), Plane("x")


class Image:
    shape = (3, 4, 3)

    def __init__(self, label: str) -> None:
        self.label = label

    def __setitem__(self, mask: Any, color: Any) -> None:
        LOG["paint"] = (self, color)

    def __repr__(self) -> str:
        return f"Image({self.label})"


class Truth:
    """A `swap_rb` value: records that its truth value was asked for."""

    def __init__(self, value: bool) -> None:
        self.value = value

    def __bool__(self) -> bool:
        LOG["swap_rb"] = self
        return self.value

    def __repr__(self) -> str:
        return f"Truth({self.value})"


LOG: dict[str, Any] = {}


class Host:
    dtype = "float"

    def __init__(self, source: Any) -> None:
        self.source = source


class Buffer:
    def tobytes(self) -> bytes:
        return b"encoded"


def record(key: str, result: Callable[[Any], Any]) -> Callable[[Any], Any]:
    def fake(argument: Any) -> Any:
        LOG[key] = argument
        return result(argument)

    return fake


def imencode(ext: str, image: Any, options: list[Any]) -> tuple[bool, Buffer]:
    LOG["imencode"] = (ext, image, list(options))
    return True, Buffer()


SHAPE_FAKES = {"cp": types.SimpleNamespace(mgrid=Grids())}
FRAMEPACK_FAKES = {
    "cp": types.SimpleNamespace(asnumpy=record("asnumpy", Host)),
    "np": types.SimpleNamespace(uint8="uint8"),
    "cv2": types.SimpleNamespace(
        IMWRITE_JPEG_QUALITY="jpeg quality",
        IMWRITE_PNG_COMPRESSION="png compression",
        IMWRITE_TIFF_COMPRESSION="tiff compression",
        imencode=imencode,
    ),
    "rgb_to_bgr": record("rgb_to_bgr", lambda image: ("swapped", image)),
    "to_uint8": record("to_uint8", lambda host: ("uint8", host)),
    "to_uint16": record("to_uint16", lambda host: ("uint16", host)),
}


# --- the reference signatures: plain `def`s of the pinned parameters, with
# the functions' own default objects ------------------------------------------


def reference_def(function: Any) -> Callable[..., dict[str, Any]]:
    return SIGNATURES[function.__name__].reference(function.__defaults__)


# --- what the body shows ------------------------------------------------------------


def circle_bound(result: Any) -> dict[str, Any]:
    painted, color = LOG["paint"]
    assert result is painted
    return dict(image=result, center_x=LOG["x -"], center_y=LOG["y -"], radius=LOG["radius"],
                color=color)


def rectangle_bound(result: Any) -> dict[str, Any]:
    painted, color = LOG["paint"]
    assert result is painted
    return dict(image=result, top_left_x=LOG["x >="], top_left_y=LOG["y >="],
                bottom_right_x=LOG["x <"], bottom_right_y=LOG["y <"], color=color)


FORMATS = [  # keys, option key, default option, conversion
    (("jpg", "jpeg"), "jpeg quality", 100, "uint8"),
    (("png",), "png compression", 3, "uint16"),
    (("tiff", "tif"), "tiff compression", 5, "uint16"),
]


def framepack_observed(result: Any) -> dict[str, Any]:
    assert result == b"encoded"
    ext, converted, options = LOG["imencode"]
    conversion, host = converted
    # The host copy is made from the (possibly swapped) image, and converted.
    copied = LOG["asnumpy"]
    assert host.source is copied
    swapped = "rgb_to_bgr" in LOG
    if swapped:
        assert copied == ("swapped", LOG["rgb_to_bgr"])
        image = LOG["rgb_to_bgr"]
    else:
        image = copied
    return dict(image=image, swapped=swapped, encoder_ext=ext, conversion=conversion,
                options=options, truth_asked=LOG.get("swap_rb"))


def framepack_expected(bound: dict[str, Any]) -> dict[str, Any]:
    ext, param, swap_rb = bound["ext"], bound["param"], bound["swap_rb"]
    _, option_key, default, conversion = next(f for f in FORMATS if any(k in ext.lower() for k in f[0]))
    return dict(
        image=bound["image"],
        swapped=bool(swap_rb.value if isinstance(swap_rb, Truth) else swap_rb),
        encoder_ext="." + ext.lower(),
        conversion=conversion,
        options=[option_key, default if param == -1 else param],
        truth_asked=swap_rb if isinstance(swap_rb, Truth) else None,
    )


# --- the messages the binding rules give --------------------------------------------


def type_message(parameter: str, expected: type, value: Any) -> str:
    return (f"Argument '{parameter}' has incorrect type "
            f"(expected {expected.__name__}, got {type(value).__name__})")


# --- the calls -------------------------------------------------------------------------


def spelled(name: str, spelling: str) -> str:
    if spelling == "literal":
        return sys.intern(name)
    if spelling == "built":
        built = "".join([name[:1], name[1:]])
        assert built == name and built is not sys.intern(name)
        return built
    return StrSubclass(name)


@st.composite
def calls(
    draw: st.DrawFn,
    params: list[str],
    required: int,
    unknown: list[str],
    value: Callable[[str], st.SearchStrategy[Any]],
) -> tuple[list[Any], dict[str, Any], str]:
    """A call that binds, or one that binds but for one fault, or any mix
    of positions and names at all."""
    total = len(params)
    kind = draw(st.sampled_from(["binds", "binds", "one fault", "any"]))
    if kind == "any":
        nargs = draw(st.integers(0, total + 1))
        names = draw(st.lists(st.sampled_from(params + unknown), unique=True, max_size=total + 1))
    else:
        nargs = draw(st.integers(0, total))
        rest = params[nargs:]
        names = [p for i, p in enumerate(rest, nargs) if i < required or draw(st.booleans())]
        if kind == "one fault":
            fault = draw(st.sampled_from(["unknown", "repeats a positional", "missing", "extra positional"]))
            if fault == "unknown":
                names.append(draw(st.sampled_from(unknown)))
            elif fault == "repeats a positional" and nargs > 0:
                names.append(params[draw(st.integers(0, nargs - 1))])
            elif fault == "missing" and names:
                names.remove(draw(st.sampled_from(names)))
            elif fault == "extra positional":
                nargs, names = total + 1, draw(st.lists(st.sampled_from(params), unique=True, max_size=2))
        names = draw(st.permutations(names))
    positional = [draw(value(params[i] if i < total else "extra")) for i in range(nargs)]
    keywords: dict[str, Any] = {}
    for name in names:
        keywords[spelled(name, draw(st.sampled_from(["literal", "built", "subclass"])))] = draw(value(name))
    route = draw(st.sampled_from(["call", "call slot"]))
    return positional, keywords, route


def invoke(function: Any, positional: list[Any], keywords: dict[str, Any], route: str) -> Any:
    if route == "call":
        return function(*positional, **keywords)
    return call_slot(function, tuple(positional), keywords)


def shape_value(name: str) -> st.SearchStrategy[Any]:
    if name == "image":
        return st.builds(Image, st.just(name))
    return st.builds(Value, st.just(name))


def framepack_value(name: str) -> st.SearchStrategy[Any]:
    if name == "ext":
        return st.sampled_from([".png", "PNG", "x.jpg", ".JPEG", "a.tif", ".tiff", "png.jpg", "tif.png"]) | st.sampled_from(
            [StrSubclass(".png"), None, b".png", 7]
        )
    if name == "param":
        return st.sampled_from([-1, 0, 9, 95, 2**70]) | st.sampled_from([True, False, None, 1.5, IntSubclass(3)])
    if name == "swap_rb":
        return st.builds(Truth, st.booleans()) | st.sampled_from([True, False, None, 0, 1])
    return st.builds(Value, st.just(name))  # the image, or an extra argument


def check_refusal(native_error: BaseException, expected_message: str, def_line: int | None,
                  traceback_name: str) -> None:
    assert type(native_error) is TypeError
    assert str(native_error) == expected_message
    if def_line is None:
        assert entry_lines(native_error) == []
    else:
        assert entry_lines(native_error) == [(traceback_name, def_line)]


SHAPE_CASES = [
    pytest.param(circle, circle_bound, ["centre_x", "colour", "x", "images"], id="circle"),
    pytest.param(rectangle, rectangle_bound, ["top_left", "bottom_right_x_", "colour", "image_"],
                 id="rectangle"),
]


@pytest.mark.parametrize(("native", "observe", "unknown"), SHAPE_CASES)
def test_shape_functions_bind_like_a_def(native: Any, observe: Any, unknown: list[str]) -> None:
    signature = SIGNATURES[native.__name__]
    params, required, def_line = signature.names, signature.required, signature.def_line
    reference = reference_def(native)

    @SETTINGS
    @given(call=calls(params, required, unknown, shape_value))
    def check(call: tuple[list[Any], dict[str, Any], str]) -> None:
        positional, keywords, route = call
        LOG.clear()
        try:
            expected = reference(*positional, **keywords)
        except TypeError:
            expected = None
        with globals_bound(shape, SHAPE_FAKES):
            try:
                result = invoke(native, positional, keywords, route)
            except TypeError as error:
                event("refused")
                assert expected is None, f"refused what the def accepts: {error}"
                message = signature.binding_message(len(positional), [str(k) for k in keywords])
                check_refusal(error, message, def_line, signature.traceback_name)
                return
        event("accepted")
        assert expected is not None, "accepted what the def refuses"
        assert_same_objects(observe(result), expected)

    check()


def assert_same_objects(observed: dict[str, Any], expected: dict[str, Any]) -> None:
    """What the body shows is what the `def` bound, every parameter."""
    assert observed.keys() == expected.keys()
    different = {k: (observed[k], expected[k]) for k in observed if observed[k] is not expected[k]}
    assert different == {}


def test_framepack_binds_like_a_def_with_its_type_tests() -> None:
    signature = SIGNATURES["framepack"]
    params, required = signature.names, signature.required
    framepack_def = reference_def(framepack)

    @SETTINGS
    @given(call=calls(params, required, ["format", "swap", "images", "Ext"], framepack_value))
    def check(call: tuple[list[Any], dict[str, Any], str]) -> None:
        positional, keywords, route = call
        LOG.clear()
        refusal = None
        try:
            bound = framepack_def(*positional, **keywords)
        except TypeError:
            bound = None
            refusal = signature.binding_message(len(positional), [str(k) for k in keywords])
        else:
            # The exact-type tests, in parameter order.
            for parameter, expected_type in signature.type_tests:
                if type(bound[parameter]) is not expected_type:
                    refusal = type_message(parameter, expected_type, bound[parameter])
                    break
        with globals_bound(framepack_module, FRAMEPACK_FAKES):
            try:
                result = invoke(framepack, positional, keywords, route)
            except TypeError as error:
                assert refusal is not None, f"refused what the def accepts: {error}"
                type_failure = bound is not None
                event("refused by a type test" if type_failure else "refused by binding")
                check_refusal(error, refusal, None if type_failure else signature.def_line,
                              signature.traceback_name)
                if type_failure:
                    value = bound["ext"] if refusal.startswith("Argument 'ext'") else bound["param"]
                    subclass = isinstance(value, (str, int)) and type(value) not in (str, int)
                    notes = getattr(error, "__notes__", [])
                    assert (len(notes) == 1 and notes[0].startswith(SUBCLASS_NOTE_START)) == subclass
                return
        event("accepted")
        assert refusal is None, "accepted what the def refuses"
        observed = framepack_observed(result)
        expected = framepack_expected(bound)
        for identical in ("image", "truth_asked"):
            assert observed.pop(identical) is expected.pop(identical)
        assert observed == expected

    check()
