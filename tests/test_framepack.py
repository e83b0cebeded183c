"""tessaro.io.framepack.framepack: GPU image to PNG, JPEG or TIFF bytes.

Two kinds of test live here. The first kind rebinds the module globals that
the body looks up at each call (``cp``, ``cv2``, ``to_uint8``, ``to_uint16``,
``rgb_to_bgr``) with recording fakes, to see exactly what reaches
``cv2.imencode`` and in which order the steps run. The second kind runs the
real pipeline (real OpenCV and sample conversions, with whatever ``cupy``
conftest chose) and reads the output back with decoders other than OpenCV:
Pillow for PNG and JPEG, tifffile for TIFF.
"""

from __future__ import annotations

import io
import types
import zlib

import cupy as cp
import numpy as np
import pytest
import tifffile
from PIL import Image

import tessaro.io.framepack as fp_module
from support import (
    ENCODE_FAILED,
    FRAMEPACK,
    FRAMEPACK_PATH,
    UNSUPPORTED_FORMAT,
    WIDE_TEXTS,
    Boom,
    Buffer,
    TruthRaises,
    TupleSubclass,
    entry_lines,
    is_native,
    tracebacks,
)
from tessaro.io.framepack import framepack
from tessaro.utils.dtypes import to_uint8, to_uint16

# Failing calls with their lines (the shared catalogue in support.py), the
# binding messages and the argument type tests (test_binding.py), and the
# rebinding of module globals (test_body_operations.py) are tested elsewhere.


# ---------------------------------------------------------------------------
# Traceback helpers


def assert_raised_here(excinfo, line: int) -> None:
    """framepack raised the exception itself: its entry is the last one."""
    last = tracebacks(excinfo.value)[-1]
    assert is_native(last)
    assert (last.tb_frame.f_code.co_name, last.tb_frame.f_code.co_filename, last.tb_lineno) == (
        FRAMEPACK,
        FRAMEPACK_PATH,
        line,
    )
    assert entry_lines(excinfo.value) == [(FRAMEPACK, line)]


def assert_passed_through(excinfo, line: int) -> None:
    """An exception from a called function got exactly one framepack entry,
    and it sits just above the frames of the function that raised."""
    assert entry_lines(excinfo.value) == [(FRAMEPACK, line)]
    # The raising Python function (a fake here) comes after framepack's entry.
    assert not is_native(tracebacks(excinfo.value)[-1])


# ---------------------------------------------------------------------------
# Recording fakes for the module globals


class Key:
    """An option key of the fake cv2: compared by identity."""

    def __init__(self, name: str) -> None:
        self.name = name

    def __repr__(self) -> str:
        return f"Key({self.name})"


class Host:
    """A host array as framepack sees it: only ``dtype`` is read."""

    def __init__(self, tag: str, dtype) -> None:
        self.tag = tag
        self.dtype = np.dtype(dtype)

    def __repr__(self) -> str:
        return f"Host({self.tag}, {self.dtype})"


class Fakes:
    """The five rebound globals and the log of what reached them, in order."""

    def __init__(self) -> None:
        self.events: list[tuple] = []
        self.host_dtype = np.float32
        self.result: object = (True, Buffer())
        self.cv2 = types.SimpleNamespace(
            IMWRITE_JPEG_QUALITY=Key("jpeg"),
            IMWRITE_PNG_COMPRESSION=Key("png"),
            IMWRITE_TIFF_COMPRESSION=Key("tiff"),
            imencode=self.imencode,
        )
        self.cp = types.SimpleNamespace(asnumpy=self.asnumpy)

    # Each fake logs its call and returns a fresh, recognisable object.
    def asnumpy(self, image):
        self.events.append(("asnumpy", image))
        self.host = Host("host", self.host_dtype)
        return self.host

    def rgb_to_bgr(self, image):
        self.events.append(("rgb_to_bgr", image))
        self.swapped = ("swapped", image)
        return self.swapped

    def to_uint8(self, image):
        self.events.append(("to_uint8", image))
        self.u8 = Host("u8", np.uint8)
        return self.u8

    def to_uint16(self, image):
        self.events.append(("to_uint16", image))
        self.u16 = Host("u16", np.uint16)
        return self.u16

    def imencode(self, ext, image, options):
        self.events.append(("imencode", ext, image, options))
        result = self.result
        return result() if callable(result) else result

    def names(self) -> list[str]:
        return [event[0] for event in self.events]

    def encode_call(self) -> tuple:
        (call,) = [event for event in self.events if event[0] == "imencode"]
        return call


