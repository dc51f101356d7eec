#!/usr/bin/env bash
# Heap allocations per request of a kvd-like daemon in steady state: calls
# to malloc under callgrind in a 4 s run minus a 1 s run, over the requests
# between them. Each of kvload's 100 connections uses one key, so after its
# first SET every request is a GET or a SET of a key that is there.
#   bench/kvd_allocations.sh [BUILD_DIR [DAEMON_OPTIONS...]]   (default build-bench)
# DAEMON (default kvd) picks examples/kvd/kvd or bench/kvd_uv, bench/kvd_asio.
set -euo pipefail
build=${1:-build-bench}
shift || true
case ${DAEMON:-kvd} in
kvd) daemon=$build/examples/kvd/kvd ;;
*) daemon=$build/bench/${DAEMON} ;;
esac
kvload=$build/examples/kvd/kvload
for p in "$daemon" "$kvload"; do [ -x "$p" ] || { echo "missing $p (make bench-build)" >&2; exit 1; }; done
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT

declare -A calls served
for seconds in 1 4; do
    rm -f "$work"/callgrind.out* && : >"$work/daemon"
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$daemon" "$@" \
        --listen 127.0.0.1:0 >>"$work/daemon" 2>/dev/null &
    pid=$!
    for _ in $(seq 300); do grep -q listening "$work/daemon" && break; sleep 0.1; done
    port=$(sed -n 's/.*listening on [^ ]*:\([0-9]*\).*/\1/p' "$work/daemon")
    served[$seconds]=$("$kvload" --connect "127.0.0.1:$port" --connections 100 --seconds "$seconds" \
        --keys 1 --set-ratio 0.2 | awk '/^requests / && !/per/ {print $2}')
    # Dumped, then killed: a daemon that takes its signals through a signalfd
    # does not see them under valgrind.
    callgrind_control -d "$pid" >/dev/null 2>&1
    for _ in $(seq 100); do grep -qs '^totals:' "$work"/callgrind.out.* && break; sleep 0.1; done
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
    # Callgrind names a function once and refers to it by number after.
    calls[$seconds]=$(cat "$work"/callgrind.out.* | awk '
        /^c?fn=\([0-9]+\) / { id = $1; sub(/^c?fn=/, "", id); name[id] = $2 }
        /^cfn=/ { id = $1; sub(/^cfn=/, "", id); counting = name[id] == "malloc" }
        /^calls=/ && counting { split($1, n, "="); total += n[2] }
        END { print total + 0 }')
done
awk -v a="${calls[1]}" -v b="${calls[4]}" -v m="${served[1]}" -v n="${served[4]}" 'BEGIN {
    printf "malloc calls: %d in the short run, %d in the long one, %d requests more: %.4f per request\n",
        a, b, n - m, (b - a) / (n - m) }'
