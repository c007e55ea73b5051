"""detag for Python against the detag program's bytes: the golden files,
generated documents of every hard shape, every way in, errors, threads."""

import concurrent.futures
import errno
import os
import pathlib
import random
import signal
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
        assert e.value.errno == errno.ENOENT and "Unable to create" in e.value.strerror
    elif case == "output is the input":
        with pytest.raises(detag.Error):
            detag.convert_file(page, page, tmp_path / "g.txt")
        assert page.read_bytes() == b"<P>x"
    else:
        with pytest.raises(detag.Error):
            detag.convert_file(page, tmp_path / "t.txt", tmp_path / "t.txt")
    assert issubclass(detag.Error, OSError)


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
    dask = subprocess.run([sys.executable, "-m", "detag.dask", "--workers", "2", "-q", "by_dask",
                           "by_dask/missing.htm"], cwd=tmp_path, capture_output=True)
    assert dask.returncode == batch.returncode == 1
    assert outputs(tmp_path / "by_dask") == outputs(tmp_path / "by_batch")
    # The same messages, each after its program's name.
    said = sorted(line.split(b": ", 1)[1] for line in batch.stderr.splitlines())
    assert sorted(line.split(b": ", 1)[1].replace(b"by_dask", b"by_batch") for line in dask.stderr.splitlines()) == said


def test_dask_usage_errors():
    pytest.importorskip("distributed")
    for args in ([], ["--workers", "0", "x.htm"], ["--workers", " 3", "x.htm"]):
        assert subprocess.run([sys.executable, "-m", "detag.dask", *args], capture_output=True).returncode == 2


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
    lambda d: detag.convert_file(d / "page\0.htm"),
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
