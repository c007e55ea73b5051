"""detag for Python against the detag program's bytes: the golden files,
generated documents of every hard shape, every way in, errors, threads."""

import concurrent.futures
import errno
import os
import pathlib
import random
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import detag

ROOT = pathlib.Path(__file__).resolve().parents[2]
GOLDEN = ROOT / "tests" / "golden"
DETAG = pathlib.Path(os.environ.get("DETAG_BINARY", ROOT / "build" / "detag"))

PIECES = [b"<DT>", b"<P>", b"<B>", b"</B>", b"<HR>", b"<A HREF=x.htm>", b"</A>", b"text", b" ", b"\t\t",
          b"\r\n", b"\r", b"\0", b"</B\0>", b"<", b">", b"<LI>", b"\xa0", b"\x1a"]


def generated(seed, count=300):
    rng = random.Random(seed)
    out = bytearray()
    for _ in range(count):
        p = rng.choice(PIECES)
        if p == b"\x1a" and rng.random() < 0.9:
            continue
        out += p
    return bytes(out)


def golden_cases():
    for html in sorted(GOLDEN.glob("*.html")):
        stem = html.with_suffix("")
        yield pytest.param(html.read_bytes(), (stem.with_suffix(".txt").read_bytes(),
                                               pathlib.Path(str(stem) + "_tag.txt").read_bytes()), id=html.stem)


def documents():
    docs = [generated(i) for i in range(30)]
    docs.append(b"a<IMG SRC=" + b"i" * 70000 + b">b<P>c</IMG>")  # a tag longer than memory holds
    docs.append(b"<H2>Part</H2><P>Words <B>bold</B> and more\r\n<DL><DT>t<DD>d</DL>" * 90000)  # chunked as a file
    return docs


def by_program(tmp_path, doc):
    """What the detag program writes for `doc`."""
    if not DETAG.exists():
        pytest.skip(f"no detag program at {DETAG} (set DETAG_BINARY)")
    work = tmp_path / "program"
    work.mkdir(exist_ok=True)
    (work / "in.htm").write_bytes(doc)
    subprocess.run([str(DETAG)], input=b"in.htm\n", cwd=work, stdout=subprocess.DEVNULL, check=True)
    return (work / "in.txt").read_bytes(), (work / "in_tag.txt").read_bytes()


def streamed(doc, rng, most):
    c = detag.Converter()
    text, tags = bytearray(), bytearray()
    at = 0
    while at < len(doc):
        n = rng.choice([0, 1, rng.randint(1, most)])
        t, g = c.feed(doc[at:at + n])
        text += t
        tags += g
        at += n
    t, g = c.finish()
    return bytes(text + t), bytes(tags + g)


@pytest.mark.parametrize("doc,want", golden_cases())
def test_golden_files_every_way_in(doc, want, tmp_path):
    assert detag.convert(doc) == want
    assert detag.convert(bytearray(doc)) == want
    assert detag.convert(memoryview(doc)) == want
    assert streamed(doc, random.Random(1), 7) == want
    (tmp_path / "page.html").write_bytes(doc)
    detag.convert_file(tmp_path / "page.html")
    assert ((tmp_path / "page.txt").read_bytes(), (tmp_path / "page_tag.txt").read_bytes()) == want


def test_same_bytes_as_the_program(tmp_path):
    rng = random.Random(5)
    for doc in documents():
        want = by_program(tmp_path, doc)
        assert detag.convert(doc) == want
        assert streamed(doc, rng, 3 if len(doc) < 20000 else 100000) == want
        (tmp_path / "doc.htm").write_bytes(doc)
        detag.convert_file(str(tmp_path / "doc.htm"), tmp_path / "t.txt", tmp_path / "g.txt", workers=0)
        assert ((tmp_path / "t.txt").read_bytes(), (tmp_path / "g.txt").read_bytes()) == want


def test_converter_a_byte_at_a_time_and_after_finish():
    doc = generated(99)
    c = detag.Converter()
    got = [c.feed(doc[i:i + 1]) for i in range(len(doc))] + [c.feed(b""), c.finish()]
    assert (b"".join(t for t, _ in got), b"".join(g for _, g in got)) == detag.convert(doc)
    with pytest.raises(ValueError):
        c.feed(b"x")
    with pytest.raises(ValueError):
        c.finish()


def test_output_names():
    assert detag.output_names("site/page.htm") == ("site/page.txt", "site/page_tag.txt")
    assert detag.output_names(pathlib.Path("a.HTML")) == ("a.txt", "a_tag.txt")
    assert detag.output_names(b"x.html") == (b"x.txt", b"x_tag.txt")
    for bad in ["page.txt", "page", "page.Htm", ".htmx"]:
        with pytest.raises(ValueError):
            detag.output_names(bad)


@pytest.mark.parametrize("case", ["missing input", "output folder missing", "output is the input",
                                  "tag output is the text output"])