@pytest.fixture
def fakes(monkeypatch: pytest.MonkeyPatch) -> Fakes:
    f = Fakes()
    monkeypatch.setattr(fp_module, "cv2", f.cv2)
    monkeypatch.setattr(fp_module, "cp", f.cp)
    monkeypatch.setattr(fp_module, "rgb_to_bgr", f.rgb_to_bgr)
    monkeypatch.setattr(fp_module, "to_uint8", f.to_uint8)
    monkeypatch.setattr(fp_module, "to_uint16", f.to_uint16)
    return f


IMAGE = object()  # framepack never looks at the image itself: asnumpy does.


# ---------------------------------------------------------------------------
# Format table, encoder extension and options (with fakes)

ROWS = {
    "jpeg": ("IMWRITE_JPEG_QUALITY", 100),
    "png": ("IMWRITE_PNG_COMPRESSION", 3),
    "tiff": ("IMWRITE_TIFF_COMPRESSION", 5),
}

EXT_CASES = [
    # (ext, row chosen, encoder extension handed to cv2.imencode)
    (".png", "png", "..png"),
    ("png", "png", ".png"),
    ("PNG", "png", ".png"),
    (".PNG", "png", "..png"),
    ("pngx", "png", ".pngx"),
    ("tif.png", "png", ".tif.png"),
    ("png.jpg", "jpeg", ".png.jpg"),
    ("jpg.png", "jpeg", ".jpg.png"),
    ("JPG", "jpeg", ".jpg"),
    ("photo.jpg", "jpeg", ".photo.jpg"),
    (".jpeg", "jpeg", "..jpeg"),
    ("JpEg", "jpeg", ".jpeg"),
    ("TIF", "tiff", ".tif"),
    (".tiff", "tiff", "..tiff"),
    ("a.TIFF.b", "tiff", ".a.tiff.b"),
    ("tiff.jpeg", "jpeg", ".tiff.jpeg"),
    # Non-ASCII text: lower-casing may change the width or the length.
    ("ÉTÉ.PNG", "png", ".été.png"),
    ("İ.PNG", "png", ".i̇.png"),
    ("😀.JPG", "jpeg", ".😀.jpg"),
]


@pytest.mark.parametrize(("ext", "row", "encoder_ext"), EXT_CASES)
def test_row_choice_and_encoder_extension(fakes: Fakes, ext: str, row: str, encoder_ext: str):
    result = framepack(IMAGE, ext)
    assert result == b"ENCODED" and type(result) is bytes
    _, got_ext, _, options = fakes.encode_call()
    assert type(got_ext) is str and got_ext == encoder_ext
    key_name, default = ROWS[row]
    assert type(options) is list and len(options) == 2
    assert options[0] is getattr(fakes.cv2, key_name)
    assert options[1] == default and type(options[1]) is int


def test_default_call_is_png_level_3_with_two_dot_extension(fakes: Fakes):
    assert framepack(IMAGE) == b"ENCODED"
    _, got_ext, image, options = fakes.encode_call()
    assert got_ext == "..png"
    assert options == [fakes.cv2.IMWRITE_PNG_COMPRESSION, 3]
    assert image is fakes.u16  # float32 host samples go through to_uint16


PARAM_CASES = [
    # (ext, param, option handed to the encoder: the row's default for -1)
    *[
        (ext, param, expected)
        for ext, default in ((".jpg", 100), (".png", 3), (".tif", 5))
        for param, expected in ((-1, default), (0, 0), (95, 95), (1000, 1000), (-2, -2))
    ],
    ("png", int("-1"), 3),
    ("png", 2**70, 2**70),
    ("png", -(2**70), -(2**70)),
    ("png", 2**64 - 1, 2**64 - 1),
    ("png", 2**100, 2**100),
]


