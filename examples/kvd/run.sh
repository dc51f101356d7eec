#!/usr/bin/env bash
# Runs kvd with kvload against it and talks to it like a client would.
#   run.sh demo  KVD KVLOAD [EMULATOR...]  what `make demo` shows: load, a scripted session, a clean stop
#   run.sh check KVD KVLOAD [EMULATOR...]  the same, short, as a test: every answer and close checked
#   run.sh scale KVD KVLOAD [EMULATOR...]  10,000 idle connections, three rounds; RSS must not grow
# Exits non-zero if anything was wrong. Every wait is bounded.
set -euo pipefail

mode=$1 kvd=$2 kvload=$3
shift 3
emulator=("$@")
kvprobe=$(dirname "$kvload")/kvprobe  # built beside kvload
# shellcheck source=examples/kvd/control.sh
source "$(dirname "$0")/control.sh"

# A client on descriptor 3: say sends a line, expect reads one and compares.
open_client() { exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to kvd"; }
say() {
    printf '%s\n' "$1" >&3
    [ "$mode" = demo ] && printf '  > %s\n' "${2:-$1}"
    return 0
}
expect() {
    local line
    IFS= read -r -t 10 line <&3 || fail "no answer; wanted '$1'"
    line=${line%$'\r'}
    [ "$mode" = demo ] && printf '  < %s\n' "$line"
    [[ $line == $1 ]] || fail "answer '$line', wanted '$1'"
}
expect_closed() {
    local line status=0
    IFS= read -r -t "${1:-10}" line <&3 || status=$?
    [ "$status" = 0 ] && fail "answer '$line' where the connection should close"
    [ "$status" -gt 128 ] && fail "the connection was not closed within ${1:-10} s"
    [ "$mode" = demo ] && printf '  (connection closed by kvd%s)\n' "${2:-}"
    exec 3<&-
}

# One write of many requests, store requests among others: answered in order.
burst_session() {
    open_client
    printf 'SET b v w\nGET b\nSTATS\nGET b\nbogus\nDEL b\nGET b\nSET b \nGET b\nQUIT\n' >&3
    expect OK; expect "VALUE v w"; expect "STATS connections=*"; expect "VALUE v w"
    expect "ERR unknown command"; expect OK; expect NOTFOUND; expect OK; expect "VALUE "
    expect_closed
}

session() {
    open_client
    say "SET greeting hello world"; expect OK
    say "GET greeting"; expect "VALUE hello world"
    say "DEL greeting"; expect OK
    say "GET greeting"; expect NOTFOUND
    say "DEL greeting"; expect NOTFOUND
    say "FLY me to the moon"; expect "ERR unknown command"
    say "GET"; expect "ERR syntax"
    say "STATS"; expect "STATS connections=* requests=* keys=* rss_kib=*"
    say "QUIT"; expect_closed
    open_client
    say "SET big $(printf '%0300d' 0)" "SET big 000...000 (a 308-byte line; the limit is 256)"
    expect "ERR line too long"; expect_closed
    open_client
    [ "$mode" = demo ] && echo "  (a client that says nothing; the idle limit is 1500 ms)"
    local opened
    opened=$(date +%s%N)
    expect_closed 10 " after its silence"
    # Closed for its silence, not before the limit: 1500 ms less a sweep's slack.
    [ $((($(date +%s%N) - opened) / 1000000)) -ge 1300 ] || fail "an idle client was closed too early"
}

# A second daemon that takes one client only; port and pid are the first one's again after it.
busy_session() {
    local main_pid=$pid main_port=$port
    start_kvd busy --max-connections 1
    local busy_pid=$pid
    exec 4<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to kvd"
    printf 'SET one 1\n' >&4
    IFS= read -r -t 10 line <&4 || fail "the first client got no answer"
    open_client
    [ "$mode" = demo ] && echo "  (a second client where --max-connections is 1)"
    expect "ERR busy"; expect_closed
    exec 4<&-
    stop_kvd "$busy_pid"
    pid=$main_pid port=$main_port
}

# probe_line SCENE OPTIONS...: kvprobe's last line, indented.
probe_line() {
    "${emulator[@]}" "$kvprobe" --connect "127.0.0.1:$port" "$@" | tail -n 1 | sed 's/^/  /'
}

# Load, with a client that never reads and one that sends a byte now and then;
# then the memory of 1000 clients before and after a burst.
hostile_scene() {
    echo "== kvload again (100 connections, 3 s), beside a client that pipelines GETs and never"
    echo "   reads and a slowloris client (a byte every 200 ms; --line-ms 1000): both closed"
    open_client
    say "SET v $(printf '%0200d' 0)" "SET v 000...000 (200 bytes)"
    expect OK
    exec 3<&-
    local hostile=()
    probe_line noread --clients 1 --bytes 200000 --key v --seconds 4 >"$work/noread.out" &
    hostile+=($!)
    probe_line slowloris --clients 1 --interval-ms 200 --seconds 4 >"$work/slow.out" &
    hostile+=($!)
    "${emulator[@]}" "$kvload" --connect "127.0.0.1:$port" --connections 100 --seconds 3 --pipeline 4 \
        --keys 100 --set-ratio 0.2 >"$work/load.out" || { cat "$work/load.out"; fail "kvload beside hostile clients"; }
    grep -E "^(requests per second|latency p50|errors)" "$work/load.out" | sed 's/^/  /'
    wait "${hostile[@]}"
    cat "$work/noread.out" "$work/slow.out"
    grep -q "closed 1 held 0" "$work/noread.out" || fail "the client that never reads was not closed"
    grep -q "closed 1 held 0" "$work/slow.out" || fail "the slowloris client was not closed"
    echo "== 1000 idle clients, each a burst of 512 bytes of GETs of 200 bytes, idle again"
    probe_line burst-idle --clients 1000 --bytes 512 --key v | tee "$work/burst.out"
    local before after
    before=$(grep -o "before [0-9]*" "$work/burst.out" | cut -d' ' -f2)
    after=$(grep -o "after [0-9]*" "$work/burst.out" | cut -d' ' -f2)
    [ "$after" -le $((before + before / 10)) ] || fail "idle memory grew from $before to $after KiB"
}

case $mode in
demo)
    start_kvd kvd --idle-ms 1500 --max-line 256 --line-ms 1000
    echo "== kvd listening on 127.0.0.1:$port (pid $pid): a fiber per connection on a fiber::Stream, the store called directly"
    echo "== kvload: 200 connections for 5 s, 4 requests in flight on each, 20% SET; every answer checked"
    "${emulator[@]}" "$kvload" --connect "127.0.0.1:$port" --connections 200 --seconds 5 --pipeline 4 \
        --keys 100 --set-ratio 0.2 || fail "kvload found wrong or missing answers"
    echo "== kvd against its libuv and Boost.Asio peers, as bench/kvd_compare.sh measured it"
    echo "   (the README's Performance section says how; ratios of medians, higher is better for kvd)"
    sed -n '/^<!-- kvd figures -->$/,/^<!-- end of kvd figures -->$/{/^<!--/d;s/^./  &/;p}' \
        "$(dirname "$0")/../../README.md"
    echo "== a client's session, the limits and bad input"
    session
    busy_session
    hostile_scene
    echo "== SIGUSR1 while a client is connected: kvd writes its fibers to stderr"
    open_client
    say "SET note kept"; expect OK
    kill -USR1 "$pid"
    sleep 0.3
    sed 's/^/  /' "$work/kvd.err"
    echo "== SIGTERM: stop accepting, finish requests in flight, close every connection, exit 0"
    kill -TERM "$pid"
    expect_closed 10 " at the shutdown"
    await_exit "$pid"
    echo "kvd exited with status 0"
    ;;
