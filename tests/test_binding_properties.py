"""Call binding against Python's own, on random calls.

Each example is one call: some positional arguments, then keywords that name
parameters (some already bound by position), unknown names, or both, each
spelled as the interned literal, as a string built at run time or as an
instance of a str subclass, passed through the ordinary call or through the
type's generic call slot. The same arguments go to a plain Python `def` of
the same signature, with the function's exact-type tests modelled after
binding. Every function of the registry (`support.NATIVES`) is checked:

- The native function accepts exactly the calls that the `def` accepts.
- It binds the same objects to the same parameters: with the module
  globals rebound to its probe's logging fakes, its body leaves the same
  log as a call that passes the objects the `def` bound by position, one
  per parameter.
- When both refuse, both raise TypeError; the native message is the one
  that the binding rules give for that call, the body never ran, and the
  failure carries the entry of the function's `def` line (or, for a
  type-test failure, none).

framepack's own check compares what its body did with a model of it.
"""

from __future__ import annotations

import sys
from collections.abc import Callable
from typing import Any

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import tessaro.io.framepack as framepack_module
from support import (
    BODY_LOG,
    NATIVES,
    Native,
    StrSubclass,
    TracedTruth,
    body_events,
    call_slot,
    entry_lines,
    globals_bound,
    native_params,
    same_log,
)
from tessaro.io.framepack import framepack

SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])

SUBCLASS_NOTE_START = "Argument type checks are stricter than standard type-hint semantics"

# --- the messages the binding rules give --------------------------------------------


def type_message(parameter: str, expected: type, value: Any) -> str:
    return (
        f"Argument '{parameter}' has incorrect type "
        f"(expected {expected.__name__}, got {type(value).__name__})"
    )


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
            fault = draw(
                st.sampled_from(["unknown", "repeats a positional", "missing", "extra positional"])
            )
            if fault == "unknown":
                names.append(draw(st.sampled_from(unknown)))
            elif fault == "repeats a positional" and nargs > 0:
                names.append(params[draw(st.integers(0, nargs - 1))])
            elif fault == "missing" and names:
                names.remove(draw(st.sampled_from(names)))
            elif fault == "extra positional":
                nargs, names = (
                    total + 1,
                    draw(st.lists(st.sampled_from(params), unique=True, max_size=2)),
                )
        names = draw(st.permutations(names))
    positional = [draw(value(params[i] if i < total else "extra")) for i in range(nargs)]
    keywords: dict[str, Any] = {}
    for name in names:
        keywords[spelled(name, draw(st.sampled_from(["literal", "built", "subclass"])))] = draw(
            value(name)
        )
    route = draw(st.sampled_from(["call", "call slot"]))
    return positional, keywords, route


def invoke(function: Any, positional: list[Any], keywords: dict[str, Any], route: str) -> Any:
    if route == "call":
        return function(*positional, **keywords)
    return call_slot(function, tuple(positional), keywords)


def check_refusal(
    native_error: BaseException, expected_message: str, def_line: int | None, traceback_name: str
) -> None:
    assert type(native_error) is TypeError
    assert str(native_error) == expected_message
    if def_line is None:
        assert entry_lines(native_error) == []
    else:
        assert entry_lines(native_error) == [(traceback_name, def_line)]


# Keywords that are no parameter: spellings near every parameter's name, and
# a few that other functions use.
OTHER_NAMES = ["colour", "x", "images", "format", "swap", "Ext", "centre_x", "top_left"]


def unknown_names(names: list[str]) -> list[str]:
    near = [
        variant
        for name in names
        for variant in (name + "_", name[:-1], name.capitalize(), name + "s")
    ]
    return sorted({n for n in [*near, *OTHER_NAMES] if n and n not in names})


def argument_values(native: Native) -> Any:
    """The strategy of argument values for each parameter (and "extra"),
    from the function's probe."""

    def value(name: str) -> st.SearchStrategy[Any]:
        return st.sampled_from(native.probe.makers(name)).map(lambda make: make())

    return value


def native_calls(native: Native) -> st.SearchStrategy[tuple[list[Any], dict[str, Any], str]]:
    """The calls of `native`: its parameters, the keywords it does not have
    and its probe's argument values."""
    signature = native.signature
    return calls(
        signature.names,
        signature.required,
        unknown_names(signature.names),
        argument_values(native),
    )


