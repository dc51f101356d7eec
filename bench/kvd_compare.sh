#!/usr/bin/env bash
# kvd against its libuv peer under the same load from kvload: each daemon
# and the generator pinned to a core of its own, one daemon at a time, the
# two runs of each size back to back, medians of three.
#   bench/kvd_compare.sh [BUILD_DIR]   (default build-bench; needs kvd, kvload, kvd_uv)
set -euo pipefail
build=${1:-build-bench}
kvd=$build/examples/kvd/kvd kvload=$build/examples/kvd/kvload uv=$build/bench/kvd_uv
for p in "$kvd" "$kvload" "$uv"; do [ -x "$p" ] || { echo "missing $p (make bench)" >&2; exit 1; }; done
ulimit -n 30000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
seconds=${SECONDS_PER_RUN:-4}
daemon_cpu=${DAEMON_CPU:-2} load_cpu=${LOAD_CPU:-3}
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null' EXIT

# load DAEMON CONNECTIONS: prints "requests/s p99_ms" of one run.
load() {
    local out
    out=$(mktemp)
    taskset -c "$daemon_cpu" "$1" --listen 127.0.0.1:0 --max-connections 20000 >"$out" &
    pid=$!
    local port=
    for _ in $(seq 50); do
        port=$(sed -n 's/.*listening on [^ ]*:\([0-9]*\).*/\1/p' "$out")
        [ -n "$port" ] && break
        sleep 0.1
    done
    taskset -c "$load_cpu" "$kvload" --connect "127.0.0.1:$port" --connections "$2" --seconds "$seconds" \
        --pipeline 1 --keys 100 --set-ratio 0.2 >"$out"
    kill -TERM "$pid"
    wait "$pid" || true
    pid=
    awk '/^requests per second/ {r=$4} /^latency p50/ {p=$11} END {print r, p}' "$out"
    rm -f "$out"
}
printf '%-12s %12s %12s %8s %10s %10s\n' connections kvd_req/s uv_req/s ratio kvd_p99ms uv_p99ms
for c in 1 100 1000; do
    fibers=() peers=()
    for _ in 1 2 3; do
        fibers+=("$(load "$kvd" "$c")")
        peers+=("$(load "$uv" "$c")")
    done
    f=$(printf '%s\n' "${fibers[@]}" | sort -n | sed -n 2p)
    u=$(printf '%s\n' "${peers[@]}" | sort -n | sed -n 2p)
    read -r fr fp <<<"$f"
    read -r ur up <<<"$u"
    awk -v c="$c" -v fr="$fr" -v ur="$ur" -v fp="$fp" -v up="$up" \
        'BEGIN { printf "%-12s %12.0f %12.0f %8.2f %10s %10s\n", c, fr, ur, fr / ur, fp, up }'
done