check)
    start_kvd kvd --idle-ms 1500 --max-line 256
    "${emulator[@]}" "$kvload" --connect "127.0.0.1:$port" --connections 40 --seconds 2 --pipeline 4 \
        --keys 50 --set-ratio 0.3 >"$work/load.out" || { cat "$work/load.out"; fail "kvload"; }
    grep -q "^errors  *0 wrong, 0 missing" "$work/load.out" || { cat "$work/load.out"; fail "kvload errors"; }
    session
    burst_session
    busy_session
    kill -USR1 "$pid"
    for _ in $(seq 50); do grep -q accept "$work/kvd.err" && break; sleep 0.1; done
    grep -q accept "$work/kvd.err" || fail "no fiber dump on SIGUSR1"
    stop_kvd "$pid"
    # The store asked over the message bus: the same answers.
    start_kvd bus --store bus
    "${emulator[@]}" "$kvload" --connect "127.0.0.1:$port" --connections 20 --seconds 1 --pipeline 4 \
        --keys 50 --set-ratio 0.3 >"$work/load.out" || { cat "$work/load.out"; fail "kvload, --store bus"; }
    grep -q "^errors  *0 wrong, 0 missing" "$work/load.out" || { cat "$work/load.out"; fail "--store bus errors"; }
    burst_session
    stop_kvd "$pid"
    # Two processes on one port: each serves its connections; SIGTERM stops both.
    start_kvd workers --workers 2
    "${emulator[@]}" "$kvload" --connect "127.0.0.1:$port" --connections 10 --seconds 1 >"$work/load.out" ||
        { cat "$work/load.out"; fail "kvload against two workers"; }
    stop_kvd "$pid"
    # Bad command-line input: a message and status 2.
    for bad in "--listen nowhere" "--workers 0" "--idle-ms x" "--store elsewhere" "--frobnicate 1"; do
        status=0
        # shellcheck disable=SC2086
        "${emulator[@]}" "$kvd" $bad >/dev/null 2>"$work/bad.err" || status=$?
        [ "$status" = 2 ] && [ -s "$work/bad.err" ] || fail "kvd $bad: status $status, wanted 2 and a message"
    done
    echo "kvd check passed"
    ;;
scale)
    connections=10000
    ulimit -n $((connections + 100)) 2>/dev/null || {
        echo "SKIPPED: cannot raise the descriptor limit to $((connections + 100))"
        exit 0
    }
    start_kvd kvd --max-connections $((connections + 10))
    "${emulator[@]}" "$kvload" --connect "127.0.0.1:$port" --connections $connections --seconds 1 --idle \
        --rounds 3 >"$work/load.out" || { cat "$work/load.out"; fail "kvload"; }
    cat "$work/load.out"
    mapfile -t rss < <(sed -n 's/.* KiB before, \([0-9]*\) KiB with the connections.*/\1/p' "$work/load.out")
    [ "${#rss[@]}" = 3 ] || fail "three rounds wanted"
    # Allocators keep some memory; growth beyond a tenth of the first round is a leak.
    [ "${rss[2]}" -le $((rss[0] + rss[0] / 10)) ] || fail "RSS grew: ${rss[*]} KiB"
    stop_kvd "$pid"
    echo "kvd scale passed: RSS with $connections connections ${rss[*]} KiB"
    ;;
*)
    echo "usage: run.sh demo|check|scale KVD KVLOAD [EMULATOR...]" >&2
    exit 2
    ;;
esac