def test_errors_say_what_failed(case, tmp_path):
    page = tmp_path / "page.htm"
    page.write_bytes(b"<P>x")
    if case == "missing input":
        with pytest.raises(detag.Error) as e:
            detag.convert_file(tmp_path / "none.htm")
        assert e.value.errno == errno.ENOENT and e.value.filename == str(tmp_path / "none.htm")
        assert e.value.strerror == "Can't open this HTML file."
    elif case == "output folder missing":
        with pytest.raises(detag.Error) as e:
            detag.convert_file(page, tmp_path / "no" / "t.txt", tmp_path / "g.txt")
        assert e.value.errno == errno.ENOENT
        assert e.value.strerror == f"Unable to create {tmp_path / 'no' / 't.txt'} or {tmp_path / 'g.txt'}"
    elif case == "output is the input":
        with pytest.raises(detag.Error):
            detag.convert_file(page, page, tmp_path / "g.txt")
        assert page.read_bytes() == b"<P>x"
    else:
        with pytest.raises(detag.Error):
            detag.convert_file(page, tmp_path / "t.txt", tmp_path / "t.txt")
    assert issubclass(detag.Error, OSError)


@pytest.mark.parametrize("case", ["read", "write", "write, a name not in UTF-8"])
def test_error_messages_are_detags_words(case, tmp_path):
    page = tmp_path / "page.htm"
    page.write_bytes(b"<P>x")
    tag = os.fsencode(tmp_path) + b"/\xffg.txt"
    if case == "read":
        path, text, tag, want = "/proc/self/mem", tmp_path / "t.txt", tmp_path / "g.txt", "Unable to read /proc/self/mem"
    elif case == "write":
        path, text, tag, want = page, "/dev/full", tmp_path / "g.txt", f"Unable to write /dev/full or {tmp_path}/g.txt"
    else:
        path, text, want = page, b"/dev/full", f"Unable to write /dev/full or {os.fsdecode(tag)}"
    with pytest.raises(detag.Error) as e:
        detag.convert_file(path, text, tag)
    assert e.value.strerror == want


def test_wrong_arguments():
    with pytest.raises(TypeError):
        detag.convert("<P>a str")
    with pytest.raises(TypeError):
        detag.convert(12)
    with pytest.raises(ValueError):
        detag.convert_file("page.txt")
    with pytest.raises(ValueError):
        detag.convert_file("page.htm", "t.txt")
    with pytest.raises(ValueError):
        detag.convert_file("page.htm", workers=-1)
    with pytest.raises(TypeError):
        detag.convert_file(3.5)


def test_threads_convert_at_once():
    docs = documents()[:-1] * 4
    want = [detag.convert(d) for d in docs]

    def work(i):
        d = docs[i]
        return detag.convert(d) if i % 2 else streamed(d, random.Random(i), 5000)

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        assert list(pool.map(work, range(len(docs)))) == want


def test_version_and_help():
    assert detag.__version__.count(".") == 2
    assert "bytes detag writes" in detag.convert.__doc__
    for name in detag.__all__:
        assert name == "__version__" or getattr(detag, name).__doc__


BATCH = pathlib.Path(os.environ.get("DETAG_BATCH_BINARY", ROOT / "build" / "detag-batch"))


def make_tree(top):
    """A small tree: pages at several depths, a clash, an odd name, a name that is no HTML."""
    (top / "sub" / "deeper").mkdir(parents=True)
    files = {
        "index.htm": b"<P>Hello <B>world</B>",
        "page.htm": b"<DL><DT>a<DD>b</DL>",
        "page.html": b"<P>the clash: page.htm is first in byte order",
        "a_tag.htm": b"<B>shares a_tag.txt with a.htm</B>",
        "a.htm": b"<HR>a",
        "sub/odd name\nwith a line end.HTML": b"<LI>odd",
        "sub/deeper/doc.HTM": generated(3),
        "sub/notes.txt": b"not converted",
    }
    for name, data in files.items():
        (top / name).write_bytes(data)


def outputs(top):
    return {str(p.relative_to(top)): p.read_bytes() for p in sorted(top.rglob("*")) if p.is_file()}


def test_dask_converts_a_tree_as_detag_batch_does(tmp_path):
    pytest.importorskip("distributed")
    if not BATCH.exists():
        pytest.skip(f"no detag-batch at {BATCH} (set DETAG_BATCH_BINARY)")
    for tree in ("by_batch", "by_dask"):
        make_tree(tmp_path / tree)
    batch = subprocess.run([str(BATCH), "-q", "by_batch", "by_batch/missing.htm"], cwd=tmp_path,
                           capture_output=True)
    # Dask's usual dashboard port taken, as by any other cluster on the
    # machine (here or already).
    with socket.socket() as taken:
        try:
            taken.bind(("", 8787))
            taken.listen()
        except OSError:
            pass
        dask = subprocess.run([sys.executable, "-m", "detag.dask", "--workers", "2", "-q", "by_dask",
                               "by_dask/missing.htm"], cwd=tmp_path, capture_output=True)
    assert dask.returncode == batch.returncode == 1
    assert outputs(tmp_path / "by_dask") == outputs(tmp_path / "by_batch")
    # The same messages, each after its program's name, and nothing else
    # (a line of Dask's own among them would be read as one of them).
    assert all(line.startswith(b"detag.dask: ") for line in dask.stderr.splitlines()), dask.stderr
    said = sorted(line.split(b": ", 1)[1] for line in batch.stderr.splitlines())
    assert sorted(line.split(b": ", 1)[1].replace(b"by_dask", b"by_batch") for line in dask.stderr.splitlines()) == said