@pytest.mark.parametrize(("ext", "param", "expected"), PARAM_CASES)
def test_param_minus_one_selects_the_default(fakes: Fakes, ext: str, param: int, expected: int):
    framepack(IMAGE, ext, param)
    options = fakes.encode_call()[3]
    assert type(options) is list and options[1] == expected and type(options[1]) is int
    if param != -1:
        # Any other value is handed on as it is, the same object.
        assert options[1] is param


def test_option_key_is_read_from_cv2_at_each_call(fakes: Fakes):
    framepack(IMAGE, "jpg")
    replacement = Key("replacement")
    fakes.cv2.IMWRITE_JPEG_QUALITY = replacement
    fakes.events.clear()
    framepack(IMAGE, "jpg")
    assert fakes.encode_call()[3][0] is replacement


@pytest.mark.parametrize(
    ("ext", "host_dtype", "steps", "encoded"),
    [
        # JPEG always converts, even samples that are already uint8.
        ("jpg", np.uint8, ["asnumpy", "to_uint8", "imencode"], "u8"),
        ("jpg", np.float32, ["asnumpy", "to_uint8", "imencode"], "u8"),
        ("jpeg", np.uint16, ["asnumpy", "to_uint8", "imencode"], "u8"),
        # PNG and TIFF pass uint8 unchanged and convert every other dtype.
        ("png", np.uint8, ["asnumpy", "imencode"], "host"),
        ("png", np.uint16, ["asnumpy", "to_uint16", "imencode"], "u16"),
        ("png", np.float64, ["asnumpy", "to_uint16", "imencode"], "u16"),
        ("png", np.int8, ["asnumpy", "to_uint16", "imencode"], "u16"),
        ("png", np.bool_, ["asnumpy", "to_uint16", "imencode"], "u16"),
        ("tif", np.uint8, ["asnumpy", "imencode"], "host"),
        ("tiff", np.float32, ["asnumpy", "to_uint16", "imencode"], "u16"),
        ("tif", np.uint16, ["asnumpy", "to_uint16", "imencode"], "u16"),
    ],
)
def test_sample_conversion_by_row(fakes: Fakes, ext, host_dtype, steps, encoded):
    fakes.host_dtype = host_dtype
    framepack(IMAGE, ext)
    assert fakes.names() == steps
    # The conversion gets the host array, and its result is what gets encoded.
    if len(steps) == 3:
        assert fakes.events[1][1] is fakes.host
    assert fakes.encode_call()[2] is getattr(fakes, encoded)


@pytest.mark.parametrize(
    ("swap_rb", "swaps"),
    [
        (True, True),
        (1, True),
        ("yes", True),
        ([0], True),
        (np.True_, True),
        (False, False),
        (0, False),
        ("", False),
        (None, False),
        ([], False),
        (np.False_, False),
    ],
    ids=repr,
)
def test_swap_rb_truth_and_single_host_copy(fakes: Fakes, swap_rb, swaps: bool):
    image = object()
    framepack(image, "png", swap_rb=swap_rb)
    if swaps:
        assert fakes.names() == ["rgb_to_bgr", "asnumpy", "to_uint16", "imencode"]
        assert fakes.events[0][1] is image
        assert fakes.events[1][1] is fakes.swapped  # the swapped image is copied
    else:
        assert fakes.names() == ["asnumpy", "to_uint16", "imencode"]
        assert fakes.events[0][1] is image
    assert fakes.names().count("asnumpy") == 1


@pytest.mark.parametrize(
    "call",
    [
        lambda img: framepack(img, ".jpg", 90, True),
        lambda img: framepack(image=img, swap_rb=True, param=90, ext=".jpg"),
        lambda img: framepack(img, swap_rb=True, ext=".jpg", param=90),
    ],
    ids=["positional", "all-keywords", "mixed"],
)
def test_positional_and_keyword_calls_bind_alike(fakes: Fakes, call):
    image = object()
    call(image)
    assert fakes.names() == ["rgb_to_bgr", "asnumpy", "to_uint8", "imencode"]
    assert fakes.events[0][1] is image
    assert fakes.encode_call()[1] == "..jpg"
    assert fakes.encode_call()[3] == [fakes.cv2.IMWRITE_JPEG_QUALITY, 90]


