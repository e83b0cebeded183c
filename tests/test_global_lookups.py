"""Module globals are read by name at each use.

Every kind of change to the module namespace or to `builtins` must be seen
at the next read: a rebinding, a `del`, a wholesale update of `__dict__`,
a builtin that shadows or stops shadowing, even when the change is made by
an operand's own method in the middle of a call. The fakes below are cheap
stand-ins that tell which object a read found.
"""

from __future__ import annotations

import builtins
import types

import pytest

import tessaro.draw.shape as shape_module
import tessaro.io.framepack as fp_module
from tessaro.draw.shape import circle
from tessaro.io.framepack import framepack


class Image(dict):
    """An image whose `shape` is a tuple and whose paint step is a dict store."""

    shape = (1, 1, 3)


def grid_module(tag):
    """A `cp` whose grids are the ints `(tag, tag)`: the painted mask then
    tells which `cp` the call read."""
    return types.SimpleNamespace(mgrid={(slice(0, 1), slice(0, 1)): (tag, tag)}, tag=tag)


def painted_with(tag) -> bool:
    """Whether a circle of radius 0 around (tag, tag) paints its one pixel:
    exactly when the grid came from the `cp` tagged `tag`."""
    image = Image()
    circle(image, tag, tag, 0)
    return image == {True: (1.0, 1.0, 1.0)}


@pytest.fixture
def shape_cp():
    saved = shape_module.__dict__["cp"]
    yield
    shape_module.cp = saved
    if hasattr(builtins, "cp"):
        del builtins.cp


def test_rebinding_deleting_and_updating_take_effect_at_the_next_call(shape_cp):
    shape_module.cp = grid_module(10)
    assert painted_with(10)
    shape_module.cp = grid_module(11)
    assert painted_with(11) and not painted_with(10)
    vars(shape_module).update({"cp": grid_module(12)})
    assert painted_with(12)
    vars(shape_module)["cp"] = grid_module(13)
    assert painted_with(13)
    del shape_module.cp
    with pytest.raises(NameError, match="name 'cp' is not defined"):
        circle(Image(), 0, 0, 0)
    shape_module.cp = grid_module(14)
    assert painted_with(14)


def test_a_builtin_is_found_shadowed_and_restored(shape_cp):
    module_cp = grid_module(20)
    shape_module.cp = module_cp
    assert painted_with(20)
    builtins.cp = grid_module(21)
    assert painted_with(20)  # the module's own comes first
    del shape_module.cp
    assert painted_with(21)  # now the builtin
    builtins.cp = grid_module(22)
    assert painted_with(22)  # a changed builtin
    shape_module.cp = module_cp
    assert painted_with(20)  # the module's again shadows it
    del shape_module.cp
    assert painted_with(22)
    del builtins.cp
    with pytest.raises(NameError):
        circle(Image(), 0, 0, 0)


def test_a_change_made_by_an_operand_during_a_call_is_seen_by_the_next_read():
    """`to_uint8` rebinds `cv2` in the middle of a JPEG call; the options step
    (line 31) and the encoder step (line 47) read the new `cv2`. An object
    whose option key is a property rebinds it again between those two reads,
    and the encoder step sees that one."""
    log = []

    def make_cv2(tag, on_key=None):
        class Cv2:
            @property
            def IMWRITE_JPEG_QUALITY(self):
                log.append(("key", tag))
                if on_key is not None:
                    fp_module.cv2 = on_key
                return 1

            @staticmethod
            def imencode(ext, image, options):
                log.append(("encode", tag))
                return True, memoryview(b"x")

        return Cv2()

    last = make_cv2("last")
    second = make_cv2("second", on_key=last)
    first = make_cv2("first")

    def to_uint8(image):
        fp_module.cv2 = second
        return image

    saved = {name: fp_module.__dict__[name] for name in ("cp", "cv2", "to_uint8")}
    try:
        fp_module.cp = types.SimpleNamespace(asnumpy=lambda image: image)
        fp_module.cv2 = first
        fp_module.to_uint8 = to_uint8
        assert framepack(object(), ".jpg") == b"x"
    finally:
        vars(fp_module).update(saved)
    assert log == [("key", "second"), ("encode", "last")]


def test_builtins_changed_during_a_call(shape_cp):
    """A builtin `np` that the host array's dtype test reads, replaced by the
    dtype comparison itself: the conversion at line 36 reads the new one."""
    calls = []

    class Dtype:
        def __ne__(self, other):
            builtins.to_uint16 = lambda image: calls.append("new") or image
            return True

    host = types.SimpleNamespace(dtype=Dtype())
    saved = {name: fp_module.__dict__[name] for name in ("cp", "np", "cv2", "to_uint16")}
    try:
        fp_module.cp = types.SimpleNamespace(asnumpy=lambda image: host)
        fp_module.cv2 = types.SimpleNamespace(
            IMWRITE_PNG_COMPRESSION=16, imencode=lambda e, i, o: (True, memoryview(b"y"))
        )
        del fp_module.np, fp_module.to_uint16
        builtins.np = types.SimpleNamespace(uint8=0)
        builtins.to_uint16 = lambda image: calls.append("old") or image
        assert framepack(object()) == b"y"
    finally:
        vars(fp_module).update(saved)
        del builtins.np, builtins.to_uint16
    assert calls == ["new"]


