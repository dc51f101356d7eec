#!/usr/bin/env bash
# kvd (store called directly, and asked over the message bus) against its
# libuv and Boost.Asio peers under the same load from kvload, at 1, 100 and
# 1000 connections with 1 and 16 requests in flight on each. Each daemon
# runs on a core of its own, the load comes from two kvload processes on two
# other cores (one generator alone would be the bottleneck), the daemons
# take turns in every round, and each figure is the median over the rounds.
# Then, in runs of their own, the system calls per request by kind (perf's
# syscall tracepoints) and the user-space instructions per request
# (callgrind), each from a 5 s run minus a 1 s run over the requests
# between them, so that connecting and closing are left out.
#   bench/kvd_compare.sh [BUILD_DIR]   (default build-bench; make bench-build first)
# DAEMON_CPU, LOAD_CPUS ("a b"), ROUNDS, SECONDS_PER_RUN, CONNECTIONS ("1 100
# 1000"), IN_FLIGHT ("1 16"), COUNTS (0: no system call or instruction
# counts) and LONG_RUN (seconds) choose the cores, the length and the
# configurations.
set -euo pipefail
build=${1:-build-bench}
kvd=$build/examples/kvd/kvd kvload=$build/examples/kvd/kvload
uv=$build/bench/kvd_uv asio=$build/bench/kvd_asio
for p in "$kvd" "$kvload" "$uv" "$asio"; do
    [ -x "$p" ] || { echo "missing $p (make bench-build)" >&2; exit 1; }
done
ulimit -n 30000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
rounds=${ROUNDS:-5}
seconds=${SECONDS_PER_RUN:-3}
daemon_cpu=${DAEMON_CPU:-1}
read -r -a load_cpus <<<"${LOAD_CPUS:-2 3}"
read -r -a connection_counts <<<"${CONNECTIONS:-1 100 1000}"
read -r -a in_flight_counts <<<"${IN_FLIGHT:-1 16}"
counts=${COUNTS:-1}
names=(kvd kvd-bus libuv asio)
declare -A command=([kvd]="$kvd" [kvd-bus]="$kvd --store bus" [libuv]="$uv" [asio]="$asio")
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

# start NAME [WRAPPER...]: the daemon on its core and a free port; sets pid and port.
start() {
    local name=$1
    shift
    : >"$work/daemon"
    # shellcheck disable=SC2086
    taskset -c "$daemon_cpu" "$@" ${command[$name]} --listen 127.0.0.1:0 --max-connections 20000 \
        >>"$work/daemon" 2>/dev/null &
    pid=$!
    port=
    for _ in $(seq 300); do
        port=$(sed -n 's/.*listening on [^ ]*:\([0-9]*\).*/\1/p' "$work/daemon")
        [ -n "$port" ] && return 0
        sleep 0.1
    done
    echo "$name did not start" >&2
    exit 1
}

stop() {
    kill -TERM "$pid"
    wait "$pid" || true
    pid=
}

