#!/usr/bin/env python3
"""detag-batch -o with WARC files: read in every form, written plain and gzip.

  warc_batch_test.py DETAG_BATCH GOLDEN_DIR SCRATCH_DIR [--no-archives] [--sanitized]

The WARCs read are made here by a small writer of its own (Python's zlib
and gzip), and the WARCs written are read back by a small reader of its
own: neither shares a line with detag-batch. Every payload is compared
byte for byte with what detag-batch writes next to the same page as a
file. Dates and record ids differ run to run: the fields that must be
there are checked instead. With --no-archives (no libarchive) the tar and
zip inputs are left out; with --sanitized the memory bound is not checked.
"""
import gzip
import os
import random
import re
import shutil
import subprocess
import sys
import unittest
import zlib

from archives_test import generated_page  # pages of text, tags, entities and white space

BATCH = GOLDEN = SCRATCH = None
NO_ARCHIVES = False
SANITIZED = False
USAGE = "usage: detag-batch [-j N] [-q] PATH...\n"


def run(*args, cwd=None):
    p = subprocess.run([BATCH, *args], cwd=cwd, capture_output=True)
    return p.returncode, p.stderr.decode("utf-8", "replace")


# The writer: records as the WARC format lays them out.

def record(warc_type, uri, block, content_type, rid, extra=()):
    head = ["WARC/1.1", "WARC-Type: " + warc_type, "WARC-Record-ID: " + rid, "WARC-Date: 2026-05-01T10:00:00Z"]
    if uri is not None:
        head.append("WARC-Target-URI: " + uri)
    head += list(extra)
    head += ["Content-Type: " + content_type, "Content-Length: %d" % len(block)]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + block + b"\r\n\r\n"


def http_response(body, content_type="text/html; charset=utf-8", chunked=False, coding=None):
    if coding == "gzip":
        body = gzip.compress(body)
    elif coding == "deflate":
        body = zlib.compress(body)
    head = ["HTTP/1.1 200 OK", "Content-Type: " + content_type, "Server: test"]
    if coding:
        head.append("Content-Encoding: " + coding)
    if chunked:
        head.append("Transfer-Encoding: chunked")
        pieces, at, rng = [], 0, random.Random(len(body))
        while at < len(body):
            n = rng.randrange(1, 5000)
            pieces.append(b"%x\r\n" % len(body[at:at + n]) + body[at:at + n] + b"\r\n")
            at += n
        body = b"".join(pieces) + b"0\r\nX-Trailer: 1\r\n\r\n"
    else:
        head.append("Content-Length: %d" % len(body))
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def pack(records, form):
    """The records as one WARC file: "plain", "members" (one gzip member a
    record) or "stream" (one gzip stream over them all)."""
    if form == "plain":
        return b"".join(records)
    if form == "members":
        return b"".join(gzip.compress(r, compresslevel=6) for r in records)
    return gzip.compress(b"".join(records))


def crawl(rng, pages):
    """A crawl of `pages` ((uri, html) pairs) with every kind of record
    around them: (records, the documents' (uri, id, html) in order, how
    many records are passed over)."""
    recs = [record("warcinfo", None, b"software: test\r\n", "application/warc-fields", "<urn:uuid:info>")]
    docs, passed = [], 1
    for i, (uri, html) in enumerate(pages):
        rid = "<urn:uuid:%08d-0000-4000-8000-000000000000>" % i
        recs.append(record("request", uri, b"GET / HTTP/1.1\r\n\r\n", "application/http; msgtype=request",
                           "<urn:uuid:req%d>" % i))
        passed += 1
        kind = i % 6
        if kind == 5:
            recs.append(record("resource", uri, html, "text/html", rid))
        else:
            body = http_response(html, chunked=kind in (1, 3), coding=[None, None, "gzip", "gzip", "deflate"][kind])
            recs.append(record("response", uri, body, "application/http; msgtype=response", rid))
        docs.append((uri, rid, html))
        if i % 4 == 0:
            # Not HTML: an image, a dns record, metadata, a revisit.
            recs.append(record("response", uri + ".png", http_response(b"\x89PNG", "image/png"),
                               "application/http; msgtype=response", "<urn:uuid:img%d>" % i))
            recs.append(record("response", "dns:example.org", b"1.2.3.4", "text/dns", "<urn:uuid:dns%d>" % i))
            recs.append(record("metadata", uri, b"via: x\r\n", "application/warc-fields", "<urn:uuid:m%d>" % i))
            recs.append(record("resource", uri + ".css", b"p{}", "text/css", "<urn:uuid:css%d>" % i))
            passed += 4
    return recs, docs, passed


