# Sourced by the debugger checks. Finds gdb (exit 77 without one), makes
# the private directory $dir, removed on exit with whatever was started,
# and defines:
#   debug ARGS...                   gdb in batch mode, bounded in time
#   start_stub RUNNER... -- PROGRAM ARGS...
#                                   starts the program under a qemu-user
#                                   RUNNER with its gdb stub on $stub, and
#                                   sets $sysroot from the runner's -L
gdb=$(command -v gdb-multiarch || command -v gdb) || { echo "skipped: no gdb-multiarch or gdb"; exit 77; }
dir=$(mktemp -d)
emulator=
trap '[ -z "$emulator" ] || kill "$emulator" 2>/dev/null || true; rm -rf "$dir"' EXIT

debug() { timeout 120 "$gdb" -batch -nx "$@"; }

start_stub() {
  runner=
  while [ "$1" != -- ]; do
    runner="$runner $1"
    shift
  done
  shift
  sysroot=/
  prev=
  for arg in $runner; do
    [ "$prev" = -L ] && sysroot=$arg
    prev=$arg
  done
  stub=$dir/gdb.sock
  rm -f "$stub"
  # shellcheck disable=SC2086
  timeout 150 $runner -g "$stub" "$@" >"$dir/output" 2>&1 &
  emulator=$!
  tries=0
  until [ -S "$stub" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 300 ] || { echo "the emulator's gdb stub did not open"; cat "$dir/output"; exit 1; }
    sleep 0.1
  done
}
