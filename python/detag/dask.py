"""Convert trees of HTML files, or archives of them, on a Dask cluster.

    python3 -m detag.dask [--scheduler ADDRESS] [--workers N] [--timeout SECONDS] [-q] PATH...
    python3 -m detag.dask [--scheduler ADDRESS] [--workers N] [--timeout SECONDS] [-q] -o DIR/ ARCHIVE...

Every .htm, .HTM, .html and .HTML file under the PATHs is converted exactly
as detag-batch converts it: the same files chosen by the same walk and the
same clash rule (both libdetag's own), each opened with the same guards
(relative to its directory, however long its path; never waiting on a FIFO;
refused if it is no longer the file the walk saw), the same messages on
standard error (after "detag.dask: "), and the same exit status: 0 when
every input was converted, 1 when one was not or a path could not be
walked in full, 2 for a usage error. The conversions run as tasks on the
dask.distributed scheduler at ADDRESS, or, without one, on one worker of N
threads (default: one per usable processor) started for the run in this
process: a conversion releases the interpreter lock, so its threads convert
in parallel.

The scheduler is reached, and a worker found, before the tree is walked;
either failing within the timeout ends the run with one line, status 1. A
batch whose task fails (its worker lost, detag missing on it, any error)
is reported as its files not converted, with the reason; the other batches
go on. Nothing but the runner's own lines is written to standard error.

Files go to the workers in batches, large files alone. Workers on other
machines must see the same paths (a shared file system) and have detag
installed; relative paths are taken from this process's working directory.

With -o DIR/, each ARCHIVE (a tar, a zip or a WARC, as detag-batch -o reads
them) is one task, converted into DIR/NAME.tar (DIR/NAME.warc.gz for a
WARC), the name detag-batch -o DIR/
gives it (libdetag_archive's own), with the messages and the summary of
detag-batch -o. Each output is written under a temporary name and renamed
into place only once whole, so a task whose worker is lost, which Dask
runs again from its start on another worker, never leaves half an output
in place: the lost run's temporary (.NAME.tar.XXXXXX) is never the
output. What is not an archive, and two archives written to the same
output or one written over an input, are usage errors, before any task.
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
# The size from which libdetag converts a file in chunks: such a file is
# worth a task.
LARGE_FILE = _detag.chunk_threshold()

# The most threads --workers starts in the local worker.
MOST_WORKERS = 1024
DEFAULT_TIMEOUT = 10.0
# How often a run waiting for its batches looks at the cluster.
_LOOK_AT_WORKERS = 0.5

_PROGRAM = "detag.dask"

# An item of _detag.find_inputs: what convert_batch needs, and where.
_PATH, _SIZE = 4, 8


def convert_batch(base, batch):
    """Convert each item of `batch` (from the walk); return (lines, failed, files, bytes).

    Runs on a worker: `lines` are the messages to print, `failed` the count
    of inputs not converted in full. `base` is the directory relative
    paths are taken from (None: the worker's own). The whole batch is one
    call that releases the interpreter lock, so the worker threads do not
    queue for it at every file.
    """
    from detag import _detag as native  # imported on the worker

    try:
        lines, failed = native.convert_listed(base, batch)
    except Exception as e:
        # The reason alone goes back: a deep traceback sent with it can be
        # lost on the way, and the client then waits for the task forever.
        raise TaskFailed(_why(e)) from None
    return lines, failed, len(batch), sum(item[_SIZE] for item in batch)


def convert_archive(base, path, output, spread):
    """Convert the archive `path` into the folder `output`; return (lines, failed, documents, passed over, bytes).

    Runs on a worker, as convert_batch does. `spread` is how many archives
    the run converts: a worker's threads are shared out among the archives
    it may be converting at once.
    """
    from detag import _detag as native  # imported on the worker

    try:
        from distributed import get_worker

        worker = get_worker()
        threads = worker.state.nthreads if hasattr(worker, "state") else worker.nthreads
    except Exception:  # run outside a worker
        threads = _usable_processors()
    workers = max(1, threads // max(1, min(spread, threads)))
    given = {}

    def where(name):
        if base is None or os.path.isabs(name):
            return name
        given[os.path.join(base, name)] = name
        return os.path.join(base, name)

    source, folder = where(path), where(output)
    try:
        status, lines, documents, passed_over, failed, size = native.convert_archive(source, folder, workers)
    except Exception as e:
        raise TaskFailed(_why(e)) from None
    if given:
        # The messages name the archive and its output as they were given.
        lines = [_as_given(native, line, given) for line in lines]
    return lines, failed, documents, passed_over, size


def _as_given(native, line, given):
    for full, name in given.items():
        shown = native.shown_name(full)
        if line.startswith(shown):
            return native.shown_name(name) + line[len(shown):]
    return line


class TaskFailed(Exception):
    """A batch's task that failed on its worker, and why."""


def batches(inputs):
    """The walk's `inputs` grouped into tasks' batches."""
    batch, size = [], 0
    for item in inputs:
        if item[_SIZE] >= LARGE_FILE:
            yield [item]
            continue
        batch.append(item)
        size += item[_SIZE]
        if len(batch) >= BATCH_FILES or size >= BATCH_BYTES:
            yield batch
            batch, size = [], 0
    if batch:
        yield batch


def _workers(text):
    if not text.isdigit() or not 1 <= int(text) <= MOST_WORKERS:
        raise argparse.ArgumentTypeError(f"not a number from 1 to {MOST_WORKERS}: {text!r}")
    return int(text)


def _seconds(text):
    try:
        seconds = float(text)
    except ValueError:
        seconds = -1.0
    if not 0 < seconds < 1e6:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}")
    return seconds


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # What was wrong, then how it is used.
        self.exit(2, f"{_PROGRAM}: {message}\n{self.format_usage()}")


