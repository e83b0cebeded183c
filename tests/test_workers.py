"""Frames encoded in worker processes, with each engine's way of choosing
the backend in its workers: an initializer for `ProcessPoolExecutor` and
`multiprocessing.Pool` (spawned workers), a `WorkerPlugin` for a real
`dask.distributed.LocalCluster` with two worker processes.

A worker that imports tessaro's modules before it chooses a backend fails
(no `cupy` on a machine without CuPy, the stand-in missing where the parent
runs on it), so the bytes the workers return, compared with the same calls
in the parent, show that the hook ran first in every worker, and the
workers' own answers show that they run on the parent's backend (with
`TESSARO_REQUIRE_CUDA=1`, as in `make test-device-path`, a fallback is an
error in the worker too). Each engine runs in a fresh interpreter, so that
no worker, cluster thread or event loop outlives its test or touches the
test process; the interpreter's time limit bounds a hung pool, and it
checks that nothing it started is left running.
"""

from __future__ import annotations

from pathlib import Path

import pytest

import tessaro.testing
from support import last_json

FRAMES = 6

# The program that each engine's code runs in: the backend is chosen (the
# fixture's prelude), the task module is importable here and, by the
# inherited import path, in spawned workers. The engine's code sets `files`
# (one result per frame) and `workers` (the (pid, backend) of each worker).
# Once the engine is shut down, its processes have 10 s to exit; the one
# that may stay is multiprocessing's resource tracker, which lives as long
# as the interpreter that started it.
PROGRAM = """
import json, multiprocessing, sys
sys.path.insert(0, {tests!r})
import psutil
from worker_frames import backend, encode_frame

FRAMES = {frames}
spawn = multiprocessing.get_context("spawn")
choose = tessaro.testing.use_cupy_or_standin

def command(process):
    try:
        return " ".join(process.cmdline())
    except psutil.Error:  # it has exited meanwhile
        return ""
{engine}
children = [child for child in psutil.Process().children(recursive=True)
            if "multiprocessing.resource_tracker" not in command(child)]
_, alive = psutil.wait_procs(children, timeout=10)
print(json.dumps({{
    "same": files == [encode_frame(i) for i in range(FRAMES)],
    "parent": backend(),
    "workers": sorted(set(map(tuple, workers))),
    "left": [command(child) for child in alive],
}}))
"""

ENGINES = {
    "ProcessPoolExecutor": """
from concurrent.futures import ProcessPoolExecutor
with ProcessPoolExecutor(2, mp_context=spawn, initializer=choose) as pool:
    files = list(pool.map(encode_frame, range(FRAMES)))
    workers = [pool.submit(backend).result() for _ in range(4)]
""",
    "multiprocessing.Pool": """
with spawn.Pool(2, initializer=choose) as pool:
    files = pool.map(encode_frame, range(FRAMES))
    workers = [pool.apply(backend) for _ in range(4)]
    pool.close()
    pool.join()
""",
    "dask.distributed": """
import distributed
from distributed import Client, LocalCluster, WorkerPlugin

class ChooseBackend(WorkerPlugin):
    name = "tessaro-backend"

    def setup(self, worker):
        choose()

with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                  dashboard_address=None) as cluster, Client(cluster) as client:
    client.wait_for_workers(2, timeout=60)
    client.register_plugin(ChooseBackend())
    futures = client.map(encode_frame, range(FRAMES))
    distributed.wait(futures, timeout=60)
    files = client.gather(futures)
    workers = list(client.run(backend).values())
""",
}


@pytest.mark.parametrize("engine", ENGINES)
def test_workers_encode_what_the_parent_encodes(run_python, engine):
    program = PROGRAM.format(
        tests=str(Path(__file__).parent), frames=FRAMES, engine=ENGINES[engine]
    )
    result = last_json(run_python(program, timeout=120))
    backend = tessaro.testing.use_cupy_or_standin()
    assert result["same"]
    parent_pid, parent_backend = result["parent"]
    assert parent_backend == backend
    pids = {pid for pid, _ in result["workers"]}
    assert parent_pid not in pids
    if engine == "dask.distributed":
        assert len(pids) == 2  # `client.run` asks every worker
    assert {answer for _, answer in result["workers"]} == {backend}
    assert result["left"] == []
