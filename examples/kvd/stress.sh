#!/usr/bin/env bash
# kvd under every hostile client at once, beside well-behaved ones:
#   stress.sh KVD KVLOAD KVPROBE [SECONDS]
# 8 clients sending 512-byte bursts of GETs of a 1 MiB value, 100 slowloris
# clients and 50 that never read (both connecting again when closed), and
# kvload's 50 connections with one request in flight each. Prints kvd's
# resident memory (the most sampled, and its peak), kvload's latencies, and
# how long SIGTERM took with the hostile clients still there; exits non-zero
# when RSS reached 64 MiB, p99 50 ms, or the stop took longer than the drain
# bound and a second.
set -euo pipefail

kvd=$1 kvload=$2 kvprobe=$3 seconds=${4:-10}
emulator=()
# shellcheck source=examples/kvd/control.sh
source "$(dirname "$0")/control.sh"

drain_ms=2000
start_kvd kvd --max-line 1048576 --drain-ms "$drain_ms"
set_value big 1048000

# They go on after the sampling, so that SIGTERM finds them all still there.
hostile() { "$kvprobe" --connect "127.0.0.1:$port" "$@" --seconds $((seconds + 5)) >>"$work/hostile.out"; }
clients=()
hostile bursts --clients 8 --bytes 512 --key big &
clients+=($!)
hostile slowloris --clients 100 --interval-ms 200 --reconnect &
clients+=($!)
hostile noread --clients 50 --bytes 4096 --key big --reconnect &
clients+=($!)
"$kvload" --connect "127.0.0.1:$port" --connections 50 --seconds $((seconds - 2)) >"$work/load.out" &
load=$!

most=0
for _ in $(seq $((seconds * 5))); do
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
    [ "$rss" -gt "$most" ] && most=$rss
    sleep 0.2
done
wait "$load" || { cat "$work/load.out"; fail "kvload found wrong or missing answers"; }
peak=$(peak_kib "$pid")

started=$(date +%s%N)
stop_kvd "$pid"
stop_ms=$((($(date +%s%N) - started) / 1000000))
wait "${clients[@]}"

cat "$work/hostile.out"
grep -E "^(requests per second|latency|errors)" "$work/load.out"
p99=$(sed -n 's|^latency p50 / p90 / p99 *[0-9.]* / [0-9.]* / \([0-9.]*\) ms|\1|p' "$work/load.out")
echo "kvd RSS: at most $most KiB sampled, peak $peak KiB; SIGTERM to exit: $stop_ms ms (status 0)"
[ "$peak" -lt 65536 ] && [ "$most" -lt 65536 ] || fail "RSS reached 64 MiB"
awk -v p="$p99" 'BEGIN { exit !(p < 50) }' || fail "p99 $p99 ms"
[ "$stop_ms" -le $((drain_ms + 1000)) ] || fail "the stop took $stop_ms ms"
echo "kvd stress passed"
