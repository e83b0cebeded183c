"""``cupy`` as a machine with a working CUDA device presents it, made of
tessaro's NumPy stand-in, for the stage that runs the tests and the demo on
the device path without a GPU (``make test-device-path``).

That stage alone puts this folder first on the import path, so that
``import cupy`` finds this package as it finds an installed CuPy: the probe
of ``tessaro.testing.use_cupy_or_standin`` imports it in an interpreter of
its own, counts one device and runs its kernel, and answers
"cupy (CUDA device)"; the process then imports ``cupy`` itself when the
extension modules load, as it does on a GPU.

The stand-in's code runs here as this module's own code, so that its arrays
are ``cupy.ndarray`` and the errors it raises end in entries of ``cupy``, as
CuPy's end in entries of its compiled modules. Beside it, this package has
what the probe and the tests read of a device: ``cuda.runtime`` that counts
one device, and the two memory pools, which keep nothing to give back.
"""

import importlib.util as _importlib_util
import types as _types

_DOC = __doc__
_standin = _importlib_util.find_spec("tessaro.testing.numpy_cupy")
exec(compile(_standin.loader.get_source(_standin.name), _standin.origin, "exec"), globals())
__doc__ = _DOC


class _MemoryPool:
    """A memory pool with no blocks kept for reuse."""

    def free_all_blocks(self) -> None:
        pass


_DEVICE_POOL = _MemoryPool()
_PINNED_POOL = _MemoryPool()


def get_default_memory_pool() -> _MemoryPool:
    return _DEVICE_POOL


def get_default_pinned_memory_pool() -> _MemoryPool:
    return _PINNED_POOL


# A device's kernels run on the device: tessaro launches them with the
# device's layout of threads, which the host build runs here.
RawModule.runs_on_host = False

cuda = _types.SimpleNamespace(runtime=_types.SimpleNamespace(getDeviceCount=lambda: 1))