def _version():
    try:
        from importlib.metadata import version

        package = version("detag")
    except Exception:  # not installed as a distribution: run from a build
        package = _detag.version()
    return f"{_PROGRAM} {package} (libdetag {_detag.version()})"


def _parser():
    parser = _Parser(prog="python3 -m detag.dask",
                     description="Convert every HTML file under the PATHs on a Dask cluster, as detag-batch does.")
    parser.add_argument("--version", action="version", version=_version())
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running scheduler, such as tcp://HOST:8786 (default: one local worker in this process)")
    parser.add_argument("--workers", metavar="N", type=_workers,
                        help=f"threads of the local worker, 1 to {MOST_WORKERS} (default: one per usable processor)")
    parser.add_argument("--timeout", metavar="SECONDS", type=_seconds, default=DEFAULT_TIMEOUT,
                        help="how long to wait for the scheduler, and for a worker when there is none "
                             f"(default: {DEFAULT_TIMEOUT:g})")
    parser.add_argument("-q", action="store_true", help="errors only, no summary")
    parser.add_argument("paths", nargs="+", metavar="PATH")
    # The usage line stays the trees' (-o's form is told in --help and the
    # docstring), as detag-batch's does.
    parser.usage = parser.format_usage().partition("usage: ")[2].rstrip("\n").replace("%", "%%")
    parser.add_argument("-o", metavar="DIR/", dest="output",
                        help="each PATH an archive (a tar, a zip or a WARC), converted as one task into DIR/NAME.tar "
                             "(DIR/NAME.warc.gz for a WARC)")
    return parser


def _check_address(address):
    """Why `address` is no scheduler's address, or None."""
    from distributed.comm import parse_address
    from distributed.comm.addressing import parse_host_port
    from distributed.comm.registry import get_backend

    try:
        scheme, location = parse_address(address)
        get_backend(scheme)
        if scheme != "inproc":
            parse_host_port(location)
    except ValueError as e:
        return str(e)
    return None


def _say(line):
    """One line on standard error; False when it could not be written."""
    try:
        sys.stderr.buffer.write(_PROGRAM.encode() + b": " + line + b"\n")
        sys.stderr.buffer.flush()
        return True
    except (OSError, ValueError):
        return False


def _silence():
    """Keep Dask's logging, warnings and stray thread errors off standard error.

    Dask logs to standard error (an unresponsive event loop, a worker's
    garbage collection, a connection closed at shutdown): a user would read
    those lines among the runner's, and a program reading its messages as
    detag-batch's "PATH: MESSAGE" lines would trip over them.
    """
    import logging
    import threading
    import warnings

    logging.disable(logging.CRITICAL)
    warnings.simplefilter("ignore")
    threading.excepthook = lambda args: None
    sys.unraisablehook = lambda unraisable: None


