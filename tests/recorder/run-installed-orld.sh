#!/usr/bin/env bash
# Installs the build into a temporary prefix as the operator's guide does, and runs the installed
# orld from there and from a folder where it lies beside its library, with no library path set;
# then reads the installed ostrel.pc as a host's build would.
#   run-installed-orld.sh <build tree> <bin folder> <lib folder> <include folder>  (the last three
#   relative to the prefix, as GNUInstallDirs names them)
set -euo pipefail
build=$1 bindir=$2 libdir=$3 includedir=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*"; exit 1; }

"${CMAKE:-cmake}" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
[ -x "$prefix/$bindir/orld" ] || fail "no orld in $prefix/$bindir"

# The version orld prints is the library's: it ran on the library it was installed with.
run_version() {
  local out status=0
  out=$(env -u LD_LIBRARY_PATH -u LD_PRELOAD ASAN_OPTIONS=detect_leaks=0 "$1" --version 2>&1) || status=$?
  [ "$status" = 0 ] || fail "$1 --version exited $status: $out"
  [[ "$out" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "$1 --version printed: $out"
  echo "$1 --version: $out"
}
run_version "$prefix/$bindir/orld"

mkdir "$work/beside"
cp "$prefix/$bindir/orld" "$work/beside/"
cp -P "$prefix/$libdir"/libostrel.so* "$work/beside/"
run_version "$work/beside/orld"

pc_dir=$prefix/$libdir/pkgconfig
[ -f "$pc_dir/ostrel.pc" ] || fail "no ostrel.pc in $pc_dir"
variable() { PKG_CONFIG_PATH=$pc_dir PKG_CONFIG_LIBDIR=$pc_dir pkg-config --variable="$1" ostrel; }
[ "$(realpath -m "$(variable prefix)")" = "$(realpath "$prefix")" ] ||
  fail "ostrel.pc names the prefix $(variable prefix), installed under $prefix"
[ -f "$(variable includedir)/ostrel.h" ] || fail "ostrel.pc's includedir $(variable includedir) holds no ostrel.h"
[ -e "$(variable libdir)/libostrel.so" ] || fail "ostrel.pc's libdir $(variable libdir) holds no libostrel.so"
[ "$(realpath "$(variable includedir)")" = "$(realpath "$prefix/$includedir")" ] ||
  fail "ostrel.pc's includedir is $(variable includedir)"
echo "ostrel.pc: prefix $(variable prefix)"