# ---------------------------------------------------------------------------
# Failures and their traceback entries


@pytest.mark.parametrize("ext", [*WIDE_TEXTS, ".webp", "gif", "ÉBMP"])
def test_unsupported_format(fakes: Fakes, ext: str):
    with pytest.raises(ValueError) as excinfo:
        framepack(IMAGE, ext)
    error = excinfo.value
    assert type(error) is ValueError
    assert error.args == (UNSUPPORTED_FORMAT + ext,)
    assert error.__cause__ is None and error.__context__ is None
    assert_raised_here(excinfo, 45)
    # Reported after the host copy, before any conversion or encoding.
    assert fakes.names() == ["asnumpy"]


@pytest.mark.parametrize(("swap_rb", "line", "seen"), [(False, 23, []), (True, 22, ["rgb_to_bgr"])])
def test_unsupported_format_is_reported_after_the_copy(
    fakes: Fakes, monkeypatch, swap_rb, line, seen
):
    class Rejected(Exception):
        pass

    def reject(image):
        raise Rejected("no")

    if swap_rb:
        monkeypatch.setattr(fp_module, "rgb_to_bgr", reject)
    else:
        fakes.cp.asnumpy = reject
    with pytest.raises(Rejected) as excinfo:
        framepack(IMAGE, "bmp", swap_rb=swap_rb)
    assert_passed_through(excinfo, line)
    assert fakes.names() == []


@pytest.mark.parametrize(
    ("ext", "flag"),
    [
        (".PNG", False),
        ("JPG", 0),
        (".Tiff", None),
        ("\U0001f600.png", np.False_),
        ("png", ""),
        *[("X.PNG" + tail, False) for tail in WIDE_TEXTS],
    ],
)
def test_encoder_failure_flag(fakes: Fakes, ext: str, flag):
    fakes.result = (flag, Buffer())
    with pytest.raises(RuntimeError) as excinfo:
        framepack(IMAGE, ext)
    assert type(excinfo.value) is RuntimeError
    # The message names the extension as given; the encoder got it lower-cased.
    assert excinfo.value.args == (ext.join(ENCODE_FAILED),)
    assert_raised_here(excinfo, 49)
    encoder_ext = fakes.encode_call()[1]
    assert type(encoder_ext) is str and encoder_ext == "." + ext.lower()


def test_builtin_exception_classes_are_fixed_at_load(fakes: Fakes, monkeypatch):
    class Other(Exception):
        pass

    monkeypatch.setattr(fp_module, "ValueError", Other, raising=False)
    monkeypatch.setattr(fp_module, "RuntimeError", Other, raising=False)
    with pytest.raises(ValueError) as excinfo:
        framepack(IMAGE, "bmp")
    assert type(excinfo.value) is ValueError
    fakes.result = (False, Buffer())
    with pytest.raises(RuntimeError) as excinfo:
        framepack(IMAGE, "png")
    assert type(excinfo.value) is RuntimeError


