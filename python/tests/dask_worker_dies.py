"""A Dask worker preload: the worker dies (SIGKILL) in the task whose
batch holds a file named die.htm, once every other task it runs is done
and reported, so only that batch is lost with it; a batch holding deep.htm
fails with a traceback a thousand calls deep."""

import os
import signal
import time

import detag.dask

# The worker may import a preload more than once: the first import's
# original is the one to call.
_convert_batch = getattr(detag.dask, "_unpatched_convert_batch", detag.dask.convert_batch)
detag.dask._unpatched_convert_batch = _convert_batch


def convert_listed(base, batch):
    if any(os.path.basename(item[detag.dask._PATH]) == b"deep.htm" for item in batch):
        return convert_listed(base, batch)
    return _convert_listed(base, batch)


def convert_batch(base, batch):
    if not any(os.path.basename(item[detag.dask._PATH]) == b"die.htm" for item in batch):
        return _convert_batch(base, batch)
    from distributed import get_worker

    worker = get_worker()
    me = worker.get_current_task()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        others = [t for t in worker.state.tasks.values() if t.key != me and t.state not in ("memory", "released")]
        if not others:
            break
        time.sleep(0.05)
    time.sleep(0.5)  # the results just done reach the scheduler and the client
    os.kill(os.getpid(), signal.SIGKILL)


detag.dask.convert_batch = convert_batch
_convert_listed = getattr(detag._detag, "_unpatched_convert_listed", detag._detag.convert_listed)
detag._detag._unpatched_convert_listed = _convert_listed
detag._detag.convert_listed = convert_listed