def _usable_processors():
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _connect(args):
    """(client, cluster, None), or (None, None, the line saying why not)."""
    from distributed import Client, LocalCluster

    if not args.scheduler:
        # No dashboard; the scheduler's HTTP server, which it starts all the
        # same, on a port of its own choosing: on the usual one, taken by any
        # other cluster, Dask would warn on standard error.
        try:
            threads = args.workers or min(_usable_processors(), MOST_WORKERS)
            cluster = LocalCluster(n_workers=1, threads_per_worker=threads, processes=False, dashboard_address=None,
                                   scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})
        except Exception as e:  # out of threads or memory, say
            return None, None, f"cannot start the local worker ({_why(e)})"
        return Client(cluster), cluster, None
    try:
        client = Client(args.scheduler, timeout=args.timeout)
    except Exception as e:
        return None, None, f"cannot reach the scheduler at {args.scheduler} within {args.timeout:g} s ({_why(e)})"
    try:
        client.wait_for_workers(1, timeout=args.timeout)
    except Exception:
        _close(client, None)
        return None, None, f"no worker joined the scheduler at {args.scheduler} within {args.timeout:g} s"
    return client, None, None


def _close(client, cluster):
    for part in (client, cluster):
        if part is not None:
            try:
                part.close()
            except Exception:
                pass  # the run is over: nothing of it is lost


def _why(e):
    """A failed task's reason, in one line."""
    from distributed import KilledWorker

    if isinstance(e, TaskFailed):
        return str(e)
    if isinstance(e, KilledWorker):
        return "the worker converting it was lost"
    if isinstance(e, ImportError):
        return f"detag cannot be imported on the worker ({e})"
    text = " ".join(str(e).split()) or "no message"
    return f"{type(e).__name__}: {text}"


def _live_workers(client):
    """How many workers the scheduler has; None when it cannot be asked."""
    try:
        return len(client.scheduler_info()["workers"])
    except Exception:
        return None


class _Run:
    """What the run has done so far, and whether every line reached standard error."""

    def __init__(self):
        self.ok = True
        self.failed = self.files = self.size = self.passed_over = 0

    def say(self, line):
        self.ok = _say(line) and self.ok

    def lost(self, batch, reason):
        for item in batch:
            self.say(_detag.shown_name(item[_PATH]) + b": " + _detag.shown_name(f"not converted: {reason}".encode()))
        self.failed += len(batch)
        self.files += len(batch)
        self.size += sum(item[_SIZE] for item in batch)


class _Archive:
    """One archive's task: what its result and its loss do to the run."""

    def __init__(self, path):
        self.path = path

    def done(self, run, result):
        lines, failed, documents, passed_over, size = result
        for line in lines:
            run.say(line)
        run.failed += failed
        run.files += documents
        run.passed_over += passed_over
        run.size += size

    def lost(self, run, reason):
        run.say(_detag.shown_name(self.path) + b": " + _detag.shown_name(f"not converted: {reason}".encode()))
        run.failed += 1


class _Batch(list):
    """One batch's task of files from the walk."""

    def done(self, run, result):
        lines, failed, files, size = result
        for line in lines:
            run.say(line)
        run.failed += failed
        run.files += files
        run.size += size

    def lost(self, run, reason):
        run.lost(self, reason)


def _convert(client, base, inputs, run, timeout):
    """Every batch of `inputs` converted on `client`, or reported as not converted."""
    pending = {client.submit(convert_batch, base, batch, pure=False): _Batch(batch) for batch in batches(inputs)}
    _wait(client, pending, run, timeout)


def _convert_archives(client, base, archives, output, run, timeout):
    """Each archive converted into `output` by a task of its own, or reported as not converted."""
    pending = {client.submit(convert_archive, base, path, os.fsencode(output), len(archives), pure=False):
               _Archive(path) for path in archives}
    _wait(client, pending, run, timeout)


