#!/usr/bin/env bash
# kvd against hostile clients and a failing system, one group of cases a run:
#   hostile.sh GROUP KVD KVPROBE [EMULATOR...]
#   limits   clients beyond the limit, a client that never reads, slowloris, CRLF at the limit
#   memory   1 MiB answers to bursts of GETs, memory after a burst (natively only)
#   workers  start-up, a worker killed, the parent killed
#   signals  SIGUSR1 with stderr a full pipe, SIGTERM with requests in flight
#   faults   stack mappings and signalfd failing (FAULT_SHIM names the shim)
#   CASE     one case, by the name of its function
# Prints "kvd GROUP passed" when every case held; exits non-zero otherwise.
set -euo pipefail

group=$1 kvd=$2 kvprobe=$3
shift 3
emulator=("$@")
# shellcheck source=examples/kvd/control.sh
source "$(dirname "$0")/control.sh"

# probe SCENE OPTIONS...: runs kvprobe against the daemon on $port; sets result to its last line.
probe() {
    "${emulator[@]}" "$kvprobe" --connect "127.0.0.1:$port" "$@" >"$work/probe.out" ||
        fail "kvprobe $* ended with status $?"
    result=$(tail -n 1 "$work/probe.out")
    echo "  $result"
}
# probe_behind SCENE OPTIONS...: the same in the background; probe_wait: its end, and result.
probe_behind() {
    "${emulator[@]}" "$kvprobe" --connect "127.0.0.1:$port" "$@" >"$work/behind.out" &
    behind=$!
    pids+=("$behind")
}
probe_wait() {
    wait "$behind" || fail "kvprobe in the background ended with status $?"
    result=$(tail -n 1 "$work/behind.out")
    echo "  $result"
}
# field NAME: the number after the first NAME in result.
field() { grep -o "$1 [0-9]*" <<<"$result" | head -n 1 | cut -d' ' -f2; }

# A burst of clients beyond the limit: no more served than the limit, the
# others told so and closed cleanly.
beyond_the_limit() {
    echo "== 300 clients at once (kvd stopped while they connect), --max-connections 10"
    start_kvd kvd --max-connections 10
    probe storm --clients 300 --freeze --signal-pid "$pid"
    local served
    served=$(field served)
    [ "$served" -ge 1 ] && [ "$served" -le 10 ] || fail "$served clients served beyond a limit of 10"
    [ $((served + $(field busy))) = 300 ] || fail "clients neither served nor refused"
    [ "$(field unclean)" = 0 ] || fail "a refused client's connection was reset"
    stop_kvd "$pid"
}

never_reads() {
    echo "== 2 clients that pipeline GETs of 64 KiB and never read, --idle-ms 300"
    start_kvd kvd --idle-ms 300 --max-line 70000
    set_value big 65536
    probe noread --clients 2 --bytes 4096 --key big --seconds 5
    [ "$(field closed)" = 2 ] || fail "a client that never reads was not closed"
    stop_kvd "$pid"
}

slowloris() {
    echo "== 20 clients sending a byte every 100 ms, --line-ms 500 --max-connections 20"
    start_kvd kvd --line-ms 500 --max-connections 20
    probe_behind slowloris --clients 20 --interval-ms 100 --seconds 4
    sleep 2
    probe storm --clients 8
    [ "$(field served)" = 8 ] || fail "real clients not served while slow ones hold the slots"
    probe_wait
    [ "$(field closed)" = 20 ] || fail "slow clients held open"
    stop_kvd "$pid"
}

crlf_at_the_limit() {
    echo "== a line of exactly --max-line 256 bytes ended by CRLF"
    start_kvd kvd --max-line 256
    local value line
    value=$(head -c 250 /dev/zero | tr '\0' c)  # "SET k " and 250 bytes: 256
    exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to kvd"
    printf 'SET k %s\r\nGET k\r\n' "$value" >&3
    IFS= read -r -t 10 line <&3 || fail "no answer to the line at the limit"
    [ "$line" = OK ] || fail "a CRLF line at the limit answered '$line'"
    IFS= read -r -t 10 line <&3 || fail "no answer to GET"
    [ "$line" = "VALUE $value" ] || fail "GET after the line at the limit answered '$line'"
    exec 3<&-
    stop_kvd "$pid"
}

