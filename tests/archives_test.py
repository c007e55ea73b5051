#!/usr/bin/env python3
"""detag-batch -o: trees, tars and zips converted into a tar or a folder.

  archives_test.py DETAG_BATCH GOLDEN_DIR SCRATCH_DIR [--no-archives]

Every output is compared byte for byte with what detag-batch writes next
to the same file unpacked. The archives are made by tar, zip and Python's
tarfile, never by detag-batch. With --no-archives (a build without
libarchive) only the refusal of archives and the folder output of trees
are tested.
"""
import io
import os
import random
import shutil
import subprocess
import sys
import tarfile
import unittest

BATCH = GOLDEN = SCRATCH = None
NO_ARCHIVES = False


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
        # Files named as PATHs keep their last folder.
        shutil.rmtree(self.out)
        status, err = run("-q", "-o", self.out + "/", "site/golden/table.html", "site/gen/page0.htm", cwd=self.dir)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(sorted(folder_files(self.out)),
                         ["gen/page0.txt", "gen/page0_tag.txt", "golden/table.txt", "golden/table_tag.txt"])


def main():
    global BATCH, GOLDEN, SCRATCH, NO_ARCHIVES
    args = sys.argv[1:]
    if "--no-archives" in args:
        NO_ARCHIVES = True
        args.remove("--no-archives")
    BATCH, GOLDEN, SCRATCH = (os.path.abspath(a) for a in args[:3])
    unittest.main(argv=[sys.argv[0]], verbosity=1)


if __name__ == "__main__":
    main()