def _wait(client, pending, run, timeout):
    """Each task of `pending` (future: what it stands for) waited for, its result or its loss told to `run`."""
    from distributed import wait

    looked = time.monotonic()
    alone_since = None
    while pending:
        try:
            done = wait(list(pending), timeout=_LOOK_AT_WORKERS, return_when="FIRST_COMPLETED").done
        except TimeoutError:
            done = []
        for future in done:
            task = pending.pop(future)
            try:
                result = future.result()
            except Exception as e:  # the task failed, not a file: its files are not converted
                task.lost(run, _why(e))
                continue
            task.done(run, result)
        now = time.monotonic()
        if not pending:
            continue
        if now - looked < _LOOK_AT_WORKERS:
            continue
        looked = now
        workers = _live_workers(client)
        if workers is None:
            reason = "the scheduler was lost"
        elif workers == 0:
            alone_since = alone_since or now
            if now - alone_since < timeout:
                continue
            reason = f"no worker left for {timeout:g} s"
        else:
            alone_since = None
            continue
        for future, task in pending.items():
            future.cancel()
            task.lost(run, reason)
        pending.clear()


def _plan_archives(parser, output, paths):
    """The archives of `paths` for -o `output`, checked as detag-batch -o checks them; a usage error otherwise."""
    import detag

    if not detag.archive_support():
        parser.error(f"-o {output}: {detag._NO_ARCHIVES}")
    if not (output.endswith("/") or os.path.isdir(output)):
        parser.error(f"-o takes a folder (DIR/), not '{output}'")
    folder = output if output.endswith("/") else output + "/"
    written = {}
    for path in paths:
        try:
            name = detag.archive_output_name(path)
        except ValueError:
            parser.error(f"'{path}' is no archive (a tar, a zip or a WARC): -o DIR/ takes archives")
        except OSError:
            continue  # its task says why it cannot be read
        target = folder + name
        if target in written:
            parser.error(f"'{written[target]}' and '{path}' would both be written to '{target}'")
        written[target] = path
        for other in paths:
            try:
                same = os.path.samefile(target, other)
            except OSError:
                same = False
            if same:
                parser.error(f"the output '{target}' of '{path}' is the input '{other}'")
    return [os.fsencode(p) for p in paths]


def main(argv=None):
    args = _parser().parse_args(argv)
    _silence()
    try:
        import distributed  # noqa: F401
    except ImportError:
        _say(b"needs Dask's distributed: apt-get install python3-distributed, or pip install './python[dask]'")
        return 2
    if args.scheduler:
        wrong = _check_address(args.scheduler)
        if wrong:
            _parser().error(f"not a scheduler address: {args.scheduler!r} ({wrong})")
    archives = None
    if args.output is not None:
        archives = _plan_archives(_parser(), args.output, args.paths)

    start = time.monotonic()
    client, cluster, refused = _connect(args)
    if refused:
        _say(refused.encode())
        return 1
    run = _Run()
    try:
        # Workers elsewhere take relative paths from where this run is.
        base = None
        if args.scheduler:
            try:
                base = os.fsencode(os.getcwd())
            except OSError:
                pass
        if archives is not None:
            _convert_archives(client, base, archives, args.output, run, args.timeout)
        else:
            inputs = []
            for event in _detag.find_inputs([os.fsencode(p) for p in args.paths]):
                if event[0] == "input":
                    inputs.append(event[1])
                else:
                    run.failed += 1
                    run.say(event[1])
            _convert(client, base, inputs, run, args.timeout)
    finally:
        _close(client, cluster)
    if not args.q:
        seconds = time.monotonic() - start
        rate = run.size / 1e6 / seconds if seconds > 0 else 0
        # With -o, detag-batch -o's summary: documents, the archives' bytes.
        counted = (f"{run.files} documents, " if archives is not None else f"{run.files} files, ")
        passed = f"{run.passed_over} passed over, " if archives is not None else ""
        try:
            sys.stderr.write(f"{counted}{run.size / 1e6:.1f} MB in {seconds:.2f} s, {rate:.0f} MB/s, "
                             f"{passed}{run.failed} failed\n")
            sys.stderr.flush()
        except (OSError, ValueError):
            run.ok = False
    return 0 if run.failed == 0 and run.ok else 1


if __name__ == "__main__":
    # Run as the module detag.dask, not as __main__: its tasks' function is
    # then sent by name, as the workers' own detag.dask.convert_batch.
    from detag.dask import main as _main

    try:
        sys.exit(_main())
    except KeyboardInterrupt:
        sys.exit(130)  # stopped by the user, who knows why