class UnpackProbe:
    """A sequence that is neither a tuple nor a list: it is iterated."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


def _generator(n):
    def make():
        return (x for x in [True, Buffer(), None, None][:n])

    return make


UNPACK_CASES = [
    # (encoder result, exception type, message)
    ((True, Buffer(), None), ValueError, "too many values to unpack (expected 2)"),
    ((True,), ValueError, "need more than 1 value to unpack"),
    ((), ValueError, "need more than 0 values to unpack"),
    ([True, Buffer(), 1, 2], ValueError, "too many values to unpack (expected 2)"),
    ([True], ValueError, "need more than 1 value to unpack"),
    ([], ValueError, "need more than 0 values to unpack"),
    (_generator(3), ValueError, "too many values to unpack (expected 2)"),
    (_generator(1), ValueError, "need more than 1 value to unpack"),
    (_generator(0), ValueError, "need more than 0 values to unpack"),
    (TupleSubclass((True, Buffer(), 3)), ValueError, "too many values to unpack (expected 2)"),
    (UnpackProbe([True]), ValueError, "need more than 1 value to unpack"),
    (5, TypeError, "'int' object is not iterable"),
    (None, TypeError, "'NoneType' object is not iterable"),
]


@pytest.mark.parametrize(
    ("result", "error", "message"),
    UNPACK_CASES,
    ids=[f"{i}-{type(c[0]).__name__}" for i, c in enumerate(UNPACK_CASES)],
)
def test_encoder_result_unpacking_errors(fakes: Fakes, result, error, message):
    fakes.result = result if callable(result) else (lambda: result)
    with pytest.raises(error) as excinfo:
        framepack(IMAGE, "png")
    assert type(excinfo.value) is error
    assert str(excinfo.value) == message
    assert_raised_here(excinfo, 47)


@pytest.mark.parametrize(
    "result",
    [
        lambda: [True, Buffer(b"L")],
        _generator(2),
        lambda: TupleSubclass((True, Buffer(b"L"))),
        lambda: UnpackProbe([1, Buffer(b"L")]),
        lambda: iter([True, Buffer(b"L")]),
    ],
    ids=["list", "generator", "tuple-subclass", "iterable", "iterator"],
)
def test_encoder_result_any_two_item_iterable_is_accepted(fakes: Fakes, result):
    fakes.result = result
    assert framepack(IMAGE, "png") in (b"L", b"ENCODED")


def test_encoder_result_iteration_error_passes_through(fakes: Fakes):
    class Broken(Exception):
        pass

    def items():
        yield True
        raise Broken("mid-iteration")

    fakes.result = items
    with pytest.raises(Broken) as excinfo:
        framepack(IMAGE, "png")
    assert_passed_through(excinfo, 47)


@pytest.mark.parametrize(
    ("data", "message"),
    [
        (bytearray(b"x"), "Expected bytes, got bytearray"),
        ("text", "Expected bytes, got str"),
        (memoryview(b"x"), "Expected bytes, got memoryview"),
        (type("BytesSubclass", (bytes,), {})(b"x"), "Expected bytes, got BytesSubclass"),
    ],
    ids=["bytearray", "str", "memoryview", "bytes-subclass"],
)
def test_tobytes_result_must_be_exact_bytes(fakes: Fakes, data, message):
    fakes.result = (True, Buffer(data))
    with pytest.raises(TypeError) as excinfo:
        framepack(IMAGE, "png")
    assert str(excinfo.value) == message
    assert_raised_here(excinfo, 50)


def test_tobytes_returning_none_is_returned(fakes: Fakes):
    fakes.result = (True, Buffer(None))
    assert framepack(IMAGE, "png") is None


def test_tobytes_result_is_returned_as_is(fakes: Fakes):
    data = b"exact object" * 3
    fakes.result = (True, Buffer(data))
    assert framepack(IMAGE, "png") is data


@pytest.mark.parametrize(
    ("swap_rb", "error"),
    [(TruthRaises(Boom), Boom), (np.array([True, False]), ValueError)],
    ids=["raising-truth", "array-truth"],
)
def test_swap_rb_truth_failure_stops_before_anything_else(fakes: Fakes, swap_rb, error):
    with pytest.raises(error) as excinfo:
        framepack(IMAGE, "bmp", swap_rb=swap_rb)
    assert entry_lines(excinfo.value) == [(FRAMEPACK, 21)]
    assert fakes.events == []


class RaisingDtypeCompare:
    def __ne__(self, other):
        raise Boom("compare")

    __hash__ = None


@pytest.mark.parametrize(("ext", "line"), [("png", 35), ("tif", 41)])
def test_dtype_comparison_failure(fakes: Fakes, ext: str, line: int):
    def asnumpy(image):
        host = Host("host", np.uint8)
        host.dtype = RaisingDtypeCompare()
        return host

    fakes.cp.asnumpy = asnumpy
    with pytest.raises(Boom) as excinfo:
        framepack(IMAGE, ext)
    assert_passed_through(excinfo, line)


# ---------------------------------------------------------------------------
# Arguments without type tests


def test_swap_rb_and_image_types_are_not_tested(fakes: Fakes):
    for image, swap_rb in [(None, "x"), (3.5, b""), ("image", 2.0)]:
        assert framepack(image, "png", 1, swap_rb) == b"ENCODED"


# ---------------------------------------------------------------------------
# Real output, read back by other decoders


def read_png_or_jpeg(data: bytes):
    image = Image.open(io.BytesIO(data))
    image.load()
    return image


def read_tiff(data: bytes):
    with tifffile.TiffFile(io.BytesIO(data)) as tiff:
        page = tiff.pages[0]
        return page.asarray(), int(page.compression), page


def png_header(data: bytes) -> tuple[int, int, int, int]:
    """(width, height, bit depth, colour type) from the IHDR chunk."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    ihdr = data[16:29]
    assert zlib.crc32(data[12:29]) == int.from_bytes(data[29:33], "big")
    return (int.from_bytes(ihdr[0:4], "big"), int.from_bytes(ihdr[4:8], "big"), ihdr[8], ihdr[9])


