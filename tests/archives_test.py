#!/usr/bin/env python3
"""detag-batch -o: trees, tars and zips converted into a tar or a folder.

  archives_test.py DETAG_BATCH GOLDEN_DIR SCRATCH_DIR [--no-archives] [--sanitized]

Every output is compared byte for byte with what detag-batch writes next
to the same file unpacked. The archives are made by tar, zip and Python's
tarfile, never by detag-batch. With --no-archives (a build without
libarchive) only the refusal of archives and the folder output of trees
are tested; with --sanitized (a sanitizer's build) the memory bound is not.
"""
import contextlib
import io
import os
import random
import shutil
import subprocess
import sys
import tarfile
import unittest
import zipfile

BATCH = GOLDEN = SCRATCH = None
NO_ARCHIVES = False
SANITIZED = False
# Built without zlib: a gzip stream's own check is not made.
GZIP_UNCHECKED = False


def run(*args, cwd=None):
    p = subprocess.run([BATCH, *args], cwd=cwd, capture_output=True)
    return p.returncode, p.stderr.decode("utf-8", "replace")


def generated_page(rng, size):
    """A page of text, tags, entities and whitespace runs of about `size` bytes."""
    words = ["alpha", "beta", "gamma", "delta", "&amp;", "&lt;b&gt;", "x" * 40]
    tags = ["<p>", "</p>", "<br>", "<b>", "</b>", "<h2 id=x>", "</h2>", "<li>", "<td>", "<!-- c -->",
            "<a href='u?a=1&b=2'>", "</a>", "<pre>", "</pre>", "<tr>"]
    out = ["<html><head><title>t</title></head><body>\n"]
    n = 0
    while n < size:
        piece = rng.choice(words) + rng.choice([" ", "  ", "\n", "\t\r\n"]) if rng.random() < 0.7 else rng.choice(tags)
        out.append(piece)
        n += len(piece)
    out.append("</body></html>\n")
    return "".join(out).encode()


def make_site(root):
    """The golden inputs and some generated pages, in folders."""
    os.makedirs(os.path.join(root, "golden"))
    for name in sorted(os.listdir(GOLDEN)):
        if name.endswith(".html"):
            shutil.copy(os.path.join(GOLDEN, name), os.path.join(root, "golden", name))
    rng = random.Random(7)
    os.makedirs(os.path.join(root, "gen", "deep", "er"))
    for i in range(40):
        sub = ["gen", "gen/deep", "gen/deep/er"][i % 3]
        ext = [".htm", ".html", ".HTM", ".HTML"][i % 4]
        with open(os.path.join(root, sub, f"page{i}{ext}"), "wb") as f:
            f.write(generated_page(rng, rng.randrange(10, 60000)))
    with open(os.path.join(root, "gen", "notes.txt"), "wb") as f:
        f.write(b"not a page\n")


def expected_outputs(site):
    """name below the site -> bytes, from detag-batch run next to a copy."""
    ref = os.path.join(SCRATCH, "ref")
    shutil.rmtree(ref, ignore_errors=True)
    shutil.copytree(site, ref)
    status, err = run("-q", ref)
    assert status == 0, err
    want = {}
    for dirpath, _, files in os.walk(ref):
        for f in files:
            if f.endswith(".txt") and not (f == "notes.txt"):
                path = os.path.join(dirpath, f)
                with open(path, "rb") as fh:
                    want[os.path.relpath(path, ref)] = fh.read()
    return want


def tar_members(path):
    if path.endswith(".zst"):
        raw = subprocess.run(["zstd", "-dcq", path], capture_output=True, check=True).stdout
        t = tarfile.open(fileobj=io.BytesIO(raw))
    else:
        t = tarfile.open(path)
    with t:
        return {m.name: t.extractfile(m).read() for m in t.getmembers() if m.isfile()}


def folder_files(root):
    got = {}
    for dirpath, _, files in os.walk(root):
        for f in files:
            with open(os.path.join(dirpath, f), "rb") as fh:
                got[os.path.relpath(os.path.join(dirpath, f), root)] = fh.read()
    return got