# load CONNECTIONS IN_FLIGHT SECONDS: prints "requests/s p99_ms requests" of
# one run (the generators' sums, the worst of their p99s).
load() {
    local generators=${#load_cpus[@]} g pids=()
    [ "$1" -lt "$generators" ] && generators=$1
    for ((g = 0; g < generators; g++)); do
        taskset -c "${load_cpus[g]}" "$kvload" --connect "127.0.0.1:$port" \
            --connections $(($1 / generators)) --seconds "$3" --pipeline "$2" --keys 100 \
            --set-ratio 0.2 >"$work/load$g" &
        pids+=($!)
    done
    wait "${pids[@]}"
    cat "$work"/load* | awk '/^requests per second/ {r += $4} /^requests / && !/per/ {n += $2}
        /^latency p50/ {if ($11 > p) p = $11} END {print r, p, n}'
    rm -f "$work"/load*
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# The difference of a short and a long run, over the requests between them,
# leaves out what every run costs alike: start-up, connecting, closing.
short_run=1 long_run=${LONG_RUN:-5}

# counts NAME C P SECONDS: the system calls of one run of the daemon by kind,
# "total epoll_wait epoll_ctl read write requests".
counts() {
    start "$1"
    local events=raw_syscalls:sys_enter e
    for e in epoll_wait epoll_pwait epoll_ctl read readv recvfrom recvmsg write writev sendto sendmsg; do
        events+=",syscalls:sys_enter_$e"
    done
    perf stat -x, -e "$events" -p "$pid" -o "$work/perf" 2>/dev/null &
    local perf=$!
    sleep 0.2
    local served
    served=$(load "$2" "$3" "$4" | awk '{print $3}')
    kill -INT "$perf"
    wait "$perf" || true
    stop
    awk -F, -v n="$served" '
        /^#/ || NF < 3 { next }
        { c = $1 + 0; k = $3; sub(/.*sys_enter_?/, "", k) }
        k == "" { total = c; next }
        k ~ /^epoll_p?wait$/ { w += c } k == "epoll_ctl" { ctl += c }
        k ~ /^(read|readv|recvfrom|recvmsg)$/ { r += c } k ~ /^(write|writev|sendto|sendmsg)$/ { wr += c }
        END { print total, w, ctl, r, wr, n }' "$work/perf"
}

# syscalls NAME C P: system calls per request by kind, "epoll_wait
# epoll_ctl read write others".
syscalls() {
    local a b
    a=$(counts "$1" "$2" "$3" "$short_run")
    b=$(counts "$1" "$2" "$3" "$long_run")
    awk -v a="$a" -v b="$b" 'BEGIN {
        split(a, x, " "); split(b, y, " "); n = y[6] - x[6]
        if (n <= 0) { print "- - - - -"; exit }
        for (i = 1; i <= 5; i++) d[i] = (y[i] - x[i]) / n
        d[1] -= d[2] + d[3] + d[4] + d[5]
        # A count that did not grow with the run can come out a hair below 0.
        for (i = 1; i <= 5; i++) if (d[i] < 0.0005) d[i] = 0
        printf "%.3f %.3f %.3f %.3f %.3f", d[2], d[3], d[4], d[5], d[1] }'
}

# instructions NAME C P: user-space instructions per request under
# callgrind, each run dumped before the daemon is killed (a daemon that
# takes its signals through a signalfd does not see them under valgrind).
instructions() {
    local s ir=() served=()
    for s in "$short_run" "$long_run"; do
        rm -f "$work"/callgrind.out*
        start "$1" valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out"
        served+=("$(load "$2" "$3" "$s" | awk '{print $3}')")
        callgrind_control -d "$pid" >/dev/null 2>&1
        for _ in $(seq 100); do
            cat "$work"/callgrind.out.* 2>/dev/null | grep -q '^totals:' && break
            sleep 0.1
        done
        kill -KILL "$pid"
        wait "$pid" 2>/dev/null || true
        pid=
        ir+=("$(cat "$work"/callgrind.out.* | sed -n 's/^totals: *\([0-9]*\).*/\1/p' | head -1)")
    done
    # A daemon that serves next to nothing more in the long run (one slowed
    # down too much by the instrumentation) gives no figure.
    awk -v a="${ir[0]:-0}" -v b="${ir[1]:-0}" -v m="${served[0]:-0}" -v n="${served[1]:-0}" \
        'BEGIN { if (n > 2 * m && b > a) printf "%.0f", (b - a) / (n - m); else printf "-" }'
}

echo "kvd_compare: $rounds rounds of ${seconds} s, daemon on cpu $daemon_cpu, load on cpus ${load_cpus[*]}," \
    "commit $(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || echo unknown)"
printf '%-11s %-8s %10s %8s %8s %9s %9s %7s %7s %7s %9s\n' conns×fly daemon req/s /libuv p99_ms \
    epoll_wait epoll_ctl read write other instr
for c in "${connection_counts[@]}"; do
    for f in "${in_flight_counts[@]}"; do
        declare -A rates=() p99s=()
        for ((r = 0; r < rounds; r++)); do
            # A different daemon goes first in each round.
            for ((i = 0; i < ${#names[@]}; i++)); do
                name=${names[(i + r) % ${#names[@]}]}
                start "$name"
                read -r rate p99 _ <<<"$(load "$c" "$f" "$seconds")"
                stop
                rates[$name]+="$rate "
                p99s[$name]+="$p99 "
            done
        done
        declare -A med=()
        for name in "${names[@]}"; do med[$name]=$(tr ' ' '\n' <<<"${rates[$name]}" | grep . | median); done
        for name in "${names[@]}"; do
            p99=$(tr ' ' '\n' <<<"${p99s[$name]}" | grep . | median)
            calls="- - - - -" instr=-
            if [ "$counts" = 1 ]; then
                calls=$(syscalls "$name" "$c" "$f")
                instr=$(instructions "$name" "$c" "$f")
            fi
            read -r w ctl rd wr other <<<"$calls"
            awk -v c="$c×$f" -v n="$name" -v r="${med[$name]}" -v u="${med[libuv]}" -v p="$p99" \
                -v w="$w" -v ctl="$ctl" -v rd="$rd" -v wr="$wr" -v o="$other" -v i="$instr" \
                'BEGIN { printf "%-11s %-8s %10.0f %8.2f %8s %9s %9s %7s %7s %7s %9s\n",
                         c, n, r, r / u, p, w, ctl, rd, wr, o, i }'
        done
        awk -v c="$c×$f" -v k="${med[kvd]}" -v a="${med[asio]}" -v b="${med[kvd-bus]}" \
            'BEGIN { printf "%-11s kvd/asio %.2f, kvd-bus/kvd %.2f\n", c, k / a, b / k }'
        unset rates p99s med
    done
done