@pytest.fixture
def rgb8() -> np.ndarray:
    rng = np.random.default_rng(20240607)
    return rng.integers(0, 256, size=(17, 23, 3), dtype=np.uint8)


def test_output_type_and_signatures(rgb8):
    device = cp.asarray(rgb8)
    assert framepack(device)[:8] == b"\x89PNG\r\n\x1a\n"
    assert framepack(device, "JPG")[:3] == b"\xff\xd8\xff"
    assert framepack(device, ".tif")[:4] in (b"II*\x00", b"MM\x00*")
    assert type(framepack(device)) is bytes


@pytest.mark.parametrize("ext", [".png", "PNG", "tif", ".tiff"])
def test_lossless_round_trip_and_channel_order(rgb8, ext: str):
    device = cp.asarray(rgb8)
    before = rgb8.copy()

    def decode(data):
        if "png" in ext.lower():
            image = read_png_or_jpeg(data)
            assert image.mode == "RGB"
            return np.asarray(image)
        pixels, _, page = read_tiff(data)
        assert page.photometric == tifffile.PHOTOMETRIC.RGB
        return pixels

    # OpenCV stores the array's channels as B, G, R: without the swap the
    # file's red channel is the array's channel 2.
    plain = decode(framepack(device, ext))
    assert plain.dtype == np.uint8 and plain.shape == rgb8.shape
    np.testing.assert_array_equal(plain, rgb8[..., ::-1])
    # With the swap the file holds the array's channels in their own order.
    swapped = decode(framepack(device, ext, swap_rb=True))
    np.testing.assert_array_equal(swapped, rgb8)
    # framepack only reads the caller's image.
    np.testing.assert_array_equal(cp.asnumpy(device), before)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_float_image_gives_16_bit_png(dtype):
    rng = np.random.default_rng(7)
    rgb = rng.random((9, 13, 3)).astype(dtype)
    gray = rgb[..., 1].copy()
    # RGB: a 16-bit truecolour PNG (Pillow keeps only 8 bits of it, so the
    # header is read here and the samples are checked on the gray image).
    assert png_header(framepack(cp.asarray(rgb))) == (13, 9, 16, 2)
    image = read_png_or_jpeg(framepack(cp.asarray(gray), "png"))
    assert image.mode == "I;16"
    np.testing.assert_array_equal(np.asarray(image), to_uint16(gray))


def test_float_image_gives_16_bit_tiff():
    rng = np.random.default_rng(8)
    rgb = rng.random((9, 13, 3), dtype=np.float32)
    pixels, _, _ = read_tiff(framepack(cp.asarray(rgb), "tiff"))
    assert pixels.dtype == np.uint16
    np.testing.assert_array_equal(pixels, to_uint16(rgb)[..., ::-1])
    pixels, _, _ = read_tiff(framepack(cp.asarray(rgb), "tiff", swap_rb=True))
    np.testing.assert_array_equal(pixels, to_uint16(rgb))


