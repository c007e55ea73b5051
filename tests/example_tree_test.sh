#!/bin/sh
# examples/convert_tree.c says what detag-batch says and writes what it
# writes, on a small tree with a clash, a subfolder and a missing path.
#   example_tree_test.sh CONVERT_TREE DETAG_BATCH SCRATCH_DIR
set -eu
tree=$1 batch=$2 scratch=$3
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch"
for side in ours theirs; do
  mkdir -p "$side/site/sub"
  printf '<P>Hello <B>world</B>' > "$side/site/a.htm"
  printf '<P>other' > "$side/site/a.html"
  printf '<H1>deep' > "$side/site/sub/b.HTM"
done
status=0
(cd ours && "$tree" site missing 2> ../ours.err) || status=$?
[ "$status" = 1 ] || { echo "convert_tree exited $status, not 1"; exit 1; }
(cd theirs && "$batch" -q site missing 2> ../theirs.err) || true
sed 's/^detag-batch: /convert_tree: /' theirs.err | sort > want.err
sort ours.err > got.err
cmp want.err got.err || { echo "messages differ:"; diff want.err got.err; exit 1; }
diff -r ours theirs || { echo "outputs differ"; exit 1; }
