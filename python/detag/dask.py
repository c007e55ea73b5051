"""Convert trees of HTML files on a Dask cluster.

    python3 -m detag.dask [--scheduler ADDRESS] [--workers N] [-q] PATH...

Every .htm, .HTM, .html and .HTML file under the PATHs is converted exactly
as detag-batch converts it: the same files chosen by the same walk and the
same clash rule (both libdetag's own), the same messages on standard error
(after "detag.dask: "), and the same exit status: 0 when every input was
converted, 1 when one was not or a path could not be walked in full, 2 for
a usage error. The conversions run as tasks on the dask.distributed
scheduler at ADDRESS, or, without one, on a LocalCluster of N workers
(default: one per processor) started for the run in this process.

Files go to the workers in batches, large files alone. Workers on other
machines must see the same paths (a shared file system) and have detag
installed.
"""

import argparse
import os
import sys
import time

from . import _detag

# A task's overhead is a few milliseconds: a batch holds enough work to
# make it small, and a large file is a task of its own.
BATCH_FILES = 256
BATCH_BYTES = 16 * 1024 * 1024
LARGE_FILE = 4 * 1024 * 1024

_PROGRAM = "detag.dask"


def convert_batch(batch):
    """Convert each (path, text, tag, size) of `batch`; return (lines, failed, files, bytes).

    Runs on a worker: `lines` are the messages to print, `failed` the count
    of inputs not converted in full. The whole batch is one call that
    releases the interpreter lock, so the worker threads do not queue for it
    at every file.
    """
    from detag import _detag as native  # imported on the worker

    lines, failed = native.convert_listed([item[:3] for item in batch])
    return lines, failed, len(batch), sum(item[3] for item in batch)


def batches(inputs):
    """`inputs` (path, text, tag, size) grouped into tasks' batches."""
    batch, size = [], 0
    for item in inputs:
        if item[3] >= LARGE_FILE:
            yield [item]
            continue
        batch.append(item)
        size += item[3]
        if len(batch) >= BATCH_FILES or size >= BATCH_BYTES:
            yield batch
            batch, size = [], 0
    if batch:
        yield batch


def _positive(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"not a positive number: {text!r}")
    return int(text)


def _say(line):
    """One line on standard error; False when it could not be written."""
    try:
        sys.stderr.buffer.write(_PROGRAM.encode() + b": " + line + b"\n")
        sys.stderr.buffer.flush()
        return True
    except (OSError, ValueError):
        return False


def _client(args):
    from distributed import Client, LocalCluster

    if args.scheduler:
        return Client(args.scheduler), None
    import logging

    # Workers in this process: starting one process each would cost more
    # than converting a large tree, and a conversion releases the
    # interpreter lock, so they convert in parallel all the same.
    cluster = LocalCluster(n_workers=args.workers or os.cpu_count() or 1, threads_per_worker=1,
                           processes=False, dashboard_address=None, silence_logs=logging.ERROR)
    return Client(cluster), cluster


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m detag.dask",
                                     description="Convert every HTML file under the PATHs on a Dask cluster.")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a running scheduler (default: a local cluster)")
    parser.add_argument("--workers", metavar="N", type=_positive, help="processes of the local cluster")
    parser.add_argument("-q", action="store_true", help="errors only, no summary")
    parser.add_argument("paths", nargs="+", metavar="PATH")
    args = parser.parse_args(argv)
    try:
        import distributed  # noqa: F401
    except ImportError:
        sys.stderr.write(f"{_PROGRAM}: needs Dask's distributed: apt-get install python3-distributed, "
                         "or pip install './python[dask]'\n")
        return 2

    start = time.monotonic()
    ok = True
    failed = files = size = 0
    inputs = []
    for event in _detag.find_inputs([os.fsencode(p) for p in args.paths]):
        if event[0] == "input":
            inputs.append(event[1:])
        else:
            failed += 1
            ok = _say(event[1]) and ok
    if inputs:
        from distributed import as_completed

        client, cluster = _client(args)
        try:
            for future in as_completed(client.map(convert_batch, list(batches(inputs)), pure=False)):
                lines, batch_failed, batch_files, batch_size = future.result()
                for line in lines:
                    ok = _say(line) and ok
                failed += batch_failed
                files += batch_files
                size += batch_size
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
    if not args.q:
        seconds = time.monotonic() - start
        rate = size / 1e6 / seconds if seconds > 0 else 0
        try:
            sys.stderr.write(f"{files} files, {size / 1e6:.1f} MB in {seconds:.2f} s, {rate:.0f} MB/s, "
                             f"{failed} failed\n")
            sys.stderr.flush()
        except (OSError, ValueError):
            ok = False
    return 0 if failed == 0 and ok else 1


if __name__ == "__main__":
    sys.exit(main())
