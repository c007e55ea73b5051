"""A Dask worker preload: the worker dies (SIGKILL) in the middle of its
first archive's conversion, once the output's temporary holds bytes, and
before the conversion ends; the file named by DETAG_TEST_KILLED is made
just before, so the worker that runs the task again (and the test) knows
the first run was cut short."""

import os
import signal
import threading
import time

import detag._detag

_convert_archive = getattr(detag._detag, "_unpatched_convert_archive", detag._detag.convert_archive)
detag._detag._unpatched_convert_archive = _convert_archive
_KILLED = os.environ["DETAG_TEST_KILLED"]


def _kill_once_written(folder, name):
    prefix = "." + name + "."
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            temporaries = [e for e in os.scandir(folder) if e.name.startswith(prefix)]
        except OSError:
            temporaries = []
        if any(e.stat().st_size > 0 for e in temporaries):
            open(_KILLED, "wb").close()
            os.kill(os.getpid(), signal.SIGKILL)
        time.sleep(0.0005)


def convert_archive(input, output, workers):
    if not os.path.exists(_KILLED):
        name = os.fsdecode(detag._detag.archive_output_name(input))
        threading.Thread(target=_kill_once_written, args=(os.fsdecode(output), name), daemon=True).start()
    return _convert_archive(input, output, workers)


detag._detag.convert_archive = convert_archive
