"""The line rule: `tessaro.draw._lines.line_records` and the kernel source's
`line_row_spans` and `line_contains` (draw/raster_lines.cu, compiled here
with g++ as the host build compiles it, in tests/line_driver.cpp), against
the pixel-by-pixel reference of tests/line_reference.py, and the rule's
properties on what the kernel source paints.

The driver needs g++ and the source tree (the folder above this one, or
$TESSARO_SOURCE_DIR); without them those tests are skipped.
"""

from __future__ import annotations

import math
import shutil
import subprocess
import warnings
from pathlib import Path

import numpy as np
import pytest

from line_reference import line_mask
from support import source_tree
from tessaro.draw._lines import check_thickness, line_records

SOURCE = source_tree()
COMPILER = shutil.which("g++")
needs_driver = pytest.mark.skipif(
    SOURCE is None or COMPILER is None,
    reason="needs g++ and tessaro's source tree (the folder above tests/, or $TESSARO_SOURCE_DIR)",
)


@pytest.fixture(scope="session")
def driver(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """tests/line_driver.cpp built as the host build compiles the kernels."""
    assert SOURCE is not None and COMPILER is not None
    binary = tmp_path_factory.mktemp("line-driver") / "line_driver"
    subprocess.run(
        [
            COMPILER,
            "-std=c++20",
            "-ffp-contract=off",
            "-O1",
            "-Wall",
            "-Wextra",
            "-Werror",
            f"-I{SOURCE}",
            "-o",
            str(binary),
            str(Path(__file__).parent / "line_driver.cpp"),
        ],
        check=True,
        capture_output=True,
        text=True,
    )
    return binary


def painted(
    driver: Path, records: np.ndarray, height: int, width: int, chunk: int | None = None
) -> list[np.ndarray]:
    """The (height, width) mask that each record paints through
    line_row_spans, row by row in pieces of `chunk` columns (a whole row by
    default), checked against line_contains pixel by pixel and against the
    span contract: at most one call per piece, a non-empty run inside it."""
    chunk = chunk or width
    text = f"{height} {width} {chunk} {len(records)}\n" + "\n".join(
        " ".join(map(str, row)) for row in records.tolist()
    )
    out = subprocess.run([str(driver)], input=text, capture_output=True, text=True, check=True)
    masks = []
    for line in out.stdout.splitlines():
        runs, pixels = line.split("|")
        mask = np.zeros((height, width), bool)
        pieces = set()
        for token in runs.split():
            y, lo, a, b = map(int, token.split(","))
            assert (y, lo) not in pieces, f"two calls for row {y}, piece at {lo}"
            pieces.add((y, lo))
            assert lo <= a < b <= min(lo + chunk, width), (y, lo, a, b)
            mask[y, a:b] = True
        each = np.array([[c == "1" for c in row] for row in pixels.split("/")], bool)
        np.testing.assert_array_equal(mask, each.reshape(height, width))
        masks.append(mask)
    assert len(masks) == len(records)
    return masks


def kernel_masks(driver, segments, thickness, height, width, chunk=None):
    segments = np.asarray(segments, np.float64).reshape(-1, 4)
    return painted(driver, line_records(segments, thickness, height), height, width, chunk)


def random_segments(seed: int, count: int, low: float, high: float) -> np.ndarray:
    """End points in [low, high], some on halves (rint's ties), some
    horizontal, vertical, diagonal or of zero length."""
    rng = np.random.default_rng(seed)
    segments = rng.uniform(low, high, (count, 4))
    segments[::5] = np.round(segments[::5] * 2) / 2
    segments[1::9, 3] = segments[1::9, 1]
    segments[2::9, 2] = segments[2::9, 0]
    segments[3::9, 2:] = segments[3::9, :2] + rng.integers(-9, 10, (len(segments[3::9]), 1))
    segments[4::11, 2:] = segments[4::11, :2]
    return np.clip(segments, low, high)


# ---------------------------------------------------------------------------
# The kernel source against the reference


@needs_driver
@pytest.mark.parametrize("chunk", [None, 5], ids=["whole-rows", "pieces-of-5"])
@pytest.mark.parametrize("thickness", range(1, 8))
def test_runs_match_the_reference(driver, thickness, chunk):
    height, width = 23, 26
    # Some segments reach past the image on every side.
    segments = random_segments(thickness, 240, -6.0, 30.0)
    records = line_records(segments, thickness, height)
    masks = painted(driver, records, height, width, chunk)
    for segment, record, mask in zip(segments, records, masks):
        expected = line_mask(segment, thickness, height, width)
        np.testing.assert_array_equal(mask, expected, err_msg=f"segment {segment}")
        rows = np.flatnonzero(expected.any(axis=1))
        top, bottom = record[:2]
        assert 0 <= top <= bottom <= height
        if len(rows):
            assert top <= rows[0] and rows[-1] < bottom
        # Where every column of the segment with its caps is in the image,
        # each of its rows holds a painted pixel: the rows are tight.
        xs = np.rint(segment[::2])
        if xs.min() - thickness >= 0 and xs.max() + thickness < width:
            assert (top, bottom) == ((rows[0], rows[-1] + 1) if len(rows) else (0, 0))


@needs_driver
@pytest.mark.parametrize(
    ("segment", "thickness"),
    [
        # Long segments through the image, their end points near the ends of
        # the exact square (±2**26): t² |d|² is far past float64's integers.
        pytest.param((-60_000_000.0, 3.0, 60_000_000.0, 17.0), 1, id="long-shallow-t1"),
        pytest.param(
            (-67_108_864.0, -50_000_000.0, 67_108_864.0, 50_000_021.0), 3, id="corner-to-corner-t3"
        ),
        pytest.param((11.0, -67_108_864.0, 4.0, 67_108_863.5), 6, id="steep-t6"),
        pytest.param((-1_000_003.0, 2.0, 1_000_001.0, 19.0), 4, id="million-t4"),
        # A thick line whose edge crosses the image from far away.
        pytest.param(
            (-40_000_000.0, -30_000_000.0, 40_000_000.0, -29_999_990.0), 60_000_018, id="thick-far"
        ),
    ],
)
def test_long_lines_are_exact(driver, segment, thickness):
    height, width = 20, 24
    [mask] = kernel_masks(driver, segment, thickness, height, width)
    np.testing.assert_array_equal(mask, line_mask(segment, thickness, height, width, exact=True))
    assert mask.any() and not mask.all()


# ---------------------------------------------------------------------------
# The rule's properties, on what the kernel source paints


@needs_driver
@pytest.mark.parametrize("thickness", range(1, 8))
def test_horizontal_and_vertical_lines_are_thickness_across(driver, thickness):
    size = 24
    # Rows covered about the line's row: t of them, centred on it for an
    # odd t, the t/2 above it and t/2 from it down for an even t.
    across = np.arange(thickness) - thickness // 2
    cases = [(4, 11, 19, 11), (19, 11, 4, 11), (6.4, 12.5, 17.6, 12.5), (3, 8, 3, 8)]
    for x0, y0, x1, y1 in cases:
        horizontal, vertical = kernel_masks(
            driver, [(x0, y0, x1, y1), (y0, x0, y1, x1)], thickness, size, size
        )
        row = int(np.rint(y0))
        for x in range(int(np.rint(min(x0, x1))), int(np.rint(max(x0, x1))) + 1):
            np.testing.assert_array_equal(np.flatnonzero(horizontal[:, x]), row + across)
        np.testing.assert_array_equal(vertical, horizontal.T)


def eight_connected(mask: np.ndarray, start: tuple[int, int]) -> bool:
    """Whether every pixel of `mask` is reached from `start` through its
    eight neighbours."""
    height, width = mask.shape
    reached = np.zeros_like(mask)
    reached[start] = True
    while True:
        padded = np.pad(reached, 1)
        grown = mask & np.logical_or.reduce(
            [padded[dy : dy + height, dx : dx + width] for dy in range(3) for dx in range(3)]
        )
        if (grown == reached).all():
            return bool((reached == mask).all())
        reached = grown


@needs_driver
def test_thin_lines_have_no_gaps_at_any_angle(driver):
    size = 31
    angles = np.radians(np.arange(0, 360, 0.75))
    lengths = np.resize([13.7, 9.0, 14.5], len(angles))
    starts = np.resize([(15.0, 15.0), (15.3, 14.6), (14.5, 15.5)], (len(angles), 2))
    segments = np.column_stack(
        [starts, starts + lengths[:, None] * np.column_stack([np.cos(angles), np.sin(angles)])]
    )
    for segment, mask in zip(segments, kernel_masks(driver, segments, 1, size, size)):
        x0, y0, x1, y1 = np.rint(segment).astype(int)
        assert mask[y0, x0] and mask[y1, x1]
        assert eight_connected(mask, (y0, x0)), f"segment {segment}"


@needs_driver
@pytest.mark.parametrize("thickness", range(1, 8))
def test_end_points_painted_and_order_ignored(driver, thickness):
    height, width = 23, 26
    segments = random_segments(100 + thickness, 150, 0.0, 22.0)
    swapped = segments[:, [2, 3, 0, 1]]
    forward = kernel_masks(driver, segments, thickness, height, width)
    backward = kernel_masks(driver, swapped, thickness, height, width)
    for segment, there, back in zip(segments, forward, backward):
        x0, y0, x1, y1 = np.rint(segment).astype(int)
        assert there[y0, x0] and there[y1, x1], f"segment {segment}"
        np.testing.assert_array_equal(there, back, err_msg=f"segment {segment}")


@needs_driver
@pytest.mark.parametrize("thickness", range(1, 8))
def test_zero_length_is_a_dot(driver, thickness):
    size = 17
    # (2.5, 3.5) rounds half to even to (2, 4).
    for point, pixel in [((8.0, 9.0), (8, 9)), ((2.5, 3.5), (2, 4)), ((7.49, 6.51), (7, 7))]:
        [mask] = kernel_masks(driver, point * 2, thickness, size, size)
        s = 0.5 * (1 - thickness % 2)
        ys, xs = np.mgrid[:size, :size]
        disc = (xs + s - pixel[0]) ** 2 + (ys + s - pixel[1]) ** 2 < thickness**2 / 4
        np.testing.assert_array_equal(mask, disc)
        if thickness == 1:
            assert np.flatnonzero(mask.ravel()).tolist() == [pixel[1] * size + pixel[0]]


# ---------------------------------------------------------------------------
# What is not a plain segment


@needs_driver
def test_nan_infinite_and_missing_segments_paint_nothing(driver):
    height, width = 12, 14
    segments = np.array(
        [
            (np.nan, 2, 5, 5),
            (1, 2, 5, np.nan),
            (np.inf, 2, 5, 5),
            (1, 2, 5, -np.inf),
            (-np.inf, 3, np.inf, 3),
            # Below and above the image, and far beyond the exact square.
            (1, 40, 9, 30),
            (2, -9, 7, -2),
            (1e20, 1e20, 3e20, -1e20),
        ]
    )
    records = line_records(segments, 3, height)
    assert (records[:, :2] == 0).all()
    for mask in painted(driver, records, height, width):
        assert not mask.any()


HUGE = [
    (-1e12, 3.0, 1e12, 9.0),
    (-3e15 + 10, -2e15 + 8, 3e15 + 10, 2e15 + 8),
    (4.0, -1e300, 6.0, 1e300),
    (-1.7976931348623157e308, 7.0, 1.7976931348623157e308, 7.0),
    (5.0, 6.0, 9e9, 8e9),
    (-1e300, -1e300, 1e300, 1e300),
    (-1e18, -7e17, 1e18, 7e17),
]


@needs_driver
@pytest.mark.parametrize("thickness", [1, 3, 4, 7])
def test_far_end_points_are_clipped_without_overflow(driver, thickness):
    """End points beyond ±2**26 are clipped to that square along the line and
    rounded: the line stays within a pixel of the exact rule's."""
    height, width = 16, 20
    segments = np.array(HUGE)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        records = line_records(segments, thickness, height)
    assert (np.abs(records[:, 2:6]) <= 2**27 + 1).all()
    masks = painted(driver, records, height, width)
    for segment, mask in zip(segments, masks):
        assert mask.any(), f"segment {segment}"
        outer = line_mask(segment, thickness + 2, height, width, exact=True)
        assert not (mask & ~outer).any(), f"segment {segment}"
        if thickness > 2:
            inner = line_mask(segment, thickness - 2, height, width, exact=True)
            assert not (inner & ~mask).any(), f"segment {segment}"
    # Horizontal and vertical lines clip exactly.
    np.testing.assert_array_equal(masks[3], line_mask((-50, 7, 70, 7), thickness, height, width))
    np.testing.assert_array_equal(masks[2], line_mask((5, -50, 5, 70), thickness, height, width))


@needs_driver
@pytest.mark.parametrize("thickness", [2**29 + 7, 2**29 + 8, 10**30])
def test_thickness_beyond_the_largest_keeps_its_parity(driver, thickness):
    records = line_records(np.array([(3.0, 4.0, 9.0, 2.0)]), thickness, 5)
    assert records[0, 6] % 2 == thickness % 2 and records[0, 6] <= 2**29
    [mask] = painted(driver, records, 5, 6)
    assert mask.all()


@pytest.mark.parametrize("thickness", [1, 2, 3, 1000, 2**29])
def test_reach_is_exact(thickness):
    """R, the largest integer with R² < t² |d|², on both sides of 2**52,
    where float64's square root stops being exact."""
    lengths = [0, 1, 3, 2**13, 2**24, 2**25 + 1, 2**26 - 1, 2**27 - 5, 2**27]
    # From the square's left side, so that lengths reach across it.
    segments = np.array(
        [(-(2**26), 0, dx - 2**26, dy) for dx in lengths for dy in (0, 1, 7, 2**25 - 3, 2**26)],
        np.float64,
    )
    records = line_records(segments, thickness, 10)
    for words in records[:, 2:].tolist():
        squares = thickness**2 * ((words[2] - words[0]) ** 2 + (words[3] - words[1]) ** 2)
        assert words[5] == (math.isqrt(squares - 1) if squares else -1), words


def test_records_of_no_segments():
    assert line_records(np.zeros((0, 4)), 3, 10).shape == (0, 8)


@pytest.mark.parametrize(
    ("thickness", "error", "message"),
    [
        (True, TypeError, "thickness must be an int, got bool"),
        (2.0, TypeError, "thickness must be an int, got float"),
        (np.int64(2), TypeError, "thickness must be an int, got int64"),
        (0, ValueError, "thickness must be at least 1, got 0"),
        (-3, ValueError, "thickness must be at least 1, got -3"),
    ],
)
def test_thickness_check(thickness, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        check_thickness(thickness)


def test_thickness_accepted():
    class Wide(int):
        pass

    assert [check_thickness(t) for t in (1, 7, 10**40)] == [1, 7, 10**40]
    assert type(check_thickness(Wide(3))) is int