# The reader: any of the three forms, records in order, each header a dict.

def unpack(data):
    if data[:2] == b"\x1f\x8b":
        out, rest = [], data
        while rest:
            d = zlib.decompressobj(16 + zlib.MAX_WBITS)
            out.append(d.decompress(rest))
            assert d.eof, "a gzip member cut short"
            rest = d.unused_data
        data = b"".join(out)
    records = []
    at = 0
    while at < len(data):
        end = data.index(b"\r\n\r\n", at)
        lines = data[at:end].decode("utf-8").split("\r\n")
        assert lines[0] in ("WARC/1.0", "WARC/1.1"), lines[0]
        fields = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            assert name not in fields, name
            fields[name] = value.strip()
        n = int(fields["Content-Length"])
        block = data[end + 4:end + 4 + n]
        assert len(block) == n and data[end + 4 + n:end + 8 + n] == b"\r\n\r\n"
        records.append((fields, block))
        at = end + 8 + n
    return records


def members(data):
    """How many gzip members the file is."""
    count, rest = 0, data
    while rest:
        d = zlib.decompressobj(16 + zlib.MAX_WBITS)
        d.decompress(rest)
        rest = d.unused_data
        count += 1
    return count


def conversions(path):
    """The records of a WARC written by detag-batch, each checked for the
    fields every conversion record has: [(fields, block)]."""
    with open(path, "rb") as f:
        data = f.read()
    recs = unpack(data)
    for fields, _ in recs:
        assert fields["WARC-Type"] == "conversion", fields
        assert re.fullmatch(r"<urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}>",
                            fields["WARC-Record-ID"]), fields
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", fields["WARC-Date"]), fields
        assert fields["Content-Type"] == "text/plain", fields
        assert fields["Detag-Output"] in ("text", "tags"), fields
    ids = [f["WARC-Record-ID"] for f, _ in recs]
    assert len(set(ids)) == len(ids)
    if path.endswith(".gz"):
        assert members(data) == len(recs), "one gzip member a record"
    else:
        assert data[:2] != b"\x1f\x8b"
    return recs


class Expected:
    """detag-batch's outputs for pages written as files, cached by content."""

    def __init__(self, where):
        self.where = where
        self.cache = {}

    def __call__(self, html):
        if html not in self.cache:
            self.run([html])
        return self.cache[html]

    def run(self, pages):
        ref = os.path.join(self.where, "ref")
        shutil.rmtree(ref, ignore_errors=True)
        os.makedirs(ref)
        todo = [p for p in dict.fromkeys(pages) if p not in self.cache]
        for i, html in enumerate(todo):
            with open(os.path.join(ref, "p%d.html" % i), "wb") as f:
                f.write(html)
        status, err = run("-q", ref)
        assert status == 0, err
        for i, html in enumerate(todo):
            with open(os.path.join(ref, "p%d.txt" % i), "rb") as t, open(os.path.join(ref, "p%d_tag.txt" % i),
                                                                          "rb") as g:
                self.cache[html] = (t.read(), g.read())


