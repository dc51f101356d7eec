#!/bin/sh
# backtrace_in_gdb.sh PROGRAM [RUNNER ARGS...]: runs the fiber backtrace
# test of PROGRAM (the fiber test binary) under gdb with backtrace.gdb.
# A qemu-user RUNNER is started with its gdb stub on a socket of a private
# directory; any other RUNNER (the target's loader) is debugged directly.
# Exit 77: no gdb on this machine.
set -eu
here=$(dirname "$0")
. "$here/../gdb/gdb_session.sh"
program=$1
shift
filter=--gtest_filter=FiberTest.BacktraceInsideAFiberEndsInCallIn

case ${1:-} in
qemu-*)
  start_stub "$@" -- "$program" "$filter"
  FIBERLOOP_GDB_REMOTE=$stub debug -ex "set sysroot $sysroot" -x "$here/backtrace.gdb" "$program"
  ;;
*)
  debug -x "$here/backtrace.gdb" --args "$@" "$program" "$filter"
  ;;
esac
