#!/bin/sh
# backtrace_in_gdb.sh PROGRAM [RUNNER ARGS...]: runs the fiber backtrace
# test of PROGRAM (the fiber test binary) under gdb with backtrace.gdb.
# A qemu-user RUNNER is started with its gdb stub on a socket of a private
# directory; any other RUNNER (the target's loader) is debugged directly.
# Exit 77: no gdb on this machine.
set -eu
here=$(dirname "$0")
program=$1
shift
gdb=$(command -v gdb-multiarch || command -v gdb) || { echo "skipped: no gdb-multiarch or gdb"; exit 77; }
filter=--gtest_filter=FiberTest.BacktraceInsideAFiberEndsInCallIn
debug() { timeout 120 "$gdb" -batch -nx "$@"; }

case ${1:-} in
qemu-*)
  sysroot=/
  prev=
  for arg in "$@"; do
    [ "$prev" = -L ] && sysroot=$arg
    prev=$arg
  done
  dir=$(mktemp -d)
  timeout 150 "$@" -g "$dir/gdb.sock" "$program" "$filter" >"$dir/output" 2>&1 &
  emulator=$!
  trap 'kill "$emulator" 2>/dev/null || true; rm -rf "$dir"' EXIT
  tries=0
  until [ -S "$dir/gdb.sock" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 300 ] || { echo "the emulator's gdb stub did not open"; cat "$dir/output"; exit 1; }
    sleep 0.1
  done
  FIBERLOOP_GDB_REMOTE=$dir/gdb.sock debug -ex "set sysroot $sysroot" -x "$here/backtrace.gdb" "$program"
  ;;
*)
  debug -x "$here/backtrace.gdb" --args "$@" "$program" "$filter"
  ;;
esac