# workers: the children of the supervising process.
workers_of() { cat "/proc/$1/task/$1/children" 2>/dev/null || true; }
await_workers() {
    local count=$2 _
    for _ in $(seq 100); do
        set -- $(workers_of "$1") && [ $# = "$count" ] && return 0
        sleep 0.1
    done
    fail "not $count workers within 10 s"
}

# "listening" is printed once every worker listens: a client that connects
# at once, even while the parent is stopped, is served.
workers_at_start() {
    echo "== --workers 4, 1000 clients the moment kvd says it listens (kvd stopped meanwhile)"
    mkfifo "$work/listening"
    "${emulator[@]}" "$kvd" --listen 127.0.0.1:0 --workers 4 >"$work/listening" 2>"$work/kvd.err" &
    pid=$!
    pids+=("$pid")
    "${emulator[@]}" "$kvprobe" --connect - --freeze storm --clients "$storm_clients" \
        <"$work/listening" >"$work/probe.out" || fail "kvprobe storm failed"
    result=$(cat "$work/probe.out")
    echo "  $result"
    [ "$(field served)" = "$storm_clients" ] || fail "clients refused or reset at the start"
    stop_kvd "$pid"
}

worker_killed() {
    echo "== --workers 4, one worker killed with SIGKILL"
    start_kvd kvd --workers 4
    await_workers "$pid" 4
    local victim
    victim=$(workers_of "$pid" | cut -d' ' -f1)
    kill -KILL "$victim"
    for _ in $(seq 100); do grep -q "(pid $victim) was killed by signal 9" "$work/kvd.err" && break; sleep 0.1; done
    grep -q "(pid $victim) was killed by signal 9" "$work/kvd.err" || fail "the worker's death was not reported"
    sed 's/^/  /' "$work/kvd.err"
    await_workers "$pid" 4
    probe storm --clients 40
    [ "$(field served)" = 40 ] || fail "clients not served after a worker was replaced"
    stop_kvd "$pid"
}

parent_killed() {
    echo "== --workers 2, the parent killed with SIGKILL"
    start_kvd kvd --workers 2 --drain-ms 500
    await_workers "$pid" 2
    local children
    children=$(workers_of "$pid")
    # shellcheck disable=SC2206
    pids+=($children)  # ended at the exit, if they outlive their parent
    kill -KILL "$pid"
    { wait "$pid"; } 2>/dev/null || true
    for _ in $(seq 100); do
        # shellcheck disable=SC2086
        kill -0 $children 2>/dev/null || break
        sleep 0.1
    done
    # shellcheck disable=SC2086
    for child in $children; do kill -0 "$child" 2>/dev/null && fail "worker $child outlived its parent by 10 s"; done
    echo "  the workers ended with their parent"
}

# SIGUSR1 while stderr is a pipe nobody reads: the dumps fill it, and kvd
# still serves and stops.
dump_to_a_full_pipe() {
    echo "== 200 clients, 10 SIGUSR1 with stderr a pipe nobody reads"
    mkfifo "$work/unread"
    sleep 60 <>"$work/unread" &  # holds the pipe open and never reads it
    pids+=("$!")
    kvd_stderr=$work/unread start_kvd kvd
    probe_behind hold --clients 200 --seconds 3
    sleep 1
    for _ in $(seq 10); do kill -USR1 "$pid"; sleep 0.1; done
    probe_wait
    [ "$(field then)" = 200 ] || fail "clients not served after the dumps"
    stop_kvd "$pid"
}

# SIGTERM with requests in flight: those sent before it answered, then an
# end of file, not a reset.
drain_in_flight() {
    echo "== SIGTERM with 200 clients x 4 requests in flight, --drain-ms 2000"
    start_kvd kvd --drain-ms 2000
    probe drain --clients 200 --pipeline 4 --signal-pid "$pid"
    [ "$(field answered)" = "$(field of)" ] || fail "requests sent before SIGTERM were dropped"
    [ "$(field cleanly)" = 200 ] || fail "connections not closed cleanly at the stop"
    await_exit "$pid" 10  # within the drain bound and a second
}

# Every stack mapping fails: a message and status 1, not a daemon that serves nobody.
no_stacks_at_all() {
    echo "== every stack mapping fails"
    local status=0
    shim_env "seed=1 mmap=1"
    env "${kvd_env[@]}" timeout -s KILL 10 "${emulator[@]}" "$kvd" --listen 127.0.0.1:0 \
        >"$work/kvd.out" 2>"$work/kvd.err" || status=$?
    kvd_env=()
    sed 's/^/  /' "$work/kvd.err"
    [ "$status" = 1 ] || fail "status $status, wanted 1"
    grep -q "^kvd: cannot start" "$work/kvd.err" || fail "no message on stderr"
    grep -q listening "$work/kvd.out" && fail "kvd said it listens"
    return 0
}

# A connection's stack cannot be mapped: the client is told, and the close is clean.
some_stacks_fail() {
    echo "== 30% of the stack mappings fail"
    shim_env "seed=2 mmap=0.3"
    start_kvd kvd
    kvd_env=()
    probe storm --clients 100
    [ "$(field served)" -ge 1 ] && [ "$(field busy)" -ge 1 ] || fail "no client refused: nothing injected?"
    [ $(($(field served) + $(field busy))) = 100 ] || fail "clients neither served nor told"
    [ "$(field unclean)" = 0 ] || fail "a refused client's connection was reset"
    stop_kvd "$pid"
}

# No signalfd for a while: kvd serves meanwhile, and the signals reach it once one opens.
signalfd_fails_for_a_while() {
    echo "== signalfd fails with ENFILE for the first 3 s"
    shim_env "signalfd_ms=3000"
    start_kvd kvd
    kvd_env=()
    probe hold --clients 20 --seconds 1 --answer-ms 1500
    [ "$(field answered)" = 20 ] && [ "$(field then)" = 20 ] || fail "clients not served promptly while signalfd fails"
    kill -USR1 "$pid"
    for _ in $(seq 100); do grep -q accept "$work/kvd.err" && break; sleep 0.1; done
    grep -q accept "$work/kvd.err" || fail "no fiber dump on SIGUSR1"
    stop_kvd "$pid"
    grep -q "[1-9][0-9]* signalfd failures" "$work/kvd.err" || fail "no signalfd failure injected"
}

# shim_env FAULTS: kvd_env preloads the fault shim into kvd (through qemu, into the target).
shim_env() {
    kvd_env=("FIBERLOOP_FAULTS=$1")
    if [ ${#emulator[@]} -gt 0 ]; then
        kvd_env+=("QEMU_SET_ENV=LD_PRELOAD=$FAULT_SHIM")
    else
        kvd_env+=("LD_PRELOAD=$FAULT_SHIM")
    fi
}

# 1 MiB answers to bursts of GETs: memory bounded by the output budget.
bursts_of_large_answers() {
    echo "== 8 clients, each a burst of 512 bytes of GETs of a 1 MiB value"
    start_kvd kvd --max-line 1048576
    set_value big 1048000
    probe bursts --clients 8 --bytes 512 --key big --seconds 2
    [ "$(field wrong)" = 0 ] && [ "$(field missing)" = 0 ] && [ "$(field answers)" -ge 512 ] ||
        fail "answers wrong or missing"
    local peak
    peak=$(peak_kib "$pid")
    echo "  kvd's peak resident memory: $peak KiB"
    [ "$peak" -lt 32768 ] || fail "kvd held $peak KiB for 8 clients"
    stop_kvd "$pid"
}

# After a burst, a connection holds what it held before.
idle_after_a_burst() {
    echo "== 1000 clients idle, a burst of 51 GETs (512 bytes) of a 1600-byte value, idle again"
    start_kvd kvd --max-line 2048
    set_value small 1600
    probe burst-idle --clients 1000 --bytes 512 --key small
    [ "$(field wrong)" = 0 ] && [ "$(field missing)" = 0 ] || fail "answers wrong or missing"
    local before after
    before=$(field before) after=$(field after)
    [ "$after" -le $((before + before / 10)) ] || fail "idle memory grew from $before to $after KiB"
    stop_kvd "$pid"
}

# Emulated processes are slower to start and serve: fewer clients at once.
storm_clients=$([ ${#emulator[@]} -gt 0 ] && echo 200 || echo 1000)

case $group in
limits)
    beyond_the_limit
    never_reads
    slowloris
    crlf_at_the_limit
    ;;
workers)
    workers_at_start
    worker_killed
    parent_killed
    ;;
memory)
    bursts_of_large_answers
    idle_after_a_burst
    ;;
signals)
    dump_to_a_full_pipe
    drain_in_flight
    ;;
faults)
    no_stacks_at_all
    some_stacks_fail
    signalfd_fails_for_a_while
    ;;
*)
    # One case by its name, such as drain_in_flight.
    if [ "$(type -t "$group")" != function ]; then
        echo "usage: hostile.sh limits|memory|workers|signals|faults|CASE KVD KVPROBE [EMULATOR...]" >&2
        exit 2
    fi
    "$group"
    ;;
esac
echo "kvd $group passed"