def test_uint16_image_is_stored_unchanged_in_16_bits():
    samples = np.array([[0, 1, 257, 65535], [300, 40000, 2, 65534]], dtype=np.uint16)
    image = read_png_or_jpeg(framepack(cp.asarray(samples), ".png"))
    assert image.mode == "I;16"
    np.testing.assert_array_equal(np.asarray(image), samples)
    pixels, _, _ = read_tiff(framepack(cp.asarray(samples), ".tif"))
    np.testing.assert_array_equal(pixels, samples)


@pytest.mark.parametrize(("param", "compression"), [(-1, 5), (1, 1), (5, 5), (8, 8)])
def test_tiff_compression_tag(rgb8, param: int, compression: int):
    pixels, tag, _ = read_tiff(framepack(cp.asarray(rgb8), ".tif", param))
    assert tag == compression  # 5 is LZW, 1 none, 8 Deflate
    np.testing.assert_array_equal(pixels, rgb8[..., ::-1])


# JPEG at the default quality 100 of a smooth image must come back with at
# least this peak signal-to-noise ratio (it measures about 49 dB here).
JPEG_MIN_PSNR_DB = 40.0


def smooth_image(height: int = 64, width: int = 96) -> np.ndarray:
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    return np.stack(
        [x / (width - 1), y / (height - 1), 0.5 + 0.4 * np.sin(x / 9) * np.cos(y / 7)], axis=-1
    ).astype(np.float32)


def psnr(a: np.ndarray, b: np.ndarray) -> float:
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0**2 / mse)


@pytest.mark.parametrize("ext", [".jpg", "JPEG"])
def test_jpeg_default_quality_stays_close(ext: str):
    source = smooth_image()
    data = framepack(cp.asarray(source), ext, swap_rb=True)
    image = read_png_or_jpeg(data)
    assert image.format == "JPEG" and image.mode == "RGB"
    assert image.size == (source.shape[1], source.shape[0])
    measured = psnr(np.asarray(image), to_uint8(source))
    assert measured >= JPEG_MIN_PSNR_DB, f"PSNR {measured:.2f} dB"


def test_jpeg_quality_param_is_used():
    source = smooth_image()
    default = framepack(cp.asarray(source), ".jpg", swap_rb=True)
    low = framepack(cp.asarray(source), ".jpg", 10, swap_rb=True)
    assert len(low) < len(default)
    reference = to_uint8(source)
    assert psnr(np.asarray(read_png_or_jpeg(low)), reference) < psnr(
        np.asarray(read_png_or_jpeg(default)), reference
    )
    assert framepack(cp.asarray(source), ".jpg", 100, swap_rb=True) == default


def test_png_level_changes_size_not_pixels():
    flat = np.full((512, 512, 3), 77, dtype=np.uint8)
    device = cp.asarray(flat)
    sizes = {level: len(framepack(device, "png", level)) for level in (0, 3, 9)}
    assert sizes[9] < sizes[0]
    assert sizes[9] <= sizes[3] <= sizes[0]
    assert len(framepack(device)) == sizes[3]  # the default level is 3
    for level in (0, 9):
        np.testing.assert_array_equal(
            np.asarray(read_png_or_jpeg(framepack(device, "png", level))), flat
        )


def test_four_channel_png():
    rng = np.random.default_rng(3)
    rgba = rng.integers(0, 256, size=(6, 10, 4), dtype=np.uint8)
    plain = read_png_or_jpeg(framepack(cp.asarray(rgba)))
    assert plain.mode == "RGBA"
    np.testing.assert_array_equal(np.asarray(plain), rgba[..., [2, 1, 0, 3]])
    swapped = read_png_or_jpeg(framepack(cp.asarray(rgba), swap_rb=True))
    np.testing.assert_array_equal(np.asarray(swapped), rgba)


