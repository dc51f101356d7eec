#!/bin/sh
# fibers_in_gdb.sh [--live-only] SCENE [RUNNER ARGS...]: checks the scene
# program with tools/gdb/fiberloop.py and scene.gdb three ways: live, from
# a core of the live process (natively gcore; under qemu-user, whose stub
# cannot write one, this is left out) and from the core the crash under
# reportCrashes leaves (the kernel's, or qemu's own). A qemu-user RUNNER is
# debugged through its gdb stub; natively, a copy without debug information
# checks the commands' message. --live-only: no cores, for the sanitizers'
# processes, whose shadow memory would make them tens of gigabytes.
# Exit 77: no gdb on this machine.
set -eu
here=$(dirname "$0")
. "$here/gdb_session.sh"
cores=yes
[ "$1" != --live-only ] || { cores=no; shift; }
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
export FIBERLOOP_GDB_SCRIPT="$here/../../tools/gdb/fiberloop.py"

mkdir "$dir/crash"

# Runs the crash in $dir/crash under RUNNER, checks what reportCrashes
# wrote and prints the core it left, if any: under qemu the program's
# (qemu_*.core; qemu leaves one of its own beside it), else the kernel's.
crash() {
  status=0
  # A bound, in blocks of 512 or 1024 bytes, where the scene's core takes
  # a few megabytes.
  limit=0
  [ $cores = no ] || limit=1000000
  (cd "$dir/crash" && { ulimit -c $limit 2>/dev/null || true; } && timeout 120 "$@" "$program" crash) \
    >/dev/null 2>"$dir/crash.err" || status=$?
  grep -q '^fiber crash: SIGSEGV at 0x[0-9a-f]* in fiber 0x[0-9a-f]* "inspector"$' "$dir/crash.err" &&
    grep -q ' waiting .* sleeper ' "$dir/crash.err" ||
    { echo "the crash report is not there:" >&2; cat "$dir/crash.err" >&2; exit 1; }
  [ "$status" -ne 0 ] || { echo "the crash did not end the process" >&2; exit 1; }
  case ${1:-} in
  qemu-*) find "$dir/crash" -name 'qemu_*.core' ;;
  *) find "$dir/crash" -name 'core*' ;;
  esac | head -n 1
}

case ${1:-} in
qemu-*)
  start_stub "$@" -- "$program" stop
  FIBERLOOP_GDB_REMOTE=$stub FIBERLOOP_GDB_SCENE=live debug -ex "set sysroot $sysroot" \
    -x "$here/scene.gdb" "$program"
  core=$(crash "$@") || exit 1
  if [ -z "$core" ]; then
    # qemu 7.2 writes no core for RISC-V programs.
    case $1 in
    qemu-riscv64) echo "the crash's core: not checked, $1 writes none"; exit 0 ;;
    *) echo "the emulator left no core" >&2; exit 1 ;;
    esac
  fi
  FIBERLOOP_GDB_SCENE=crash debug -ex "set sysroot $sysroot" -ex "core-file $core" \
    -x "$here/scene.gdb" "$program"
  ;;
*)
  # Without the library's debug information the commands say what is missing.
  objcopy --strip-debug "$program" "$dir/stripped"
  debug -ex "source $FIBERLOOP_GDB_SCRIPT" -ex "info fibers" "$dir/stripped" 2>&1 |
    grep -q "no debug information for the fiber library" ||
    { echo "info fibers without debug information does not say so" >&2; exit 1; }
  if [ $cores = yes ]; then
    FIBERLOOP_GDB_SCENE=live FIBERLOOP_GDB_CORE=$dir/live.core debug -x "$here/scene.gdb" \
      --args "$@" "$program" stop
    FIBERLOOP_GDB_SCENE=core debug -ex "core-file $dir/live.core" -x "$here/scene.gdb" "$program"
  else
    FIBERLOOP_GDB_SCENE=live debug -x "$here/scene.gdb" --args "$@" "$program" stop
  fi
  core=$(crash "$@") || exit 1
  if [ -n "$core" ]; then
    FIBERLOOP_GDB_SCENE=crash debug -ex "core-file $core" -x "$here/scene.gdb" "$program"
  elif [ $cores = yes ]; then
    echo "the crash's core: not checked, the kernel hands cores to $(cat /proc/sys/kernel/core_pattern)"
  fi
  ;;
esac