def expected_refusal(
    native: Native, positional: list[Any], keywords: dict[str, Any]
) -> tuple[dict[str, Any] | None, str | None, str | None]:
    """What the `def` binds (None if it refuses), the message of the
    refusal the binding rules or the exact-type tests give (None if the
    call is accepted), and the parameter whose type test refuses it."""
    signature = native.signature
    try:
        bound = signature.reference(native.function.__defaults__)(*positional, **keywords)
    except TypeError:
        return None, signature.binding_message(len(positional), [str(k) for k in keywords]), None
    for parameter, expected_type in signature.type_tests:  # in parameter order
        if type(bound[parameter]) is not expected_type:
            return bound, type_message(parameter, expected_type, bound[parameter]), parameter
    return bound, None, None


@pytest.mark.parametrize("native", native_params())
def test_binds_like_a_def(native: Native) -> None:
    signature = native.signature
    function, module = native.function, native.module

    @SETTINGS
    @given(call=native_calls(native))
    def check(call: tuple[list[Any], dict[str, Any], str]) -> None:
        positional, keywords, route = call
        bound, refusal, refused_parameter = expected_refusal(native, positional, keywords)
        with globals_bound(module, native.probe.fakes()):
            BODY_LOG.clear()
            try:
                result = invoke(function, positional, keywords, route)
            except TypeError as error:
                assert refusal is not None, f"refused what the def accepts: {error}"
                event("refused by a type test" if refused_parameter else "refused by binding")
                assert BODY_LOG == [], "the body ran"
                check_refusal(
                    error,
                    refusal,
                    None if refused_parameter else signature.def_line,
                    signature.traceback_name,
                )
                if refused_parameter:
                    value = bound[refused_parameter]
                    subclass = isinstance(value, (str, int)) and type(value) not in (str, int)
                    notes = getattr(error, "__notes__", [])
                    assert (
                        len(notes) == 1 and notes[0].startswith(SUBCLASS_NOTE_START)
                    ) == subclass
                return
            event("accepted")
            assert refusal is None, "accepted what the def refuses"
            assert bound is not None
            observed = list(BODY_LOG)
            BODY_LOG.clear()
            arguments = tuple(bound[name] for name in signature.names)
            positional_result = function(*arguments)
            expected = list(BODY_LOG)
        assert observed, "the body handed nothing on"
        assert same_log(result, positional_result, arguments)
        assert same_log(observed, expected, arguments), (observed, expected)

    check()


# --- framepack's body against a model of it -------------------------------------------

FORMATS = [  # keys, option key, default option, conversion
    (("jpg", "jpeg"), "jpeg quality", 100, "uint8"),
    (("png",), "png compression", 3, "uint16"),
    (("tiff", "tif"), "tiff compression", 5, "uint16"),
]


def framepack_observed(result: Any) -> dict[str, Any]:
    assert result == b"encoded"
    events = body_events()
    ext, converted, options = events["imencode"]
    conversion, host = converted
    # The host copy is made from the (possibly swapped) image, and converted.
    (copied,) = events["asnumpy"]
    assert host.source is copied
    swapped = "rgb_to_bgr" in events
    if swapped:
        assert copied == ("swapped", events["rgb_to_bgr"][0])
        image = events["rgb_to_bgr"][0]
    else:
        image = copied
    return dict(
        image=image,
        swapped=swapped,
        encoder_ext=ext,
        conversion=conversion,
        options=list(options),
        truth_asked=events.get("truth", (None,))[0],
    )


def framepack_expected(bound: dict[str, Any]) -> dict[str, Any]:
    ext, param, swap_rb = bound["ext"], bound["param"], bound["swap_rb"]
    _, option_key, default, conversion = next(
        f for f in FORMATS if any(k in ext.lower() for k in f[0])
    )
    return dict(
        image=bound["image"],
        swapped=bool(swap_rb.value if isinstance(swap_rb, TracedTruth) else swap_rb),
        encoder_ext="." + ext.lower(),
        conversion=conversion,
        options=[option_key, default if param == -1 else param],
        truth_asked=swap_rb if isinstance(swap_rb, TracedTruth) else None,
    )


def test_framepack_does_with_its_arguments_what_it_documents() -> None:
    native = NATIVES["framepack"]

    @SETTINGS
    @given(call=native_calls(native))
    def check(call: tuple[list[Any], dict[str, Any], str]) -> None:
        positional, keywords, route = call
        bound, refusal, _ = expected_refusal(native, positional, keywords)
        with globals_bound(framepack_module, native.probe.fakes()):
            BODY_LOG.clear()
            try:
                result = invoke(framepack, positional, keywords, route)
            except TypeError:
                assert refusal is not None
                return
        assert refusal is None and bound is not None
        observed = framepack_observed(result)
        expected = framepack_expected(bound)
        for identical in ("image", "truth_asked"):
            assert observed.pop(identical) is expected.pop(identical)
        assert observed == expected

    check()