class Archives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        os.makedirs(SCRATCH)
        cls.dir = os.path.join(SCRATCH, "w")
        os.makedirs(cls.dir)
        cls.site = os.path.join(cls.dir, "site")
        make_site(cls.site)
        cls.want = expected_outputs(cls.site)
        if not NO_ARCHIVES:
            subprocess.run(["tar", "cf", "site.tar", "site"], cwd=cls.dir, check=True)
            subprocess.run(["tar", "czf", "site.tgz", "site"], cwd=cls.dir, check=True)
            # zip stores the members below site/ without the folder's name.
            subprocess.run(["zip", "-qr", "../mirror.zip", "."], cwd=cls.site, check=True)

    def setUp(self):
        self.out = os.path.join(SCRATCH, "out-" + self.id().rsplit(".", 1)[-1])
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)

    def under(self, prefix):
        return {os.path.join(prefix, k) if prefix else k: v for k, v in self.want.items()}

    def test_without_archive_support_an_archive_is_refused(self):
        if not NO_ARCHIVES:
            self.skipTest("built with archive support")
        usage = "usage: detag-batch [-j N] [-q] PATH...\n"
        shutil.copy(os.path.join(GOLDEN, "table.html"), os.path.join(self.dir, "table.html"))
        subprocess.run(["tar", "cf", "one.tar", "table.html"], cwd=self.dir, check=True)
        for args, what in [
            (["-o", self.out + "/", "one.tar"], "'one.tar' is an archive, and this detag-batch was built without "
                                                 "archive support"),
            (["one.tar"], "'one.tar' is an archive, and this detag-batch was built without archive support"),
            (["-o", "x.tar", "table.html"], "this detag-batch was built without archive support: no tar output"),
        ]:
            self.assertEqual(run(*args, cwd=self.dir), (2, "detag-batch: " + what + "\n" + usage), args)

    def test_every_input_kind_into_one_tar(self):
        if NO_ARCHIVES:
            self.skipTest("built without archive support")
        for inputs, want in [
            (["site.tar"], self.under("site")),
            (["site.tgz"], self.under("site")),
            (["mirror.zip"], self.under("")),
            (["site"], self.under("site")),
        ]:
            for suffix in [".tar", ".tar.gz", ".tar.zst"]:
                out = os.path.join(self.out, "all" + suffix)
                status, err = run("-q", "-o", out, *inputs, cwd=self.dir)
                self.assertEqual((status, err), (0, ""), inputs)
                self.assertEqual(tar_members(out), want, inputs)
                self.assertEqual([n for n in os.listdir(self.out) if n.startswith(".")], [])

    def test_paths_after_paths_in_one_tar_in_order(self):
        if NO_ARCHIVES:
            self.skipTest("built without archive support")
        out = os.path.join(self.out, "all.tar")
        status, err = run("-o", out, "site.tar", "site/golden", "mirror.zip", cwd=self.dir)
        self.assertEqual(status, 1, err)
        with tarfile.open(out) as t:
            names = t.getnames()
        # The tar's members first, then the tree's outputs under "golden/",
        # then the zip's: its golden/ pages clash with the tree's, which
        # came first, and are left out.
        kinds = [n.split("/")[0] for n in names]
        self.assertEqual(kinds, sorted(kinds, key=["site", "golden", "gen"].index))
        self.assertEqual(len(names), len(self.want) + len([k for k in self.want if k.startswith("golden/")])
                         + len([k for k in self.want if k.startswith("gen/")]))
        clashes = [line for line in err.splitlines() if "same output files as" in line]
        self.assertEqual(len(clashes), len([k for k in self.want if k.startswith("golden/")]) // 2)
        self.assertIn("detag-batch: mirror.zip/golden/table.html: same output files as site/golden/table.html; "
                      "not converted\n", err)
        self.assertRegex(err, r"\d+ documents, .* MB in .* s, .* MB/s, \d+ passed over, \d+ failed\n$")

    def test_a_trees_clashes_with_o_as_without(self):
        tree = os.path.join(self.out + "-in", "t")
        os.makedirs(os.path.join(tree, "s"))
        for name, body in (("page.htm", b"<p>first"), ("page.html", b"<p>second"), ("x_tag.htm", b"<b>x"),
                           ("x.htm", b"<i>y")):
            with open(os.path.join(tree, "s", name), "wb") as f:
                f.write(body)
        status, beside = run("-q", tree)
        self.assertEqual(status, 1, beside)
        self.assertIn("same output files as", beside)
        want = {k: v for k, v in folder_files(tree).items() if k.endswith(".txt")}
        for f in want:
            os.remove(os.path.join(tree, f))
        outputs = [self.out + "/", os.path.join(self.out, "t.tar")] if not NO_ARCHIVES else [self.out + "/"]
        for out in outputs:
            status, err = run("-q", "-o", out, tree)
            self.assertEqual((status, err), (1, beside), out)
            got = tar_members(out) if out.endswith(".tar") else folder_files(os.path.join(self.out, "t"))
            self.assertEqual({k.replace("t/", "", 1): v for k, v in got.items()}, want, out)

    def test_a_file_in_the_place_of_an_output_folder_fails_its_documents_alone(self):
        tree = os.path.join(self.out + "-in", "t")
        os.makedirs(os.path.join(tree, "s"))
        for name in ("s/a.html", "b.html"):
            with open(os.path.join(tree, name), "wb") as f:
                f.write(b"<p>" + name.encode())
        os.makedirs(os.path.join(self.out, "t"))
        blocker = os.path.join(self.out, "t", "s")
        open(blocker, "wb").close()
        status, err = run("-q", "-o", self.out + "/", tree)
        self.assertEqual((status, err), (1, "detag-batch: %s: Unable to create %s: Not a directory\n"
                                         % (os.path.join(tree, "s", "a.html"), blocker)))
        self.assertEqual(sorted(folder_files(self.out)), ["t/b.txt", "t/b_tag.txt", "t/s"])

    def test_folder_output(self):
        want = self.under("site")
        if not NO_ARCHIVES:
            for name in ("site.tar", "site.tgz"):
                shutil.rmtree(self.out)
                status, err = run("-q", "-o", self.out + "/", name, "mirror.zip", cwd=self.dir)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(sorted(os.listdir(self.out)), ["mirror.tar", "site.tar"])
                self.assertEqual(tar_members(os.path.join(self.out, "site.tar")), want)
                self.assertEqual(tar_members(os.path.join(self.out, "mirror.tar")), self.under(""))
        # A tree into a folder: under the PATH's last component, the tree
        # itself untouched.
        shutil.rmtree(self.out)
        before = folder_files(self.site)
        status, err = run("-q", "-o", self.out + "/", os.path.join(self.dir, "site"))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(folder_files(self.out), want)
        self.assertEqual(folder_files(self.site), before)
        # An archive inside a tree is left alone, and counted.
        if not NO_ARCHIVES:
            shutil.rmtree(self.out)
            shutil.copytree(self.site, os.path.join(self.out + "-in", "site"), dirs_exist_ok=True)
            shutil.copy(os.path.join(self.dir, "site.tgz"), os.path.join(self.out + "-in", "site", "inner.tgz"))
            status, err = run("-o", self.out + "/", os.path.join(self.out + "-in", "site"))
            self.assertEqual(status, 0, err)
            self.assertRegex(err, r", 1 passed over, 0 failed\n$")
            self.assertEqual(folder_files(self.out), want)
        # Files named as PATHs keep their last folder.
        shutil.rmtree(self.out)
        status, err = run("-q", "-o", self.out + "/", "site/golden/table.html", "site/gen/page0.htm", cwd=self.dir)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(sorted(folder_files(self.out)),
                         ["gen/page0.txt", "gen/page0_tag.txt", "golden/table.txt", "golden/table_tag.txt"])


class ArchiveFailures(unittest.TestCase):
    """Damage, traversal names, clashes, a full disk, memory: as the manual says."""

    @classmethod
    def setUpClass(cls):
        if NO_ARCHIVES:
            raise unittest.SkipTest("built without archive support")
        cls.dir = os.path.join(SCRATCH, "f")
        shutil.rmtree(cls.dir, ignore_errors=True)
        os.makedirs(cls.dir)
        rng = random.Random(11)
        cls.pages = [(f"p/page{i:02}.html", generated_page(rng, 20000)) for i in range(12)]
        cls.tar = cls.make_tar("pages.tar", cls.pages)

    @classmethod
    def make_tar(cls, name, members, mode="w"):
        path = os.path.join(cls.dir, name)
        with tarfile.open(path, mode, format=tarfile.GNU_FORMAT) as t:
            for member, data in members:
                info = tarfile.TarInfo(member)
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
        return path

    @contextlib.contextmanager
    def small_tmpfs(self, name, size):
        """A tmpfs of `size` mounted at a new folder `name`, for the test's while."""
        mount = os.path.join(self.dir, name)
        os.makedirs(mount, exist_ok=True)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", mount],
                          capture_output=True).returncode:
            self.skipTest("no tmpfs can be mounted here")
        try:
            yield mount
        finally:
            subprocess.run(["umount", mount], check=True)

    def expected(self, members):
        """detag-batch's outputs for the members unpacked, by output name."""
        ref = os.path.join(self.dir, "ref")
        shutil.rmtree(ref, ignore_errors=True)
        for name, data in members:
            os.makedirs(os.path.dirname(os.path.join(ref, name)), exist_ok=True)
            with open(os.path.join(ref, name), "wb") as f:
                f.write(data)
        status, err = run("-q", ref)
        self.assertEqual(status, 0, err)
        return {k: v for k, v in folder_files(ref).items() if k.endswith(".txt")}

    def test_damaged_archives_keep_what_was_read_whole(self):
        with open(self.tar, "rb") as f:
            whole = f.read()
        gz = os.path.join(self.dir, "pages.tar.gz")
        subprocess.run(["gzip", "-kf", self.tar], check=True)
        with open(gz, "rb") as f:
            whole_gz = f.read()
        want = self.expected(self.pages)
        out = os.path.join(self.dir, "out.tar")
        with tarfile.open(self.tar) as t:
            last = t.getmembers()[-1].offset_data
        # Cut in the first header (before libarchive could tell a tar, and
        # after), in members' data, in the last one's.
        cases = [("cut.tar", whole[:n]) for n in (300, 700, len(whole) // 3, len(whole) // 2 + 100, last + 100)]
        # Cut in the gzip header: told as damaged where our inflater reads it.
        heads = () if GZIP_UNCHECKED else (12,)
        cases += [("cut.tar.gz", whole_gz[:n]) for n in (*heads, len(whole_gz) // 2, len(whole_gz) - 10)]
        # Bytes changed in the compressed stream: the inflater finds them.
        bad = bytearray(whole_gz)
        for i in range(len(bad) // 2, len(bad) // 2 + 16):
            bad[i] ^= 0x55
        cases.append(("bad.tar.gz", bytes(bad)))
        # The stream's CRC-32, then its length, changed: only the check at
        # its very end tells, past the tar's last block.
        if not GZIP_UNCHECKED:
            for at in (-6, -2):
                crc = bytearray(whole_gz)
                crc[at] ^= 0x40
                cases.append(("crc%d.tar.gz" % -at, bytes(crc)))
        for name, data in cases:
            path = os.path.join(self.dir, name)
            with open(path, "wb") as f:
                f.write(data)
            status, err = run("-q", "-o", out, path, cwd=self.dir)
            self.assertEqual(status, 1, (name, len(data), err))
            lines = err.splitlines()
            self.assertEqual(len(lines), 1, (name, err))
            self.assertRegex(lines[0], r"^detag-batch: .*%s: damaged at .+; the rest of it is left out$" % name)
            # The output is a valid tar of whole documents, each as detag
            # writes it, and the pages before the damage are all there.
            got = tar_members(out)
            # A changed deflate stream may inflate to other bytes before
            # the inflater sees it is wrong: only its CRC, at the end,
            # would tell, so there the documents are not compared.
            for member, data in got.items():
                if name != "bad.tar.gz":
                    self.assertEqual(data, want[member], (name, member))
            self.assertEqual(len(got) % 2, 0, name)

    def test_a_zip_whose_first_member_cannot_be_read_is_a_damaged_archive(self):
        # Its format is told, then its central directory is found out of
        # place: it is an archive, damaged at its start, not a page.
        zipped = os.path.join(self.dir, "cd.zip")
        with zipfile.ZipFile(zipped, "w") as z:
            for name, data in self.pages[:2]:
                z.writestr(name, data)
        with open(zipped, "rb") as f:
            data = bytearray(f.read())
        end = data.rfind(b"PK\x05\x06")
        data[end + 16:end + 20] = b"\0\0\0\0"  # the central directory's offset
        with open(zipped, "wb") as f:
            f.write(data)
        out = os.path.join(self.dir, "cd-out.tar")
        status, err = run("-q", "-o", out, zipped)
        self.assertEqual(status, 1, err)
        self.assertRegex(err, r"^detag-batch: .*cd\.zip: damaged at offset \d+ \(.+\); the rest of it is left out\n$")
        self.assertEqual(tar_members(out), {})

    def test_traversal_names_are_refused_never_written(self):
        page = self.pages[0][1]
        tar = self.make_tar("evil.tar", [("../up.html", page), ("/abs/root.html", page), ("a/../../b.html", page),
                                         ("ok/./fine.html", page), ("a/b/../c.html", page)])
        out = os.path.join(self.dir, "evil-out")
        shutil.rmtree(out, ignore_errors=True)
        status, err = run("-o", out + "/", tar)
        self.assertEqual(status, 1, err)
        for name in ("../up.html", "/abs/root.html", "a/../../b.html", "a/b/../c.html"):
            self.assertIn("evil.tar/%s: names a place outside the output; not converted\n" % name, err)
        # Each refused member is a document that failed.
        self.assertRegex(err, r"\n5 documents, .*, 0 passed over, 4 failed\n$")
        self.assertEqual(sorted(tar_members(os.path.join(out, "evil.tar"))), ["ok/fine.txt", "ok/fine_tag.txt"])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "up.txt")))

    def test_long_member_names_round_trip(self):
        page = self.pages[1][1]
        names = ["d/" + "n" * 96 + ".htm",                      # an output name past ustar's 100 bytes
                 "/".join(["dir%03d" % i for i in range(30)]) + "/" + "e" * 90 + ".html",  # past 255
                 "x/" + "y" * 150 + "/z.html"]                    # a prefix and a name
        tar = self.make_tar("long.tar", [(n, page) for n in names])
        want = self.expected([(n, page) for n in names])
        for suffix in (".tar", ".tar.gz"):
            out = os.path.join(self.dir, "long-out" + suffix)
            status, err = run("-q", "-o", out, tar)
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(tar_members(out), want)
            # GNU tar reads it too.
            listing = subprocess.run(["tar", "tf", out], capture_output=True, check=True).stdout.decode()
            self.assertEqual(sorted(listing.split()), sorted(want))

    def test_every_tar_format_and_sparse_members_give_detags_bytes(self):
        # An uncompressed tar's members are read where they lie in it, past
        # headers of every format; a sparse member's bytes do not lie there
        # as they are and must come through the reader, holes as zeros.
        src = os.path.join(self.dir, "formats")
        shutil.rmtree(src, ignore_errors=True)
        os.makedirs(os.path.join(src, "d"))
        sparse = os.path.join(src, "d", "sparse.html")
        with open(sparse, "wb") as f:
            f.write(self.pages[4][1])
            f.seek(64 << 10, 1)
            f.write(self.pages[5][1])
        with open(sparse, "rb") as f:
            # First, and followed by more than its hole: read in place, its
            # bytes would be there to read, and wrong.
            special = [("d/sparse.html", f.read()), ("d/" + "q" * 120 + ".html", self.pages[2][1])]
        plain = [("d/short.htm", self.pages[3][1])] + [("d/more%d.html" % i, self.pages[i][1]) for i in range(6, 12)]
        for name, data in special[1:] + plain:
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        # ustar and v7 hold neither a sparse member nor a name this long.
        for fmt, kept in (("gnu", special + plain), ("pax", special + plain), ("ustar", plain), ("v7", plain)):
            tar = os.path.join(self.dir, "fmt-%s.tar" % fmt)
            options = ["--sparse"] if kept[0] == special[0] else []
            subprocess.run(["tar", "--format=" + fmt, *options, "-cf", tar, *(n for n, _ in kept)], cwd=src,
                           check=True)
            out = os.path.join(self.dir, "fmt-%s-out.tar" % fmt)
            status, err = run("-q", "-o", out, tar)
            self.assertEqual((status, err), (0, ""), fmt)
            self.assertEqual(tar_members(out), self.expected(kept), fmt)

    def test_a_sparse_member_with_no_map_is_not_read_in_place(self):
        # An old GNU sparse member ('S') with an empty map: 26 bytes stored,
        # 2000 long. Read in place as 2000 bytes it would take in the next
        # member's header and bytes; libarchive gives its bytes, then zeros.
        stored = b"<p>AAAAAAAAAA</p>BBBBBBBBB"
        info = tarfile.TarInfo("s/a.html")
        info.size = len(stored)
        header = bytearray(info.tobuf(tarfile.GNU_FORMAT))
        header[156:157] = b"S"
        header[483:495] = b"%011o\0" % 2000  # its real size
        header[148:156] = b" " * 8
        header[148:156] = b"%06o\0 " % sum(header)
        tar = os.path.join(self.dir, "sparse-nomap.tar")
        with open(tar, "wb") as f:
            f.write(bytes(header) + stored + b"\0" * (512 - len(stored)))
            nxt = tarfile.TarInfo("s/b.html")
            nxt.size = len(b"<i>second</i>")
            f.write(nxt.tobuf(tarfile.GNU_FORMAT) + b"<i>second</i>".ljust(512, b"\0") + b"\0" * 1024)
        out = os.path.join(self.dir, "sparse-nomap-out.tar")
        status, err = run("-q", "-o", out, tar)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(tar_members(out),
                         self.expected([("s/a.html", stored.ljust(2000, b"\0")), ("s/b.html", b"<i>second</i>")]))

    def test_names_outside_ascii_go_into_every_tar_as_their_bytes(self):
        # UTF-8 and bytes that are no UTF-8 at all (\udcff: the byte 0xFF);
        # the compressed tars once failed whole on either.
        page = self.pages[6][1]
        names = ["u/sp ace \u00e9.html", "u/bad\udcff.html", "u/" + "\u00e9" * 80 + ".htm"]
        tar = self.make_tar("names.tar", [(n, page) for n in names])
        want = self.expected([(n, page) for n in names])
        for suffix in (".tar", ".tar.gz", ".tar.zst"):
            out = os.path.join(self.dir, "names-out" + suffix)
            status, err = run("-q", "-o", out, tar)
            self.assertEqual((status, err), (0, ""), suffix)
            self.assertEqual(tar_members(out), want, suffix)

    def test_the_first_member_that_writes_an_output_keeps_it(self):
        a, b, c = (p for _, p in self.pages[:3])
        tar = self.make_tar("clash.tar", [("s/page.html", a), ("s/page.htm", b), ("s/x_tag.htm", c), ("s/x.htm", a),
                                          ("s/page.html", c)])
        out = os.path.join(self.dir, "clash.tar.out.tar")
        status, err = run("-q", "-o", out, tar)
        self.assertEqual(status, 1, err)
        self.assertEqual(err.splitlines(), [
            "detag-batch: %s/s/page.htm: same output files as %s/s/page.html; not converted" % (tar, tar),
            "detag-batch: %s/s/x.htm: same output files as %s/s/x_tag.htm; not converted" % (tar, tar),
            "detag-batch: %s/s/page.html: same output files as %s/s/page.html; not converted" % (tar, tar),
        ])
        want = self.expected([("s/page.html", a), ("s/x_tag.htm", c)])
        self.assertEqual(tar_members(out), want)

    def test_a_full_disk_leaves_no_output_behind(self):
        with self.small_tmpfs("small", "128k") as mount:
            big = self.make_tar("big.tar", [(f"b/{i}-{j}.html", p) for i in range(8) for j, (_, p) in
                                            enumerate(self.pages)])
            for out in ("out.tar", "out.tar.gz", "dir/"):
                status, err = run("-q", "-o", os.path.join(mount, out), big)
                self.assertEqual(status, 1, err)
                self.assertRegex(err, r"Unable to write .*: No space left on device\n")
                self.assertEqual([n for n in os.listdir(mount) if n != "dir"], [], out)
                if out.endswith("/"):
                    self.assertEqual(os.listdir(os.path.join(mount, out)), [])
            # A tree into a folder: each output that does not fit is said,
            # those written before are kept, as beside the pages.
            tree = os.path.join(self.dir, "bigtree")
            shutil.rmtree(tree, ignore_errors=True)
            with tarfile.open(big) as t:
                t.extractall(tree)
            status, err = run("-q", "-o", os.path.join(mount, "t") + "/", tree)
            self.assertEqual(status, 1, err)
            self.assertRegex(err, r"Unable to write .*: No space left on device\n")

    def test_a_big_member_and_many_stay_within_the_memory_bound(self):
        rng = random.Random(5)
        big = generated_page(rng, 5 << 20)
        members = [("big/huge.html", big)] + [(f"big/p{i}.html", generated_page(rng, 300000)) for i in range(60)]
        tar = self.make_tar("huge.tar", members)
        out = os.path.join(self.dir, "huge-out.tar")
        p = subprocess.run(["/usr/bin/time", "-f", "%M", BATCH, "-q", "-o", out, tar], capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        peak_kib = int(p.stderr.decode().split()[-1])
        if not SANITIZED:
            self.assertLess(peak_kib, 64 * 1024)
        self.assertEqual(tar_members(out), self.expected(members))

    def test_a_document_that_cannot_spill_fails_alone(self):
        # What does not stay in memory goes to TMPDIR; with TMPDIR full, the
        # big member (held in a compressed tar, its outputs in any) fails,
        # and the pages around it are converted all the same.
        with self.small_tmpfs("nospill", "64k") as mount:
            rng = random.Random(9)
            members = [self.pages[0], ("s/huge.html", generated_page(rng, 5 << 20)), self.pages[1]]
            want = self.expected([members[0], members[2]])
            for name in ("spill.tar", "spill.tar.gz"):
                tar = self.make_tar(name, members, "w:gz" if name.endswith(".gz") else "w")
                out = os.path.join(self.dir, "spill-out.tar")
                p = subprocess.run([BATCH, "-q", "-o", out, tar], capture_output=True,
                                   env=dict(os.environ, TMPDIR=mount))
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertEqual(p.stderr.decode(), "detag-batch: %s/s/huge.html: Unable to convert %s/s/huge.html\n"
                                 % (tar, tar), name)
                self.assertEqual(tar_members(out), want, name)

    def test_too_little_memory_fails_documents_never_the_process(self):
        # Under a small address-space limit the workers' and the writer's
        # allocations fail at random: each such document or output is
        # reported, and the process neither aborts nor leaves a temporary
        # file behind.
        if SANITIZED:
            self.skipTest("a sanitizer's shadow memory takes the address space")
        members = [(f"m/d{i % 40}/p{i}.htm", b"<p>%d</p>" % i) for i in range(20000)]
        tar = self.make_tar("many.tar", members)
        folder = os.path.join(self.dir, "lean")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        out = os.path.join(folder, "many-out.tar")
        for limit_mib in range(150, 351, 50):
            for workers in ("4", "15"):
                p = subprocess.run(["prlimit", "--as=%d" % (limit_mib << 20), BATCH, "-q", "-j", workers, "-o", out,
                                    tar], capture_output=True)
                case = (limit_mib, workers, p.stderr[-300:])
                self.assertIn(p.returncode, (0, 1), case)
                self.assertEqual([n for n in os.listdir(folder) if n.startswith(".")], [], case)
                if p.returncode == 0:
                    # (A failure says why when it still has the memory to.)
                    self.assertEqual(p.stderr, b"", case)
                    self.assertEqual(len(tar_members(out)), 2 * len(members), case)
        # Several archives side by side into a folder, each read and written
        # by threads of its own: one that runs out of memory fails alone.
        copies = []
        for i in range(4):
            copies.append(os.path.join(self.dir, "many%d.tar" % i))
            shutil.copy(tar, copies[-1])
        into = os.path.join(folder, "side") + "/"
        for limit_mib in range(150, 451, 60):
            shutil.rmtree(into, ignore_errors=True)
            p = subprocess.run(["prlimit", "--as=%d" % (limit_mib << 20), BATCH, "-q", "-j", "8", "-o", into, *copies],
                               capture_output=True)
            case = (limit_mib, p.stderr[-300:])
            self.assertIn(p.returncode, (0, 1), case)
            # libarchive itself ends the process when some of its own
            # allocations fail ("Fatal Internal Error in libarchive"), and
            # then nothing can remove the unfinished outputs.
            if os.path.isdir(into) and b"Fatal Internal Error in libarchive" not in p.stderr:
                self.assertEqual([n for n in os.listdir(into) if n.startswith(".")], [], case)

    def test_an_output_that_cannot_be_made_is_said(self):
        missing = os.path.join(self.dir, "no-such-folder")
        # Without zlib there is no WARC output to make.
        for out in ("out.tar", "out.tar.gz") + (() if GZIP_UNCHECKED else ("out.warc.gz",)):
            path = os.path.join(missing, out)
            status, err = run("-q", "-o", path, self.tar)
            self.assertEqual((status, err), (1, "detag-batch: %s: Unable to create %s: No such file or directory\n"
                                             % (path, path)), out)
        self.assertFalse(os.path.exists(missing))

    def test_usage_errors_before_anything_is_read(self):
        usage = "usage: detag-batch [-j N] [-q] PATH...\n"
        os.makedirs(os.path.join(self.dir, "u"), exist_ok=True)
        shutil.copy(self.tar, os.path.join(self.dir, "u", "site.tar"))
        shutil.copy(self.tar, os.path.join(self.dir, "u", "site.zip"))
        for args, what in [
            (["site.tar"], "'site.tar' is an archive: its outputs need -o DIR/ or -o FILE.tar"),
            (["-o", "out.zip", "site.tar"],
             "-o takes a folder (DIR/) or a FILE.tar, .tar.gz, .tar.zst, .warc or .warc.gz, not 'out.zip'"),
            (["-o", "", "site.tar"], "-o needs an output"),
            (["site.tar", "-o"], "-o needs an output"),
            (["-o", "site.tar", "site.zip", "site.tar"], "the output 'site.tar' is the input 'site.tar'"),
            (["-o", "out/", "site.tar", "site.zip"], "'site.tar' and 'site.zip' would both be written to 'out/site.tar'"),
            (["-o", "./", "site.tar"], "the output './site.tar' of 'site.tar' is the input 'site.tar'"),
        ]:
            before = sorted(os.listdir(os.path.join(self.dir, "u")))
            status, err = run(*args, cwd=os.path.join(self.dir, "u"))
            self.assertEqual((status, err), (2, "detag-batch: " + what + "\n" + usage), args)
            self.assertEqual(sorted(os.listdir(os.path.join(self.dir, "u"))), before)


def main():
    global BATCH, GOLDEN, SCRATCH, NO_ARCHIVES, SANITIZED, GZIP_UNCHECKED
    args = sys.argv[1:]
    if "--gzip-unchecked" in args:
        GZIP_UNCHECKED = True
        args.remove("--gzip-unchecked")
    if "--sanitized" in args:
        SANITIZED = True
        args.remove("--sanitized")
    if "--no-archives" in args:
        NO_ARCHIVES = True
        args.remove("--no-archives")
    BATCH, GOLDEN, SCRATCH = (os.path.abspath(a) for a in args[:3])
    unittest.main(argv=[sys.argv[0]], verbosity=1)


if __name__ == "__main__":
    main()
