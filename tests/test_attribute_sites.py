"""Attribute reads that the bodies cache by type (`image.shape`, the host
array's `dtype`, the encoded buffer's `tobytes()`) give what Python's own
attribute access gives, also after the type, the object's class or an
instance attribute changes between calls."""

from __future__ import annotations

import types

import pytest

import tessaro.draw.shape as shape_module
import tessaro.io.framepack as fp_module
from tessaro.draw.shape import circle
from tessaro.io.framepack import framepack

UINT8 = object()


@pytest.fixture
def encode_returns(monkeypatch):
    """framepack with fakes around it: the host array is the image itself,
    and the encoder hands back whatever `encoded` holds."""
    encoded = types.SimpleNamespace(value=None)
    monkeypatch.setattr(fp_module, "cp", types.SimpleNamespace(asnumpy=lambda image: image))
    monkeypatch.setattr(fp_module, "np", types.SimpleNamespace(uint8=UINT8))
    monkeypatch.setattr(fp_module, "to_uint16", lambda image: image)
    monkeypatch.setattr(fp_module, "cv2", types.SimpleNamespace(
        IMWRITE_PNG_COMPRESSION=16, imencode=lambda ext, image, options: (True, encoded.value)))
    return encoded


class Host:
    __slots__ = ("dtype",)

    def __init__(self, dtype=UINT8):
        self.dtype = dtype


def outcome(compute):
    try:
        return "value", compute()
    except Exception as error:
        return type(error), str(error)


def through_framepack(encoded, buffer):
    encoded.value = buffer
    return outcome(lambda: framepack(Host()))


def slotted(**members):
    return type("Buffer", (), {"__slots__": (), **members})


BUFFERS = [
    ("memoryview", lambda: memoryview(b"abc")),
    ("bytearray", lambda: bytearray(b"abc")),
    ("python method", lambda: slotted(tobytes=lambda self: b"py")()),
    ("staticmethod", lambda: slotted(tobytes=staticmethod(lambda: b"static"))()),
    ("property giving a callable", lambda: slotted(tobytes=property(lambda self: lambda: b"p"))()),
    ("instance attribute", lambda: types.SimpleNamespace(tobytes=lambda: b"inst")),
    ("another type's method", lambda: slotted(tobytes=bytes.hex)()),
    ("not callable", lambda: slotted(tobytes=3)()),
    ("missing", lambda: slotted()()),
    ("raises", lambda: slotted(tobytes=lambda self: 1 / 0)()),
]


@pytest.mark.parametrize("make", [make for _, make in BUFFERS], ids=[name for name, _ in BUFFERS])
def test_tobytes_is_called_as_python_calls_it(encode_returns, make):
    buffer = make()
    expected = outcome(lambda: buffer.tobytes())
    if expected[0] == "value" and type(expected[1]) is not bytes:
        expected = (TypeError, f"Expected bytes, got {type(expected[1]).__name__}")
    for _ in range(3):  # the first call fills the cache, the others use it
        assert through_framepack(encode_returns, buffer) == expected


def test_tobytes_follows_changes_between_calls(encode_returns):
    Buffer = slotted(tobytes=lambda self: b"one")
    buffer = Buffer()
    assert through_framepack(encode_returns, buffer) == ("value", b"one")
    Buffer.tobytes = lambda self: b"two"
    assert through_framepack(encode_returns, buffer) == ("value", b"two")
    Buffer.tobytes = bytes.hex  # another type's method: refused as Python refuses it
    assert through_framepack(encode_returns, buffer)[0] is TypeError
    view = memoryview(b"xyz")
    assert through_framepack(encode_returns, view) == ("value", b"xyz")
    Other = type("Other", (), {"__slots__": (), "tobytes": lambda self: b"other"})
    Plain = type("Plain", (), {"__slots__": (), "tobytes": lambda self: b"plain"})
    switched = Plain()
    assert through_framepack(encode_returns, switched) == ("value", b"plain")
    switched.__class__ = Other
    assert through_framepack(encode_returns, switched) == ("value", b"other")
    del Other.tobytes
    assert through_framepack(encode_returns, switched)[0] is AttributeError


def test_dtype_follows_its_descriptor(encode_returns):
    encode_returns.value = memoryview(b"ok")
    calls = []

    class Host:
        __slots__ = ("_dtype",)

        @property
        def dtype(self):
            calls.append("property")
            return UINT8

    assert framepack(Host()) == b"ok" and calls == ["property"]
    Host.dtype = property(lambda self: calls.append("replaced") or UINT8)
    assert framepack(Host()) == b"ok" and calls == ["property", "replaced"]

    def missing(self):
        raise AttributeError("no dtype here")

    Host.dtype = property(missing)
    host = Host()
    with pytest.raises(AttributeError) as python_error:
        host.dtype
    with pytest.raises(AttributeError) as error:
        framepack(host)
    assert (str(error.value), error.value.name, error.value.obj) == (
        str(python_error.value), python_error.value.name, python_error.value.obj)
    assert error.value.name == "dtype" and error.value.obj is host


def test_dtype_of_slots_and_of_instance_dicts(encode_returns, monkeypatch):
    encode_returns.value = memoryview(b"ok")
    converted = []
    monkeypatch.setattr(fp_module, "to_uint16", lambda image: converted.append(image) or image)
    slotted_host = Host()
    assert framepack(slotted_host) == b"ok" and converted == []
    slotted_host.dtype = "float"
    assert framepack(slotted_host) == b"ok" and converted == [slotted_host]
    del slotted_host.dtype
    with pytest.raises(AttributeError):
        framepack(slotted_host)
    with_dict = types.SimpleNamespace(dtype=UINT8)
    assert framepack(with_dict) == b"ok" and converted == [slotted_host]


def test_image_shape_follows_its_type(monkeypatch):
    monkeypatch.setattr(shape_module, "cp", types.SimpleNamespace(
        mgrid={(slice(0, 1), slice(0, 1)): (0, 0), (slice(0, 2), slice(0, 1)): (0, 0)}))

    class Image(dict):
        __slots__ = ()

        @property
        def shape(self):
            return (1, 1, 3)

    assert circle(Image(), 0, 0, 0) == {True: (1.0, 1.0, 1.0)}
    Image.shape = property(lambda self: (2, 1, 3))
    image = Image()
    circle(image, 0, 0, 0)
    assert image == {True: (1.0, 1.0, 1.0)}
    Image.shape = property(lambda self: (5,))
    with pytest.raises(ValueError, match="need more than 1 value to unpack"):
        circle(Image(), 0, 0, 0)