@pytest.mark.parametrize("shape", [(6, 10), (6, 10, 1)])
@pytest.mark.parametrize("swap_rb", [False, True])
def test_single_channel_png(shape, swap_rb):
    rng = np.random.default_rng(4)
    gray = rng.integers(0, 256, size=shape, dtype=np.uint8)
    image = read_png_or_jpeg(framepack(cp.asarray(gray), "png", swap_rb=swap_rb))
    assert image.mode == "L"
    np.testing.assert_array_equal(np.asarray(image), gray.reshape(6, 10))


def test_real_pipeline_with_two_dots_and_mixed_keys(rgb8):
    # '.tif.png' goes to OpenCV whole; it picks PNG by the last part.
    image = read_png_or_jpeg(framepack(cp.asarray(rgb8), "tif.png"))
    assert image.format == "PNG"
    np.testing.assert_array_equal(np.asarray(image), rgb8[..., ::-1])
    assert read_png_or_jpeg(framepack(cp.asarray(rgb8), "png.jpg")).format == "JPEG"


# ---------------------------------------------------------------------------
# Attribute reads and method calls of the body (the host array's `dtype`, the
# encoded buffer's `tobytes()`) give what Python's attribute access gives,
# also after the type, the object's class or an instance attribute changes
# between calls.

UINT8 = object()


@pytest.fixture
def encode_returns(monkeypatch):
    """framepack with fakes around it: the host array is the image itself,
    and the encoder hands back whatever `encoded` holds."""
    encoded = types.SimpleNamespace(value=None)
    monkeypatch.setattr(fp_module, "cp", types.SimpleNamespace(asnumpy=lambda image: image))
    monkeypatch.setattr(fp_module, "np", types.SimpleNamespace(uint8=UINT8))
    monkeypatch.setattr(fp_module, "to_uint16", lambda image: image)
    monkeypatch.setattr(
        fp_module,
        "cv2",
        types.SimpleNamespace(
            IMWRITE_PNG_COMPRESSION=16, imencode=lambda ext, image, options: (True, encoded.value)
        ),
    )
    return encoded


class SlottedHost:
    """A host array without an instance dict, as NumPy's are."""

    __slots__ = ("dtype",)

    def __init__(self, dtype=UINT8):
        self.dtype = dtype


def attribute_outcome(compute):
    try:
        return "value", compute()
    except Exception as error:
        return type(error), str(error)


def through_framepack(encoded, buffer):
    encoded.value = buffer
    return attribute_outcome(lambda: framepack(SlottedHost()))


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
    expected = attribute_outcome(lambda: buffer.tobytes())
    if expected[0] == "value" and type(expected[1]) is not bytes:
        expected = (TypeError, f"Expected bytes, got {type(expected[1]).__name__}")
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

    class PropertyHost:
        __slots__ = ("_dtype",)

        @property
        def dtype(self):
            calls.append("property")
            return UINT8

    assert framepack(PropertyHost()) == b"ok" and calls == ["property"]
    PropertyHost.dtype = property(lambda self: calls.append("replaced") or UINT8)
    assert framepack(PropertyHost()) == b"ok" and calls == ["property", "replaced"]

    def missing(self):
        raise AttributeError("no dtype here")

    PropertyHost.dtype = property(missing)
    host = PropertyHost()
    with pytest.raises(AttributeError) as python_error:
        host.dtype
    with pytest.raises(AttributeError) as error:
        framepack(host)
    assert (str(error.value), error.value.name, error.value.obj) == (
        str(python_error.value),
        python_error.value.name,
        python_error.value.obj,
    )
    assert error.value.name == "dtype" and error.value.obj is host


def test_dtype_of_slots_and_of_instance_dicts(encode_returns, monkeypatch):
    encode_returns.value = memoryview(b"ok")
    converted = []
    monkeypatch.setattr(fp_module, "to_uint16", lambda image: converted.append(image) or image)
    slotted_host = SlottedHost()
    assert framepack(slotted_host) == b"ok" and converted == []
    slotted_host.dtype = "float"
    assert framepack(slotted_host) == b"ok" and converted == [slotted_host]
    del slotted_host.dtype
    with pytest.raises(AttributeError):
        framepack(slotted_host)
    with_dict = types.SimpleNamespace(dtype=UINT8)
    assert framepack(with_dict) == b"ok" and converted == [slotted_host]
