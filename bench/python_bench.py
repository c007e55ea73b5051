"""detag for Python against what Python users turn HTML into text with.

    /usr/bin/python3 bench/python_bench.py          (run by bench/python.sh)

Prints MB/s of detag.convert on real pages (the folders DETAG_PAGES names,
separated by ':', else /usr/share/doc) against BeautifulSoup's get_text
with html.parser and with lxml, lxml.html's text_content and the html2text
module, those installed; detag.convert against the library called from C
(C_CONVERT, the c_convert program); threads 1, 4 and all on 16 MiB
documents; and, with TREE set, python -m detag.dask on that tree against
detag-batch (DETAG_BATCH). Each figure with its target.
"""

import concurrent.futures
import os
import warnings
import pathlib
import subprocess
import sys
import time

import detag

MIB = 1024 * 1024


def pages(limit=8 * MIB):
    """The pages, each as read, up to `limit` bytes in all."""
    folders = os.environ.get("DETAG_PAGES", "/usr/share/doc").split(":")
    out, size = [], 0
    for folder in folders:
        for p in sorted(pathlib.Path(folder).rglob("*")):
            if p.suffix.lower() in (".htm", ".html") and p.is_file():
                out.append(p.read_bytes())
                size += len(out[-1])
                if size >= limit:
                    return out
    return out


def best_seconds(fn, runs=5):
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def mbps(nbytes, seconds):
    return nbytes / 1e6 / seconds


def main():
    warnings.simplefilter("ignore")  # BeautifulSoup's on XHTML pages
    found = pages()
    if not found:
        sys.exit("no pages found: set DETAG_PAGES")
    doc = b"".join(found)
    print(f"pages: {len(found)} files, {len(doc) / 1e6:.1f} MB")
    ours = mbps(len(doc), best_seconds(lambda: detag.convert(doc)))
    print(f"detag.convert, the pages as one document: {ours:.0f} MB/s")
    c_convert = os.environ.get("C_CONVERT")
    if c_convert:
        # Taking turns, five times, for the drift of a shared machine.
        path = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / "detag-python-bench.html"
        path.write_bytes(doc)
        ratios, c_rates = [], []
        for _ in range(5):
            c = float(subprocess.run([c_convert, str(path), "3"], capture_output=True, check=True).stdout)
            py = mbps(len(doc), best_seconds(lambda: detag.convert(doc), 3))
            c_rates.append(c)
            ratios.append(py / c)
        path.unlink()
        print(f"libdetag from C: {sorted(c_rates)[2]:.0f} MB/s; detag.convert {sorted(ratios)[2]:.2f} of it "
              f"(median of 5 turns; target >= 0.90)")

    # Page by page, as the parsers are usually given them: decoded, and
    # each a document of its own (some parsers stop at a first </html>).
    sample, size = [], 0
    for p in found:
        if size >= 2 * MIB:
            break
        sample.append(p)
        size += len(p)
    texts = [p.decode("utf-8", "replace") for p in sample]
    per_page = mbps(size, best_seconds(lambda: [detag.convert(p) for p in sample], 3))
    print(f"detag.convert, page by page ({len(sample)} pages, {size / 1e6:.1f} MB): {per_page:.0f} MB/s")
    others = []
    try:
        from bs4 import BeautifulSoup

        others.append(("BeautifulSoup get_text (html.parser)", lambda: [BeautifulSoup(t, "html.parser").get_text() for t in texts]))
        try:
            import lxml  # noqa: F401

            others.append(("BeautifulSoup get_text (lxml)", lambda: [BeautifulSoup(t, "lxml").get_text() for t in texts]))
        except ImportError:
            pass
    except ImportError:
        print("BeautifulSoup not installed (python3-bs4)")
    try:
        import lxml.html

        others.append(("lxml.html text_content", lambda: [lxml.html.document_fromstring(p).text_content() for p in sample if p.strip()]))
    except ImportError:
        print("lxml not installed (python3-lxml)")
    try:
        import html2text

        others.append(("html2text", lambda: [html2text.html2text(t) for t in texts]))
    except ImportError:
        print("html2text not installed (python3-html2text)")
    for name, fn in others:
        theirs = mbps(size, best_seconds(fn, 3))
        target = " (target >= 50)" if "html.parser" in name else ""
        print(f"{name}: {theirs:.1f} MB/s; detag.convert is {per_page / theirs:.0f} times faster{target}")

    big = (doc * (16 * MIB // len(doc) + 1))[: 16 * MIB]
    one = None
    for threads in sorted({1, 4, os.cpu_count() or 1}):
        docs = [big] * threads
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            t = best_seconds(lambda: list(pool.map(detag.convert, docs)), 7)
        rate = mbps(len(big) * threads, t)
        one = one or rate
        target = " (target >= 3)" if threads == 4 else ""
        print(f"{threads} threads on 16 MiB documents: {rate:.0f} MB/s, {rate / one:.2f} times one thread{target}")

    tree, batch = os.environ.get("TREE"), os.environ.get("DETAG_BATCH")
    if tree and batch:
        def run(cmd):
            t = time.perf_counter()
            subprocess.run(cmd, check=True, stderr=subprocess.DEVNULL)
            return time.perf_counter() - t

        run([batch, "-q", tree])  # outputs present, page cache warm
        b = min(run([batch, "-q", tree]) for _ in range(3))
        d = min(run([sys.executable, "-m", "detag.dask", "-q", tree]) for _ in range(3))
        print(f"tree {tree}: detag-batch {b:.2f} s, python -m detag.dask {d:.2f} s: {d / b:.2f} times (target <= 3)")


if __name__ == "__main__":
    main()
