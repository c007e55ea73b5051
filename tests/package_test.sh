#!/bin/sh
# End-to-end checks of the program as a user gets it, run on examples/page.htm:
#
#   package_test.sh example SOURCE_DIR BINARY
#       the built BINARY turns a copy of the page into examples/page.txt and
#       examples/page_tag.txt byte for byte
#   package_test.sh install SOURCE_DIR BINARY BUILD_DIR
#       `cmake --install BUILD_DIR` into a temporary prefix gives bin/detag,
#       bin/detag-batch and their manual pages, and the installed program
#       behaves as BINARY
#   package_test.sh deb SOURCE_DIR BINARY BUILD_DIR
#       `cpack -G DEB` makes a package that holds both programs and their
#       manual pages; detag extracted from it converts the page the same way
#   package_test.sh library SOURCE_DIR BINARY BUILD_DIR
#       `cmake --install BUILD_DIR` into a temporary prefix gives the header,
#       libdetag.so.1 (exporting only detag_ functions) and libdetag.a, and
#       examples/print_text.c, built outside the tree through pkg-config
#       (detag, and detag-static for the archive) and through
#       find_package(detag) (detag::detag, detag::detag_static), prints the
#       page's text as examples/page.txt holds it; linked to the archive it
#       needs no libdetag.so, linked by CC, by CC without link-time
#       optimisation and, where there is one, by clang
#   package_test.sh man SOURCE_DIR
#       every manual page formats without a single groff warning
#
# CMAKE, CPACK and CC name the tools (default: from PATH), CFLAGS the flags a
# program linking the library needs (a sanitizer's). Exits 77 when a tool
# the check needs is missing.
set -eu

mode=$1
src=$2
bin=${3:-}
build=${4:-}
CMAKE=${CMAKE:-cmake}
CPACK=${CPACK:-cpack}

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/detag-package-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# convert PROGRAM DIR: runs PROGRAM on a fresh copy of the page in DIR,
# answering the prompt on standard input as a user would, and checks the
# console and the exit status.
convert() {
  mkdir -p "$2"
  cp "$src/examples/page.htm" "$2/page.htm"
  status=0
  (cd "$2" && echo page.htm | "$1" >console.out) || status=$?
  [ "$status" -eq 0 ] || fail "$1 exited with status $status"
  printf '%s\n' \
    'Enter the path and filename of the HTML file (q to quit): ' \
    'HTML file page.htm ok.  Accessing....' \
    '' \
    'TEXTFILE = page.txt' \
    'TAGFILE = page_tag.txt' >"$2/console.want"
  cmp "$2/console.out" "$2/console.want" || fail "$1: unexpected console output"
}

# same DIR: the outputs in DIR are the stored ones, byte for byte.
same() {
  for f in page.txt page_tag.txt; do
    cmp "$1/$f" "$src/examples/$f" || fail "$1/$f differs from examples/$f"
  done
}

