# Starting and stopping kvd, storing a value in it and reading its peak
# memory, for the scripts beside it, which source this with $kvd and the
# array emulator set. Every wait is bounded.
work=$(mktemp -d)
pids=()
cleanup() {
    local p
    # A daemon's workers first: a failing one may not end them itself.
    for p in "${pids[@]}"; do
        # shellcheck disable=SC2046
        kill -KILL $(cat "/proc/$p/task/$p/children" 2>/dev/null) "$p" 2>/dev/null || true
    done
    { wait; } 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $*" >&2
    [ -s "$work/kvd.err" ] && sed 's/^/  kvd: /' "$work/kvd.err" >&2
    exit 1
}

# start_kvd NAME OPTIONS...: starts a daemon on a free loopback port; sets port and pid.
# The array kvd_env, when set, is the environment of kvd alone (NAME=VALUE...);
# kvd_stderr, when set, where its stderr goes.
kvd_env=()
start_kvd() {
    local name=$1
    shift
    : >"$work/$name.out"  # there before the first look, however late the daemon starts
    env "${kvd_env[@]}" "${emulator[@]}" "$kvd" --listen 127.0.0.1:0 "$@" >>"$work/$name.out" \
        2>"${kvd_stderr:-$work/$name.err}" &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 200); do
        port=$(sed -n 's/^kvd listening on [^ ]*:\([0-9]*\) .*/\1/p' "$work/$name.out")
        [ -n "$port" ] && return 0
        kill -0 "$pid" 2>/dev/null || fail "kvd did not start"
        sleep 0.05
    done
    fail "kvd did not start listening within 10 s"
}

# stop_kvd PID: SIGTERM, then a clean exit with status 0 within 10 s.
stop_kvd() {
    kill -TERM "$1"
    await_exit "$1"
}
# await_exit PID [TENTHS]: the exit, with status 0, within TENTHS tenths of a second (100).
await_exit() {
    local p=$1
    for _ in $(seq "${2:-100}"); do
        kill -0 "$p" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$p" 2>/dev/null && fail "kvd did not stop within $((${2:-100} / 10)) s of SIGTERM"
    wait "$p" || fail "kvd exited with status $? after SIGTERM"
}

# set_value KEY BYTES: stores a value of BYTES bytes under KEY.
set_value() {
    exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to kvd"
    printf 'SET %s %s\n' "$1" "$(head -c "$2" /dev/zero | tr '\0' v)" >&3
    local line
    IFS= read -r -t 10 line <&3 || fail "no answer to SET $1"
    [ "$line" = OK ] || fail "SET $1 answered '$line'"
    exec 3<&-
}

# peak_kib PID: the most memory the process has held resident.
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
