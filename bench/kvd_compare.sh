#!/usr/bin/env bash
# kvd against its libuv peer under the same load from kvload: the daemon on
# a core of its own, the load from two kvload processes on two other cores
# (one generator alone would be the bottleneck), one daemon at a time, the
# runs of each size back to back, medians of three.
#   bench/kvd_compare.sh [BUILD_DIR]   (default build-bench; needs kvd, kvload, kvd_uv)
# DAEMON_CPU, LOAD_CPUS ("a b") and SECONDS_PER_RUN choose the cores and the length.
set -euo pipefail
build=${1:-build-bench}
kvd=$build/examples/kvd/kvd kvload=$build/examples/kvd/kvload uv=$build/bench/kvd_uv
for p in "$kvd" "$kvload" "$uv"; do [ -x "$p" ] || { echo "missing $p (make bench)" >&2; exit 1; }; done
ulimit -n 30000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
seconds=${SECONDS_PER_RUN:-4}
daemon_cpu=${DAEMON_CPU:-1}
read -r -a load_cpus <<<"${LOAD_CPUS:-2 3}"
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

# load DAEMON CONNECTIONS: prints "requests/s p99_ms" of one run (the sum of
# the generators' rates, the worst of their p99s).
load() {
    : >"$work/daemon"
    taskset -c "$daemon_cpu" "$1" --listen 127.0.0.1:0 --max-connections 20000 >>"$work/daemon" &
    pid=$!
    local port=
    for _ in $(seq 50); do
        port=$(sed -n 's/.*listening on [^ ]*:\([0-9]*\).*/\1/p' "$work/daemon")
        [ -n "$port" ] && break
        sleep 0.1
    done
    local generators=${#load_cpus[@]} g pids=()
    [ "$2" -lt "$generators" ] && generators=$2
    for ((g = 0; g < generators; g++)); do
        taskset -c "${load_cpus[g]}" "$kvload" --connect "127.0.0.1:$port" \
            --connections $(($2 / generators)) --seconds "$seconds" --pipeline 1 --keys 100 \
            --set-ratio 0.2 >"$work/load$g" &
        pids+=($!)
    done
    wait "${pids[@]}"
    kill -TERM "$pid"
    wait "$pid" || true
    pid=
    cat "$work"/load* | awk '/^requests per second/ {r += $4} /^latency p50/ {if ($11 > p) p = $11}
        END {print r, p}'
    rm -f "$work"/load*
}

printf '%-12s %12s %12s %8s %10s %10s\n' connections kvd_req/s uv_req/s ratio kvd_p99ms uv_p99ms
for c in 1 100 1000; do
    fibers=() peers=()
    for _ in 1 2 3; do
        fibers+=("$(load "$kvd" "$c")")
        peers+=("$(load "$uv" "$c")")
    done
    read -r fr fp <<<"$(printf '%s\n' "${fibers[@]}" | sort -n | sed -n 2p)"
    read -r ur up <<<"$(printf '%s\n' "${peers[@]}" | sort -n | sed -n 2p)"
    awk -v c="$c" -v fr="$fr" -v ur="$ur" -v fp="$fp" -v up="$up" \
        'BEGIN { printf "%-12s %12.0f %12.0f %8.2f %10s %10s\n", c, fr, ur, fr / ur, fp, up }'
done