case $mode in
  example)
    convert "$bin" "$tmp/run"
    same "$tmp/run"
    ;;

  install)
    "$CMAKE" --install "$build" --prefix "$tmp/prefix" >/dev/null
    for prog in detag detag-batch; do
      [ -x "$tmp/prefix/bin/$prog" ] || fail "bin/$prog not installed"
      cmp "$tmp/prefix/share/man/man1/$prog.1" "$src/man/$prog.1" || fail "manual page $prog.1 not installed as is"
    done
    convert "$bin" "$tmp/built"
    convert "$tmp/prefix/bin/detag" "$tmp/installed"
    for f in page.txt page_tag.txt; do
      cmp "$tmp/built/$f" "$tmp/installed/$f" || fail "installed and built program differ on $f"
    done
    same "$tmp/installed"
    ;;

  deb)
    command -v dpkg-deb >/dev/null 2>&1 || skip "dpkg-deb is not installed"
    (cd "$build" && "$CPACK" -G DEB -B "$tmp/package" >"$tmp/cpack.log" 2>&1) ||
      { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB failed"; }
    set -- "$tmp"/package/*.deb
    [ $# -eq 1 ] && [ -f "$1" ] || fail "cpack made no single .deb"
    deb=$1
    for field in Package Version Maintainer Description; do
      [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "the package has no $field"
    done
    dpkg-deb -x "$deb" "$tmp/root"
    for prog in detag detag-batch; do
      [ -x "$tmp/root/usr/bin/$prog" ] || fail "the package has no usr/bin/$prog"
      [ -f "$tmp/root/usr/share/man/man1/$prog.1" ] || fail "the package has no usr/share/man/man1/$prog.1"
    done
    for header in detag.h version.h; do
      [ -f "$tmp/root/usr/include/detag/$header" ] || fail "the package has no usr/include/detag/$header"
    done
    convert "$tmp/root/usr/bin/detag" "$tmp/run"
    same "$tmp/run"
    ;;

  library)
    CC=${CC:-cc}
    command -v "$CC" >/dev/null 2>&1 || skip "no C compiler"
    command -v pkg-config >/dev/null 2>&1 || skip "pkg-config is not installed"
    "$CMAKE" --install "$build" --prefix "$tmp/prefix" >/dev/null
    for header in detag.h version.h; do
      [ -f "$tmp/prefix/include/detag/$header" ] || fail "include/detag/$header not installed"
    done
    pc=$(find "$tmp/prefix" -name detag.pc | head -n 1)
    [ -n "$pc" ] || fail "detag.pc not installed"
    libdir=$(dirname "$(dirname "$pc")")
    [ -f "$libdir/libdetag.a" ] || fail "libdetag.a not installed"
    so=$libdir/libdetag.so.1
    [ -f "$so" ] || fail "libdetag.so.1 not installed"
    if command -v readelf >/dev/null 2>&1; then
      readelf -d "$so" | grep -q 'SONAME.*\[libdetag\.so\.1\]' || fail "libdetag.so.1 has no SONAME libdetag.so.1"
    fi
    if command -v nm >/dev/null 2>&1; then
      others=$(nm -D --defined-only "$so" | awk '{print $3}' | grep -v '^detag_' || true)
      [ -z "$others" ] || fail "libdetag.so.1 exports more than detag_ functions: $others"
    fi
    # Through pkg-config, the shared library and the archive. The archive
    # must hold machine code any compiler's linker can use: a program that
    # links it by another compiler, or without link-time optimisation, finds
    # every detag_ function there. A sanitized archive needs the runtime of
    # the compiler that built it, so clang links it only when unsanitized.
    export PKG_CONFIG_PATH="$(dirname "$pc")"
    # shellcheck disable=SC2086,SC2046
    $CC -std=c99 -Wall -Wextra -pedantic -Werror $CFLAGS "$src/examples/print_text.c" -o "$tmp/shared" \
      $(pkg-config --cflags --libs detag) || fail "print_text.c does not build through pkg-config"
    clang=""
    if [ -z "${CFLAGS:-}" ] && command -v clang >/dev/null 2>&1; then clang=clang; fi
    statics=""
    for linker in "$CC" "$CC -fno-lto" $clang; do
      n=$(echo "$statics" | wc -w)
      # shellcheck disable=SC2086,SC2046
      $linker -std=c99 $CFLAGS "$src/examples/print_text.c" -o "$tmp/static$n" $(pkg-config --cflags --libs detag-static) ||
        fail "print_text.c does not build against libdetag.a by $linker"
      statics="$statics $tmp/static$n"
    done
    # Through find_package, in a CMake project of its own: by CC, and by
    # clang where the archive allows.
    mkdir "$tmp/project"
    cat >"$tmp/project/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.16)
project(print_text C)
find_package(detag 1 REQUIRED)
add_executable(print_text "$src/examples/print_text.c")
target_link_libraries(print_text PRIVATE detag::detag)
add_executable(print_text_static "$src/examples/print_text.c")
target_link_libraries(print_text_static PRIVATE detag::detag_static)
END
    for compiler in "$CC" $clang; do
      out=$tmp/project/build-$(basename "$compiler")
      "$CMAKE" -S "$tmp/project" -B "$out" -DCMAKE_PREFIX_PATH="$tmp/prefix" -DCMAKE_C_COMPILER="$compiler" \
        >"$tmp/project.log" 2>&1 && "$CMAKE" --build "$out" >>"$tmp/project.log" 2>&1 ||
        { cat "$tmp/project.log" >&2; fail "print_text.c does not build through find_package(detag) by $compiler"; }
      statics="$statics $out/print_text_static"
    done
    if command -v readelf >/dev/null 2>&1; then
      for prog in $statics; do
        if readelf -d "$prog" | grep -q 'NEEDED.*libdetag'; then fail "$prog, linked to the archive, needs libdetag.so"; fi
      done
    fi
    for prog in "$tmp/shared" "$tmp/project/build-$(basename "$CC")/print_text" $statics; do
      LD_LIBRARY_PATH="$libdir" "$prog" "$src/examples/page.htm" >"$tmp/out.txt" || fail "$prog failed"
      cmp "$tmp/out.txt" "$src/examples/page.txt" || fail "$prog does not print examples/page.txt"
    done
    # libdetag_archive, where the build has archive support: through
    # pkg-config and find_package, shared and static, a tar of the example
    # page into a tar holding its text.
    if [ -f "$libdir/libdetag_archive.so.1" ]; then
      [ -f "$libdir/libdetag_archive.a" ] || fail "libdetag_archive.a not installed"
      cat >"$tmp/archive.c" <<'END'
#include <stdio.h>
#include <detag/detag.h>
int main(int argc, char **argv) {
  int status = argc == 3 ? detag_convert_archive(argv[1], argv[2], NULL, NULL, NULL, NULL) : DETAG_ERROR_ARGUMENT;
  if (status != DETAG_OK) fprintf(stderr, "%s\n", detag_strerror(status));
  return status == DETAG_OK ? 0 : 1;
}
END
      tar -C "$src/examples" -cf "$tmp/page.tar" page.htm
      archives=""
      for pc in detag-archive detag-archive-static; do
        # shellcheck disable=SC2086,SC2046
        $CC -std=c99 -Wall -Wextra -pedantic -Werror $CFLAGS "$tmp/archive.c" -o "$tmp/$pc" \
          $(pkg-config --cflags --libs $pc) || fail "a program does not build through pkg-config $pc"
        archives="$archives $tmp/$pc"
      done
      cat >"$tmp/project/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.16)
project(archive C)
find_package(detag 1 REQUIRED)
add_executable(archive "$tmp/archive.c")
target_link_libraries(archive PRIVATE detag::detag_archive)
add_executable(archive_static "$tmp/archive.c")
target_link_libraries(archive_static PRIVATE detag::detag_archive_static)
END
      out=$tmp/project/build-archive
      "$CMAKE" -S "$tmp/project" -B "$out" -DCMAKE_PREFIX_PATH="$tmp/prefix" -DCMAKE_C_COMPILER="$CC" \
        >"$tmp/project.log" 2>&1 && "$CMAKE" --build "$out" >>"$tmp/project.log" 2>&1 ||
        { cat "$tmp/project.log" >&2; fail "a program does not build through find_package(detag) with detag::detag_archive"; }
      for prog in $archives "$out/archive" "$out/archive_static"; do
        rm -f "$tmp/out.tar"
        LD_LIBRARY_PATH="$libdir" "$prog" "$tmp/page.tar" "$tmp/out.tar" || fail "$prog failed"
        tar -xOf "$tmp/out.tar" page.txt >"$tmp/out.txt" || fail "$prog wrote no page.txt"
        cmp "$tmp/out.txt" "$src/examples/page.txt" || fail "$prog does not write examples/page.txt"
      done
    fi
    ;;

  man)
    command -v groff >/dev/null 2>&1 || skip "groff is not installed"
    for page in detag.1 detag-batch.1 libdetag.3; do
      groff -man -Tutf8 -ww -z "$src/man/$page" 2>"$tmp/warnings"
      [ ! -s "$tmp/warnings" ] || { cat "$tmp/warnings" >&2; fail "groff warns about man/$page"; }
    done
    ;;

  *)
    fail "unknown mode $mode"
    ;;
esac
echo "ok: $mode"