class WarcBatch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        os.makedirs(SCRATCH)
        cls.dir = SCRATCH
        rng = random.Random(28)
        pages = []
        for name in sorted(os.listdir(GOLDEN)):
            if name.endswith(".html"):
                with open(os.path.join(GOLDEN, name), "rb") as f:
                    pages.append(("http://example.org/golden/" + name, f.read()))
        pages += [("http://example.org/gen/%d?q=%d" % (i, i), generated_page(rng, rng.randrange(10, 40000)))
                  for i in range(30)]
        cls.records, cls.docs, cls.passed = crawl(rng, pages)
        cls.expected = Expected(cls.dir)
        cls.expected.run([html for _, _, html in cls.docs])
        for form in ("plain", "members", "stream"):
            with open(os.path.join(cls.dir, "crawl-%s.warc" % form + ("" if form == "plain" else ".gz")), "wb") as f:
                f.write(pack(cls.records, form))

    def setUp(self):
        self.out = os.path.join(SCRATCH, "out-" + self.id().rsplit(".", 1)[-1])
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)

    def assert_conversions(self, path, docs):
        """The WARC at path holds, for each (uri, id, html) in order, the
        text record and the tags record detag gives the page."""
        recs = conversions(path)
        self.assertEqual(len(recs), 2 * len(docs), path)
        for i, (uri, rid, html) in enumerate(docs):
            text, tags = self.expected(html)
            for (fields, block), output, want in ((recs[2 * i], "text", text), (recs[2 * i + 1], "tags", tags)):
                self.assertEqual(fields["Detag-Output"], output, (path, uri))
                self.assertEqual(fields["WARC-Target-URI"], uri, path)
                if rid is None:
                    self.assertNotIn("WARC-Refers-To", fields)
                else:
                    self.assertEqual(fields["WARC-Refers-To"], rid, (path, uri))
                self.assertEqual(block, want, (path, uri, output))

    def test_every_form_into_every_warc_output(self):
        for form in ("crawl-plain.warc", "crawl-members.warc.gz", "crawl-stream.warc.gz"):
            for out in ("all.warc", "all.warc.gz"):
                path = os.path.join(self.out, out)
                status, err = run("-j", "3", "-o", path, form, cwd=self.dir)
                self.assertEqual(status, 0, (form, out, err))
                self.assertRegex(err, r"%d documents, .*, %d passed over, 0 failed\n$" % (len(self.docs), self.passed))
                self.assert_conversions(path, self.docs)
                self.assertEqual(sorted(os.listdir(self.out)), [out])
                os.remove(path)

    def test_warcs_into_a_folder_each_its_own_warc_gz(self):
        shutil.copy(os.path.join(self.dir, "crawl-plain.warc"), os.path.join(self.out, "a.warc"))
        status, err = run("-q", "-o", self.out + "/dest/", "crawl-members.warc.gz", "crawl-stream.warc.gz",
                          os.path.join(self.out, "a.warc"), cwd=self.dir)
        self.assertEqual((status, err), (0, ""))
        dest = os.path.join(self.out, "dest")
        self.assertEqual(sorted(os.listdir(dest)), ["a.warc.gz", "crawl-members.warc.gz", "crawl-stream.warc.gz"])
        for name in os.listdir(dest):
            self.assert_conversions(os.path.join(dest, name), self.docs)
        # A WARC inside a walked tree is left alone, and counted.
        tree = os.path.join(self.out, "tree")
        os.makedirs(tree)
        shutil.copy(os.path.join(self.dir, "crawl-members.warc.gz"), tree)
        shutil.copy(os.path.join(self.dir, "crawl-plain.warc"), tree)
        status, err = run("-o", self.out + "/from-tree/", tree)
        self.assertEqual(status, 0, err)
        self.assertRegex(err, r"^0 documents, .*, 2 passed over, 0 failed\n$")

    def test_trees_tars_and_zips_into_a_warc(self):
        site = os.path.join(self.out, "site")
        os.makedirs(os.path.join(site, "sub dir"))
        pages = {"index.html": self.docs[0][2], "sub dir/caf\u00e9.htm": self.docs[1][2], "notes.txt": b"not a page"}
        for name, data in pages.items():
            with open(os.path.join(site, name), "wb") as f:
                f.write(data)
        inputs = [["site"]]
        if not NO_ARCHIVES:
            subprocess.run(["tar", "cf", "site.tar", "site"], cwd=self.out, check=True)
            subprocess.run(["zip", "-qr", "site.zip", "site"], cwd=self.out, check=True)
            inputs += [["site.tar"], ["site.zip"]]
        for args in inputs:
            out = os.path.join(self.out, "o.warc.gz")
            status, err = run("-q", "-o", out, *args, cwd=self.out)
            self.assertEqual((status, err), (0, ""), args)
            recs = conversions(out)
            by_uri = {}
            for fields, block in recs:
                self.assertNotIn("WARC-Refers-To", fields)
                by_uri.setdefault(fields["WARC-Target-URI"], []).append((fields["Detag-Output"], block))
            if args == ["site"]:
                base = "file://" + self.out + "/site/"
            else:
                base = "file://" + self.out + "/" + args[0] + "/site/"
            want = {base + "index.html": self.docs[0][2], base + "sub%20dir/caf%C3%A9.htm": self.docs[1][2]}
            self.assertEqual(sorted(by_uri), sorted(want), args)
            for uri, html in want.items():
                text, tags = self.expected(html)
                self.assertEqual(by_uri[uri], [("text", text), ("tags", tags)], (args, uri))

    def test_a_5_mib_record_within_the_memory_bound(self):
        rng = random.Random(5)
        big = generated_page(rng, 5 << 20)
        docs = [("http://big.example/", "<urn:uuid:big>", big)]
        recs = [record("response", "http://big.example/", http_response(big, chunked=True, coding="gzip"),
                       "application/http; msgtype=response", "<urn:uuid:big>")]
        recs += [record("resource", "http://big.example/r", big, "text/html", "<urn:uuid:bigr>")]
        docs.append(("http://big.example/r", "<urn:uuid:bigr>", big))
        for i in range(40):
            html = generated_page(rng, 200000)
            recs.append(record("response", "http://big.example/%d" % i, http_response(html, coding="gzip"),
                               "application/http", "<urn:uuid:b%d>" % i))
            docs.append(("http://big.example/%d" % i, "<urn:uuid:b%d>" % i, html))
        src = os.path.join(self.out, "big.warc.gz")
        with open(src, "wb") as f:
            f.write(pack(recs, "members"))
        self.expected.run([html for _, _, html in docs])
        for out in ("big-out.warc.gz", "big-out.warc"):
            path = os.path.join(self.out, out)
            p = subprocess.run(["/usr/bin/time", "-f", "%M", BATCH, "-q", "-o", path, src], capture_output=True)
            self.assertEqual(p.returncode, 0, p.stderr)
            if not SANITIZED:
                self.assertLess(int(p.stderr.decode().split()[-1]), 64 * 1024)
            self.assert_conversions(path, docs)

    def test_damaged_warcs_keep_what_came_before(self):
        recs = self.records
        starts = []  # each record's offset in each form
        plain = pack(recs, "plain")
        member_data = [gzip.compress(r, compresslevel=6) for r in recs]
        members_file = b"".join(member_data)
        at = 0
        for m in member_data:
            starts.append(at)
            at += len(m)
        stream = pack(recs, "stream")
        # The record starting each member, and the documents wholly before it.
        def docs_before(k):
            ids = [re.search(rb"WARC-Record-ID: (\S+)", r).group(1).decode() for r in recs[:k]]
            return [d for d in self.docs if d[1] in ids]
        plain_at = [0]
        for r in recs:
            plain_at.append(plain_at[-1] + len(r))
        k = len(recs) // 2
        bad_crc = bytearray(members_file)
        bad_crc[starts[k + 1] - 8] ^= 0xFF  # the CRC-32 of record k's member
        bad_header = bytearray(plain)
        bad_header[plain_at[k]:plain_at[k] + 8] = b"WARC/9.9"
        bad_length = plain[:plain_at[k]] + plain[plain_at[k]:].replace(b"Content-Length: ", b"Content-Length: x", 1)
        cases = [
            # name, bytes, offset said, documents kept
            ("cut.warc", plain[:plain_at[k] + 100], plain_at[k], docs_before(k)),
            ("cut-early.warc", plain[:50], 0, []),
            ("cut.warc.gz", members_file[:starts[k] + 30], starts[k], docs_before(k)),
            ("cut-end.warc.gz", members_file[:-3], starts[-1], docs_before(len(recs) - 1)),
            ("crc.warc.gz", bytes(bad_crc), starts[k], docs_before(k)),
            ("version.warc", bytes(bad_header), plain_at[k], docs_before(k)),
            ("length.warc", bad_length, plain_at[k], docs_before(k)),
            ("garbage.warc.gz", members_file[:starts[k]] + b"\x1f\x8bnot gzip at all" + members_file[starts[k]:],
             starts[k], docs_before(k)),
        ]
        for name, data, offset, kept in cases:
            src = os.path.join(self.out, name)
            with open(src, "wb") as f:
                f.write(data)
            for out in ("o.warc.gz", "o.warc"):
                path = os.path.join(self.out, out)
                status, err = run("-q", "-o", path, src)
                self.assertEqual(status, 1, (name, err))
                self.assertRegex(err, r"^detag-batch: %s: damaged at offset %d \([^)]+\); the rest of it is left "
                                      r"out\n$" % (re.escape(src), offset), name)
                self.assert_conversions(path, kept)
        # One gzip stream: its CRC is known only at its end, said there,
        # after every record before the last was converted (the last one
        # ends where the stream does).
        bad = bytearray(stream)
        bad[-8] ^= 0xFF
        src = os.path.join(self.out, "stream-crc.warc.gz")
        with open(src, "wb") as f:
            f.write(bytes(bad))
        path = os.path.join(self.out, "o.warc.gz")
        status, err = run("-q", "-o", path, src)
        self.assertEqual(status, 1, err)
        self.assertRegex(err, r"^detag-batch: .*stream-crc.warc.gz: damaged at offset 0 \(bad gzip CRC\); the rest "
                              r"of it is left out\n$")
        self.assert_conversions(path, docs_before(len(recs) - 1))

    def test_a_record_whose_http_body_is_damaged_fails_alone(self):
        html = self.docs[0][2]
        body = http_response(html, coding="gzip")
        broken = body[:len(body) // 2] + bytes(64) + body[len(body) // 2 + 64:]
        recs = [record("response", "http://a/", http_response(html), "application/http", "<urn:uuid:a>"),
                record("response", "http://b/", broken, "application/http", "<urn:uuid:b>"),
                record("response", "http://c/", b"not http at all", "application/http", "<urn:uuid:c>"),
                record("response", "http://d/", http_response(html, chunked=True).replace(b"\r\n0\r\n", b"\r\nzz\r\n"),
                       "application/http", "<urn:uuid:d>"),
                record("response", "http://e/", http_response(html, coding="br"), "application/http", "<urn:uuid:e>"),
                record("resource", "http://f/", html, "text/html", "<urn:uuid:f>")]
        data = pack(recs, "members")
        src = os.path.join(self.out, "bodies.warc.gz")
        with open(src, "wb") as f:
            f.write(data)
        offsets = [0]
        for r in recs:
            offsets.append(offsets[-1] + len(gzip.compress(r, compresslevel=6)))
        path = os.path.join(self.out, "o.warc.gz")
        status, err = run("-o", path, src)
        self.assertEqual(status, 1, err)
        lines = err.splitlines()
        self.assertEqual(lines[:3], [
            "detag-batch: %s/http://b/: Unable to convert the record at offset %d (HTTP body cut short)"
            % (src, offsets[1]),
            "detag-batch: %s/http://c/: Unable to convert the record at offset %d (no HTTP status line)"
            % (src, offsets[2]),
            "detag-batch: %s/http://d/: Unable to convert the record at offset %d (bad chunk)" % (src, offsets[3]),
        ])
        # The br body cannot be decoded: passed over, with the others.
        self.assertRegex(lines[3], r"^\d+ documents, .*, 1 passed over, 3 failed$")
        self.assert_conversions(path, [("http://a/", "<urn:uuid:a>", html), ("http://f/", "<urn:uuid:f>", html)])

    def test_usage_errors_before_anything_is_read(self):
        u = os.path.join(self.out, "u")
        os.makedirs(u)
        shutil.copy(os.path.join(self.dir, "crawl-members.warc.gz"), os.path.join(u, "crawl.warc.gz"))
        shutil.copy(os.path.join(self.dir, "crawl-plain.warc"), os.path.join(u, "crawl.warc"))
        cases = [
            (["crawl.warc.gz"], "'crawl.warc.gz' is a WARC file: its outputs need -o DIR/ or -o FILE.warc.gz"),
            (["-o", "x.tar", "crawl.warc"],
             "'crawl.warc' is a WARC file, whose records have no names: its outputs need -o DIR/ or a .warc output"),
            (["-o", "crawl.warc.gz", "crawl.warc.gz"], "the output 'crawl.warc.gz' is the input 'crawl.warc.gz'"),
            (["-o", "./", "crawl.warc.gz"], "the output './crawl.warc.gz' of 'crawl.warc.gz' is the input "
                                            "'crawl.warc.gz'"),
            (["-o", "d/", "crawl.warc.gz", "crawl.warc"],
             "'crawl.warc.gz' and 'crawl.warc' would both be written to 'd/crawl.warc.gz'"),
        ]
        for args, what in cases:
            before = sorted(os.listdir(u))
            self.assertEqual(run(*args, cwd=u), (2, "detag-batch: " + what + "\n" + USAGE), args)
            self.assertEqual(sorted(os.listdir(u)), before)

    def test_a_full_disk_leaves_no_warc_behind(self):
        mount = os.path.join(self.out, "small")
        os.makedirs(mount)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32k", "tmpfs", mount], capture_output=True).returncode:
            self.skipTest("no tmpfs can be mounted here")
        try:
            for out in ("o.warc", "o.warc.gz", "d/"):
                status, err = run("-q", "-o", os.path.join(mount, out), os.path.join(self.dir, "crawl-plain.warc"))
                self.assertEqual(status, 1, err)
                self.assertRegex(err, r"Unable to write .*: No space left on device\n")
                left = [os.path.join(r, f) for r, _, fs in os.walk(mount) for f in fs]
                self.assertEqual(left, [], out)
        finally:
            subprocess.run(["umount", mount], check=True)


def main():
    global BATCH, GOLDEN, SCRATCH, NO_ARCHIVES, SANITIZED
    flags = [a for a in sys.argv[1:] if a.startswith("--")]
    NO_ARCHIVES, SANITIZED = "--no-archives" in flags, "--sanitized" in flags
    BATCH, GOLDEN, SCRATCH = (os.path.abspath(a) for a in sys.argv[1:] if not a.startswith("--"))
    unittest.main(argv=[sys.argv[0]], verbosity=1)


if __name__ == "__main__":
    main()