@pytest.mark.parametrize("args,wrong", [
    ([], b"the following arguments are required: PATH"),
    (["--workers", "0", "x.htm"], b"--workers: not a number from 1 to 1024: '0'"),
    (["--workers", " 3", "x.htm"], b"--workers: not a number from 1 to 1024: ' 3'"),
    (["--workers", "1025", "x.htm"], b"--workers: not a number from 1 to 1024: '1025'"),
    (["--timeout", "0", "x.htm"], b"--timeout: not a number of seconds: '0'"),
    (["-x", "x.htm"], b"unrecognized arguments: -x"),
    (["--scheduler", "not-an-address", "x.htm"], b"not a scheduler address: 'not-an-address'"),
    (["--scheduler", "nope://host:1", "x.htm"], b"not a scheduler address: 'nope://host:1'"),
])
def test_dask_usage_errors_say_what_was_wrong(args, wrong, tmp_path):
    pytest.importorskip("distributed")
    run = run_dask(*args, cwd=tmp_path)
    lines = run.stderr.splitlines()
    assert run.returncode == 2 and lines[0].startswith(b"detag.dask: ") and wrong in lines[0], run.stderr
    assert lines[1].startswith(b"usage: python3 -m detag.dask ") and not run.stdout


def test_dask_help_and_version(tmp_path):
    pytest.importorskip("distributed")
    shown = run_dask("--help", cwd=tmp_path)
    assert shown.returncode == 0 and not shown.stderr
    for option in (b"--scheduler ADDRESS", b"--workers N", b"--timeout SECONDS", b"-q", b"--version"):
        assert option in shown.stdout
    assert b"threads of the local worker, 1 to 1024" in b" ".join(shown.stdout.split())
    version = run_dask("--version", cwd=tmp_path)
    assert version.returncode == 0 and not version.stderr
    assert version.stdout == f"detag.dask {detag.__version__} (libdetag {detag.__version__})\n".encode()


@pytest.mark.parametrize("case", ["unreachable", "no worker"])
def test_dask_scheduler_not_there_is_one_line(case, tmp_path):
    pytest.importorskip("distributed")
    # A path the walk would complain of: the scheduler is tried first.
    (tmp_path / "notes.txt").write_bytes(b"")
    if case == "unreachable":
        run = run_dask("--scheduler", "tcp://127.0.0.1:1", "--timeout", "1", "notes.txt", cwd=tmp_path, timeout=30)
        said = b"detag.dask: cannot reach the scheduler at tcp://127.0.0.1:1 within 1 s ("
    else:
        with Cluster(tmp_path) as cluster:
            run = run_dask("--scheduler", cluster.address, "--timeout", "1", "notes.txt", cwd=tmp_path, timeout=30)
        said = f"detag.dask: no worker joined the scheduler at {cluster.address} within 1 s".encode()
    assert run.returncode == 1
    assert len(run.stderr.splitlines()) == 1 and run.stderr.startswith(said), run.stderr


@pytest.mark.parametrize("case", ["a failed conversion", "a walk error", "a clash"])
def test_dask_a_lone_failure_is_status_1(case, tmp_path):
    pytest.importorskip("distributed")
    (tmp_path / "index.htm").write_bytes(b"<P>fine")
    if case == "a failed conversion":
        (tmp_path / "page.htm").write_bytes(b"<P>x")
        (tmp_path / "page.txt").mkdir()  # its text output cannot be created
        paths = ["."]
    elif case == "a walk error":
        paths = [".", "notes.txt"]
    else:
        (tmp_path / "page.htm").write_bytes(b"<P>x")
        (tmp_path / "page.html").write_bytes(b"<P>y")
        paths = ["."]
    run = run_dask("--workers", "2", *paths, cwd=tmp_path)
    lines = dask_lines(run)
    assert run.returncode == 1 and len(lines) == 2 and lines[-1].endswith(b" 1 failed"), run.stderr
    if BATCH.exists():
        assert subprocess.run([str(BATCH), "-q", *paths], cwd=tmp_path, capture_output=True).returncode == 1


