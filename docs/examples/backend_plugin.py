"""A dask.distributed worker plugin that chooses tessaro's backend."""

from distributed import Worker, WorkerPlugin

import tessaro.testing


class ChooseBackend(WorkerPlugin):
    """Chooses the backend in each worker before the worker runs a task.

    ``client.register_plugin(ChooseBackend())`` runs ``setup`` on every
    worker of the cluster, and on every worker that joins it later (a
    worker added by scaling, or one restarted after a crash).
    """

    name = "tessaro-backend"

    def setup(self, worker: Worker) -> None:
        self.backend = tessaro.testing.use_cupy_or_standin()