def test_the_two_modules_keep_their_own_globals(shape_cp):
    shape_module.cp = grid_module(30)
    assert painted_with(30)
    assert fp_module.cp is not shape_module.cp
    fp_module_cp = fp_module.cp
    shape_module.cp = grid_module(31)
    assert fp_module.cp is fp_module_cp and painted_with(31)


WHOLESALE = """
import builtins, types
import tessaro.draw.shape as shape
from tessaro.draw.shape import circle

class Image(dict):
    shape = (1, 1, 3)

def grid(tag):
    return types.SimpleNamespace(mgrid={(slice(0, 1), slice(0, 1)): (tag, tag)})

def painted(tag):
    image = Image()
    circle(image, tag, tag, 0)
    return image == {True: (1.0, 1.0, 1.0)}

shape.cp = grid(1)
assert painted(1)
# Cleared and refilled from another dict: the interpreter clones the items
# into the empty namespace in one step.
saved = dict(vars(shape), cp=grid(2))
vars(shape).clear()
vars(shape).update(saved)
assert painted(2)
vars(shape).clear()
vars(shape).update(dict(saved, cp=grid(3)))
assert painted(3)
print("ok")
"""


def test_namespace_cleared_and_refilled_wholesale(run_python):
    result = run_python(WHOLESALE)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ok"]


# A key that is not an exact str, with the hash of "cp": a lookup of "cp"
# that meets it first runs its `__eq__`. Every read must do so, as a dict
# lookup does.
FOREIGN_KEY = """
import types
import tessaro.draw.shape as shape
from tessaro.draw.shape import circle

class Image(dict):
    shape = (1, 1, 3)

class Key:
    compared = 0
    def __hash__(self):
        return hash("cp")
    def __eq__(self, other):
        Key.compared += 1
        return NotImplemented

cp = types.SimpleNamespace(mgrid={(slice(0, 1), slice(0, 1)): (0, 0)})
shape.cp = cp
circle(Image(), 0, 0, 0)  # read once before the key arrives
del shape.cp
vars(shape)[Key()] = None
shape.cp = cp
for _ in range(5):
    circle(Image(), 0, 0, 0)
print(Key.compared)
"""


def test_a_key_with_its_own_equality_is_compared_at_every_read(run_python):
    result = run_python(FOREIGN_KEY)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) >= 5


# Another extension's dict watcher on the module namespace: the interpreter
# calls it before the store lands, and a call made from it reads the value
# about to be replaced; the next call must read the new one ("stale"). And
# that value must not outlive the store by a reference of the module's own,
# whose release would run the old value's `__del__` inside a later store
# ("store"; once a crash, so in a fresh interpreter).
OTHER_WATCHER = """
import ctypes, types
import tessaro.draw.shape as shape
from tessaro.draw.shape import circle

class Image(dict):
    shape = (1, 1, 3)

def grid(tag):
    return types.SimpleNamespace(mgrid={(slice(0, 1), slice(0, 1)): (tag, tag)})

def painted(tag):
    image = Image()
    circle(image, tag, tag, 0)
    return True in image

WATCHER = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                            ctypes.c_void_p)
armed = [False]

@WATCHER
def other_watcher(event, d, key, value):
    if armed[0]:
        armed[0] = False
        circle(Image(), 0, 0, 0)
    return 0

api = ctypes.pythonapi
api.PyDict_AddWatcher.argtypes = [WATCHER]
api.PyDict_Watch.argtypes = [ctypes.c_int, ctypes.py_object]
api.PyDict_ClearWatcher.argtypes = [ctypes.c_int]
ns = vars(shape)

def store_watched(value):
    watcher = api.PyDict_AddWatcher(other_watcher)
    api.PyDict_Watch(watcher, ns)
    armed[0] = True
    shape.cp = value
    api.PyDict_ClearWatcher(watcher)

if CASE == "stale":
    shape.cp = grid(1)
    painted(1)
    store_watched(grid(2))
    print(painted(1), painted(2))
else:
    class Old:
        mgrid = {(slice(0, 1), slice(0, 1)): (0, 0)}
        def __del__(self):
            for i in range(300):
                ns[f"k{i}"] = i
    for i in range(40):
        ns[f"d{i}"] = i
    ns["target"] = "old value"
    for i in range(40):
        del ns[f"d{i}"]
    shape.cp = Old()
    circle(Image(), 0, 0, 0)
    store_watched(grid(2))
    shape.target = "new value"
    print(ns["target"], painted(2))
"""


@pytest.mark.parametrize(
    ("case", "expected"), [("stale", "False True"), ("store", "new value True")]
)
def test_another_dict_watcher_on_the_namespace(run_python, case, expected):
    result = run_python(f"CASE = {case!r}\n" + OTHER_WATCHER)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == expected