def deep_directory(top, levels):
    """A descriptor of a directory `levels` levels of 200-byte names below `top`."""
    fd = os.open(top, os.O_RDONLY)
    for _ in range(levels):
        os.mkdir("d" * 200, dir_fd=fd)
        below = os.open("d" * 200, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = below
    return fd


def test_dask_converts_a_file_deeper_than_path_max(tmp_path):
    pytest.importorskip("distributed")
    (tmp_path / "t").mkdir()
    fd = deep_directory(tmp_path / "t", 25)  # 5,000 bytes of path
    try:
        page = os.open("page.htm", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(page, b"<P>deep <B>down</B>")
        os.close(page)
        run = run_dask("t", cwd=tmp_path)
        assert run.returncode == 0 and dask_lines(run)[0].startswith(b"1 files,"), run.stderr
        got = []
        for name in ("page.txt", "page_tag.txt"):
            out = os.open(name, os.O_RDONLY, dir_fd=fd)
            got.append(os.read(out, 1000))
            os.close(out)
        assert tuple(got) == detag.convert(b"<P>deep <B>down</B>")
    finally:
        os.close(fd)


def interleaves(a, b, whole):
    """Whether the ordered results `a` and `b` of two threads, (text, tags)
    each, interleave into `whole` (text, tags), one order for both outputs."""
    def ends(i, j):
        return tuple(sum(len(r[k]) for r in a[:i]) + sum(len(r[k]) for r in b[:j]) for k in (0, 1))

    def fits(r, at):
        return all(whole[k].startswith(r[k], at[k]) for k in (0, 1))

    reached = {(0, 0)}
    for total in range(len(a) + len(b)):
        reached = {(i + di, j + dj) for i, j in reached for di, dj, r in ((1, 0, a[i:i + 1]), (0, 1, b[j:j + 1]))
                   if r and fits(r[0], ends(i, j))}
    return (len(a), len(b)) in reached and ends(len(a), len(b)) == tuple(len(w) for w in whole)


def test_converter_fed_from_two_threads_loses_nothing():
    # Large enough pieces that a call's output is taken while another
    # thread's feed is under way.
    piece = (b"<H2>Part</H2><P>Words <B>bold</B> and more\r\n<DL><DT>t<DD>d</DL><HR>" * 3500)[:220000]
    calls = 60
    c = detag.Converter()
    start = threading.Barrier(2)

    def work(_):
        start.wait()
        return [c.feed(piece) for _ in range(calls)]

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        a, b = pool.map(work, range(2))
    rest = c.finish()
    whole = detag.convert(piece * (2 * calls))
    tail = tuple(w[len(w) - len(r):] for w, r in zip(whole, rest))
    assert tail == rest
    assert interleaves(a, b, tuple(w[:len(w) - len(r)] for w, r in zip(whole, rest)))


def test_converter_in_a_forked_child_refuses_at_once():
    c = detag.Converter()
    c.feed(b"<P>begun in the parent")
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            try:
                c.feed(b"more")
            except ValueError:
                fresh = detag.Converter()
                fresh.feed(b"<P>a")
                code = 0 if fresh.finish() == detag.convert(b"<P>a") else 3
        finally:
            os._exit(code)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.01)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail("the child hung")
    assert os.waitstatus_to_exitcode(status) == 0
    assert c.finish()[0].endswith(b"begun in the parent")


@pytest.mark.parametrize("error", [
    detag.Error(detag._detag.ERROR_OPEN, "Can't open this HTML file.", "page.htm", None, errno.ENOENT),
    detag.Error(detag._detag.ERROR_CREATE, "Unable to create t.txt or g.txt", "t.txt", b"g.txt", errno.EACCES),
    detag.Error(detag._detag.ERROR_MEMORY, "out of memory"),
], ids=["one name", "two names", "no name"])
def test_error_survives_pickle_and_copy(error):
    import copy
    import pickle

    for twin in (pickle.loads(pickle.dumps(error)), copy.copy(error), copy.deepcopy(error)):
        assert type(twin) is detag.Error
        assert [getattr(twin, a) for a in ("status", "errno", "strerror", "filename", "filename2", "args")] == \
            [getattr(error, a) for a in ("status", "errno", "strerror", "filename", "filename2", "args")]
        assert str(twin) == str(error)


@pytest.mark.parametrize("call", [
    lambda d: detag.convert_file(f"{d}/page.htm\0.old", d / "t.txt", d / "g.txt"),
    lambda d: detag.convert_file(d / "page.htm", d / "out\0.txt", d / "g.txt"),
    lambda d: detag.convert_file(d / "page.htm", d / "t.txt", os.fsencode(d / "g\0.txt")),
    lambda d: detag.output_names("page\0.htm"),
    lambda d: detag.output_names(b"a\0/page.htm"),
], ids=["input", "text", "tag as bytes", "output_names", "output_names bytes"])
def test_a_nul_in_a_name_is_refused(call, tmp_path):
    (tmp_path / "page.htm").write_bytes(b"<P>x")
    with pytest.raises(ValueError, match="null"):
        call(tmp_path)
    assert sorted(os.listdir(tmp_path)) == ["page.htm"]


def run_dask(*args, cwd, env=None, timeout=120):
    return subprocess.run([sys.executable, "-m", "detag.dask", *map(str, args)], cwd=cwd, capture_output=True,
                          env=env, timeout=timeout)


def dask_lines(run):
    """The runner's standard error, each line checked to be its own."""
    lines = run.stderr.splitlines()
    assert all(line.startswith(b"detag.dask: ") for line in lines[:-1]), run.stderr
    return lines


class Cluster:
    """A scheduler and workers in processes of their own, for a runner given --scheduler."""

    def __init__(self, where, **scheduler_config):
        self.where = where
        self.processes = []
        self.file = where / "scheduler.json"
        env = dict(os.environ)
        for key, value in scheduler_config.items():
            env[f"DASK_DISTRIBUTED__SCHEDULER__{key.upper()}"] = str(value)
        self.start("scheduler", [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                 "--port", "0", "--no-dashboard", "--scheduler-file", self.file], env)
        self.wait_for(lambda: self.file.exists() and b"address" in self.file.read_bytes(), "the scheduler")
        self.address = __import__("json").loads(self.file.read_text())["address"]

    def start(self, name, command, env=None):
        log = open(self.where / f"{name}-{len(self.processes)}.log", "wb")
        p = subprocess.Popen([str(c) for c in command], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                             cwd=self.where, env=env)
        self.processes.append(p)
        return log.name

    def worker(self, *options, python=sys.executable, env=None):
        log = self.start("worker", [python, "-m", "distributed.cli.dask_worker", "--scheduler-file", self.file,
                                    "--nthreads", "2", "--no-dashboard", *options], env)
        self.wait_for(lambda: b"Registered to" in pathlib.Path(log).read_bytes(), "a worker")

    def wait_for(self, ready, what):
        deadline = time.monotonic() + 60
        while not ready():
            assert time.monotonic() < deadline, f"{what} did not start"
            assert all(p.poll() is None for p in self.processes), f"{what} ended"
            time.sleep(0.05)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in reversed(self.processes):
            p.kill()
            p.wait()


@pytest.fixture
def dask_tree(tmp_path):
    """Two small pages and one large enough to be a batch of its own (sparse)."""
    pytest.importorskip("distributed")
    tree = tmp_path / "t"
    tree.mkdir()
    (tree / "a.htm").write_bytes(b"<P>a")
    (tree / "b.htm").write_bytes(b"<P>b")
    with open(tree / "die.htm", "wb") as f:
        f.truncate(5 * 1024 * 1024)
    return tree


PRELOAD = pathlib.Path(__file__).with_name("dask_worker_dies.py")


@pytest.mark.parametrize("bad,allowed_failures,options,timeout,reason", [
    # With no failure allowed a task whose worker died is KilledWorker at
    # once (its nanny starts another worker).
    ("die.htm", 0, [], 30, b"the worker converting it was lost"),
    # A worker without a nanny is not restarted: none is left.
    ("die.htm", 3, ["--no-nanny"], 1, b"no worker left for 1 s"),
    ("deep.htm", 0, [], 30, b"RecursionError: maximum recursion depth exceeded"),
], ids=["worker lost", "every worker gone", "deep traceback"])
def test_dask_a_failed_batch_is_reported_and_the_rest_converted(bad, allowed_failures, options, timeout, reason,
                                                                 dask_tree):
    where = dask_tree.parent
    (dask_tree / "die.htm").rename(dask_tree / bad)
    with Cluster(where, allowed_failures=allowed_failures) as cluster:
        cluster.worker("--preload", PRELOAD, *options)
        run = run_dask("--scheduler", cluster.address, "--timeout", timeout, "t", cwd=where, timeout=90)
    lines = dask_lines(run)
    assert lines[:-1] == [f"detag.dask: t/{bad}: not converted: ".encode() + reason]
    assert lines[-1].startswith(b"3 files, 5.2 MB in ") and lines[-1].endswith(b" 1 failed")
    assert run.returncode == 1
    assert (dask_tree / "a.txt").read_bytes() == detag.convert(b"<P>a")[0]
    assert sorted(os.listdir(dask_tree)) == sorted(["a.htm", "a.txt", "a_tag.txt", "b.htm", "b.txt", "b_tag.txt", bad])


def test_dask_worker_without_the_package(dask_tree):
    base = getattr(sys, "_base_executable", sys.executable)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if subprocess.run([base, "-I", "-c", "import distributed"], env=env, cwd="/").returncode != 0 or \
            subprocess.run([base, "-I", "-c", "import detag"], env=env, cwd="/", capture_output=True).returncode == 0:
        pytest.skip(f"{base} must have distributed and not detag")
    where = dask_tree.parent
    with Cluster(where) as cluster:
        cluster.worker("--no-nanny", python=base, env=env)
        run = run_dask("--scheduler", cluster.address, "t", cwd=where)
    lines = dask_lines(run)
    assert len(lines) == 4 and lines[-1].endswith(b" 3 failed"), run.stderr
    for line, name in zip(sorted(lines[:-1]), (b"a.htm", b"b.htm", b"die.htm")):
        assert line.startswith(b"detag.dask: t/" + name + b": not converted: ") and b"detag" in line[20:]
    assert run.returncode == 1
    assert sorted(os.listdir(dask_tree)) == ["a.htm", "b.htm", "die.htm"]


@pytest.mark.parametrize("swap", ["a FIFO", "another file"])
def test_dask_task_refuses_a_file_swapped_since_the_walk(swap, tmp_path):
    # What a task does with what the walk found, the swap made in between.
    (tmp_path / "t").mkdir()
    (tmp_path / "t" / "page.htm").write_bytes(b"<P>listed")
    items = [e[1] for e in detag._detag.find_inputs([os.fsencode(tmp_path / "t")])]
    # Kept under another name, so the new file cannot take its inode.
    os.rename(tmp_path / "t" / "page.htm", tmp_path / "kept.htm")
    if swap == "a FIFO":
        os.mkfifo(tmp_path / "t" / "page.htm")
    else:
        (tmp_path / "t" / "page.htm").write_bytes(b"<P>put in its place")
    done = []
    task = threading.Thread(target=lambda: done.append(detag._detag.convert_listed(None, items)), daemon=True)
    task.start()
    task.join(30)
    if task.is_alive():  # waiting for a writer: give it one, so the thread ends
        os.close(os.open(tmp_path / "t" / "page.htm", os.O_WRONLY))
        task.join()
        pytest.fail("the task waited on the FIFO")
    shown = os.fsencode(tmp_path / "t" / "page.htm")
    assert done == [([shown + b": changed since it was listed; not converted"], 1)]
    assert sorted(os.listdir(tmp_path / "t")) == ["page.htm"]


@pytest.mark.parametrize("workers", ["1", "1024"])
def test_dask_local_worker_at_any_allowed_thread_count(workers, tmp_path):
    pytest.importorskip("distributed")
    make_tree(tmp_path / "t")
    run = run_dask("--workers", workers, "t", cwd=tmp_path, timeout=60)
    lines = dask_lines(run)
    # The tree's two clashes and nothing else.
    assert run.returncode == 1 and len(lines) == 3 and lines[-1].startswith(b"5 files,"), run.stderr
    assert (tmp_path / "t" / "sub" / "deeper" / "doc.txt").read_bytes() == detag.convert(generated(3))[0]


needs_archives = pytest.mark.skipif(not detag.archive_support(), reason="the module was built without archives")


def pack_site(where, name, pages, kind="tar"):
    """The pages as the members site/NAME.html of an archive packed by Python's tarfile or zipfile; returns its path."""
    import tarfile
    import zipfile

    path = where / name
    if kind == "zip":
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for member, data in pages.items():
                z.writestr(member, data)
        return path
    with tarfile.open(path, "w:gz" if name.endswith(".gz") else "w") as t:
        for member, data in pages.items():
            info = tarfile.TarInfo(member)
            info.size = len(data)
            t.addfile(info, __import__("io").BytesIO(data))
        link = tarfile.TarInfo("site/link.html")
        link.type, link.linkname = tarfile.SYMTYPE, "page0.html"
        t.addfile(link)
    return path


def site_pages(count=12, size=300):
    pages = {f"site/page{i}.html": generated(100 + i, size) for i in range(count)}
    pages["site/notes.md"] = b"not a page"
    return pages


def tar_members(path):
    import tarfile

    with tarfile.open(path) as t:
        return [(m.name, t.extractfile(m).read()) for m in t.getmembers()]


def expected_members(pages):
    out = []
    for member, data in pages.items():
        if member.endswith(".html"):
            text, tags = detag.convert(data)
            out += [(member[:-5] + ".txt", text), (member[:-5] + "_tag.txt", tags)]
    return out


@needs_archives
@pytest.mark.parametrize("name,kind", [("site.tar", "tar"), ("site.tar.gz", "tar"), ("site.zip", "zip")])
@pytest.mark.parametrize("output", ["out/", "whole.tar", "whole.tar.gz"])
def test_convert_archive_gives_detags_bytes_for_each_member(name, kind, output, tmp_path):
    pages = site_pages()
    archive = pack_site(tmp_path, name, pages, kind)
    result = detag.convert_archive(archive, tmp_path / output if output != "out/" else f"{tmp_path}/out/", workers=3)
    # The link and the .md passed over (a zip holds no link).
    assert result[:3] == (12, 2 if kind == "tar" else 1, 0)
    assert 0 < result.bytes_read <= os.path.getsize(archive)
    written = tmp_path / ("out/site.tar" if output == "out/" else output)
    assert detag.archive_output_name(archive) == "site.tar"
    assert tar_members(written) == expected_members(pages)
    assert not [n for n in os.listdir(written.parent) if n.startswith(".")]  # no temporary left


@needs_archives
def test_convert_archive_failures_raise_with_the_messages(tmp_path):
    pages = site_pages(count=40, size=3000)
    whole = pack_site(tmp_path, "site.tar.gz", pages).read_bytes()
    (tmp_path / "cut.tar.gz").write_bytes(whole[:len(whole) // 2])
    with pytest.raises(detag.Error) as cut:
        detag.convert_archive(tmp_path / "cut.tar.gz", f"{tmp_path}/out/", workers=2)
    e = cut.value
    assert e.status == detag._detag.ERROR_READ and len(e.messages) == 1
    assert e.messages[0].startswith(f"{tmp_path}/cut.tar.gz: damaged at ") and e.strerror == e.messages[0]
    assert 0 < e.result.documents < 40 and e.result.failures == 1
    # What came before the damage is kept, in a tar closed valid.
    kept = tar_members(tmp_path / "out" / "cut.tar")
    assert kept and kept == expected_members(pages)[:len(kept)]
    # The messages and the counts go with the error where Dask ships it.
    import pickle

    twin = pickle.loads(pickle.dumps(e))
    assert (twin.status, twin.messages, twin.result) == (e.status, e.messages, e.result)

    (tmp_path / "tree").mkdir()
    for args, status, words in [
        ((tmp_path / "gone.tar", tmp_path / "o.tar"), detag._detag.ERROR_OPEN, "cannot read this archive"),
        ((tmp_path / "tree", tmp_path / "o.tar"), detag._detag.ERROR_ARGUMENT, "not an archive"),
        ((tmp_path / "site.tar.gz", tmp_path / "o.txt"), detag._detag.ERROR_ARGUMENT, "neither a folder"),
        ((tmp_path / "site.tar.gz", tmp_path / "site.tar.gz"), detag._detag.ERROR_CREATE, "Unable to create"),
    ]:
        with pytest.raises(detag.Error) as failed:
            detag.convert_archive(*args)
        assert failed.value.status == status and words in failed.value.strerror, failed.value
    assert not (tmp_path / "o.tar").exists()
    with pytest.raises(ValueError, match="not an archive"):
        detag.archive_output_name(tmp_path / "tree")
    with pytest.raises(detag.Error):
        detag.archive_output_name(tmp_path / "gone.tar")
    with pytest.raises(TypeError):
        detag.convert_archive(tmp_path / "site.tar.gz", tmp_path / "o.tar", workers="2")


def pack_crawl(path, pages):
    """The pages as WARC response records, each its own gzip member, written here with Python's gzip."""
    import gzip

    with open(path, "wb") as out:
        for i, (member, data) in enumerate(pages.items()):
            kind = b"text/html" if member.endswith(".html") else b"text/markdown"
            http = b"HTTP/1.1 200 OK\r\nContent-Type: " + kind + b"\r\n\r\n" + data
            head = (f"WARC/1.1\r\nWARC-Type: response\r\nWARC-Target-URI: http://example.com/{member}\r\n"
                    f"WARC-Record-ID: <urn:uuid:00000000-0000-4000-8000-{i:012d}>\r\n"
                    f"Content-Type: application/http; msgtype=response\r\nContent-Length: {len(http)}\r\n\r\n")
            out.write(gzip.compress(head.encode() + http + b"\r\n\r\n"))
    return path


def warc_payloads(path):
    """(WARC-Refers-To, Detag-Output, block) of each record of a .warc.gz, read here."""
    import gzip

    data, out, at = gzip.decompress(path.read_bytes()), [], 0
    while at < len(data):
        end = data.index(b"\r\n\r\n", at)
        fields = dict(line.split(b": ", 1) for line in data[at:end].split(b"\r\n")[1:])
        length = int(fields[b"Content-Length"])
        out.append((fields.get(b"WARC-Refers-To"), fields[b"Detag-Output"], data[end + 4:end + 4 + length]))
        at = end + 4 + length + 4
    return out


@needs_archives
def test_convert_archive_reads_and_writes_warcs(tmp_path):
    pages = site_pages()
    crawl = pack_crawl(tmp_path / "crawl.warc.gz", pages)
    assert detag.archive_output_name(crawl) == "crawl.warc.gz"
    result = detag.convert_archive(crawl, f"{tmp_path}/out/", workers=3)
    assert result[:3] == (12, 1, 0)  # the .md record passed over
    want = []
    for i, (member, data) in enumerate(pages.items()):
        if member.endswith(".html"):
            text, tags = detag.convert(data)
            record = f"<urn:uuid:00000000-0000-4000-8000-{i:012d}>".encode()
            want += [(record, b"text", text), (record, b"tags", tags)]
    assert warc_payloads(tmp_path / "out" / "crawl.warc.gz") == want
    # A tar's members into a WARC; a WARC's records have no names for a tar.
    detag.convert_archive(pack_site(tmp_path, "site.tar", pages), tmp_path / "site.warc.gz")
    assert [(t, b) for _, t, b in warc_payloads(tmp_path / "site.warc.gz")] == [(t, b) for _, t, b in want]
    with pytest.raises(detag.Error):
        detag.convert_archive(crawl, tmp_path / "crawl.tar")
    assert not (tmp_path / "crawl.tar").exists()


@pytest.mark.skipif(detag.archive_support(), reason="the module was built with archives")
def test_convert_archive_without_archive_support_says_so(tmp_path):
    with pytest.raises(NotImplementedError, match="without archive support"):
        detag.convert_archive(tmp_path / "site.tar", tmp_path / "out/")



@needs_archives
@pytest.mark.parametrize("cluster", ["local", "scheduler"])
def test_dask_converts_archives_as_detag_batch_does(cluster, tmp_path):
    pytest.importorskip("distributed")
    if not BATCH.exists():
        pytest.skip(f"no detag-batch at {BATCH} (set DETAG_BATCH_BINARY)")
    pages = site_pages(count=40, size=3000)
    pack_site(tmp_path, "a.tar.gz", pages)
    pack_site(tmp_path, "b.zip", pages, "zip")
    whole = (tmp_path / "a.tar.gz").read_bytes()
    (tmp_path / "cut.tar.gz").write_bytes(whole[:len(whole) // 2])
    names = ["a.tar.gz", "b.zip", "cut.tar.gz"]
    batch = subprocess.run([str(BATCH), "-o", "by_batch/", *names], cwd=tmp_path, capture_output=True)
    if cluster == "local":
        dask = run_dask("--workers", "3", "-o", "by_dask/", *names, "gone.tar", cwd=tmp_path)
    else:
        # A worker in a process of its own, working in another folder: the
        # relative paths are taken from the runner's, and the messages name
        # them as they were given.
        (tmp_path / "cluster").mkdir()
        with Cluster(tmp_path / "cluster") as running:
            running.worker()
            dask = run_dask("--scheduler", running.address, "-o", "by_dask/", *names, "gone.tar", cwd=tmp_path)
    assert dask.returncode == batch.returncode == 1
    assert sorted(os.listdir(tmp_path / "by_dask")) == sorted(os.listdir(tmp_path / "by_batch")) == \
        ["a.tar", "b.tar", "cut.tar"]
    for name in ("a.tar", "b.tar", "cut.tar"):
        assert tar_members(tmp_path / "by_dask" / name) == tar_members(tmp_path / "by_batch" / name)
    # The same messages after each program's name, and the summary of
    # detag-batch -o.
    lines, summary = dask_lines(dask)[:-1], dask.stderr.splitlines()[-1]
    said = [line.split(b": ", 1)[1] for line in batch.stderr.splitlines()[:-1]]
    said.append(b"gone.tar: cannot read this archive (No such file or directory)")
    assert sorted(line.split(b": ", 1)[1] for line in lines) == sorted(said)
    documents, rest = summary.split(b" documents, ")
    want_documents, want_rest = batch.stderr.splitlines()[-1].split(b" documents, ")
    assert documents == want_documents and rest.endswith(b" MB/s, 3 passed over, 2 failed")
    assert want_rest.endswith(b" MB/s, 3 passed over, 1 failed")


@needs_archives
@pytest.mark.parametrize("args,wrong", [
    (["-o", "out/", "t"], b"'t' is no archive (a tar, a zip or a WARC): -o DIR/ takes archives"),
    (["-o", "out.tar", "a.tar"], b"-o takes a folder (DIR/), not 'out.tar'"),
    (["-o", "out/", "a.tar", "b/a.tar.gz"], b"'a.tar' and 'b/a.tar.gz' would both be written to 'out/a.tar'"),
    (["-o", ".", "a.tar"], b"the output './a.tar' of 'a.tar' is the input 'a.tar'"),
], ids=["a tree", "a tar output", "one output twice", "output over the input"])
def test_dask_archive_usage_errors_before_anything(args, wrong, tmp_path):
    pytest.importorskip("distributed")
    (tmp_path / "t").mkdir()
    (tmp_path / "b").mkdir()
    pack_site(tmp_path, "a.tar", site_pages(2))
    pack_site(tmp_path / "b", "a.tar.gz", site_pages(2))
    run = run_dask(*args, cwd=tmp_path)
    lines = run.stderr.splitlines()
    assert run.returncode == 2 and lines[0] == b"detag.dask: " + wrong, run.stderr
    assert lines[1].startswith(b"usage: python3 -m detag.dask ")
    assert not (tmp_path / "out").exists()


@needs_archives
def test_dask_archive_task_lost_mid_write_is_converted_again_whole(tmp_path):
    pytest.importorskip("distributed")
    # Large enough that the output's temporary has bytes on disk well
    # before the conversion ends.
    pages = {f"site/page{i}.html": b"<P>" + b"words of text " * 8000 + generated(i) for i in range(200)}
    pack_site(tmp_path, "big.tar", pages)
    killed = tmp_path / "killed"
    env = dict(os.environ, DETAG_TEST_KILLED=str(killed))
    with Cluster(tmp_path, allowed_failures=2) as cluster:
        cluster.worker("--preload", pathlib.Path(__file__).with_name("dask_worker_dies_mid_archive.py"), env=env)
        run = run_dask("--scheduler", cluster.address, "-o", "out/", "big.tar", cwd=tmp_path, timeout=120)
    assert killed.exists(), "the first run was not cut short"
    lines = dask_lines(run)
    assert run.returncode == 0 and len(lines) == 1, run.stderr
    assert lines[0].startswith(b"200 documents, ") and lines[0].endswith(b", 1 passed over, 0 failed")
    assert tar_members(tmp_path / "out" / "big.tar") == expected_members(pages)
    # The lost run's temporary is all that is left of it, never the output.
    left = [n for n in os.listdir(tmp_path / "out") if n != "big.tar"]
    assert all(n.startswith(".big.tar.") for n in left) and len(left) <= 1
