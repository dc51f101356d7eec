#!/usr/bin/env bash
# Round trips per second of the fibers against their peers, as ratios taken
# within one run of io_bench, so that the machine's speed at that moment
# cancels out. Several builds (a before and an after, say) take turns, each
# round running every build once; the table gives the medians over rounds.
#   bench/io_ratios.sh build-bench/bench/io_bench [OTHER_IO_BENCH ...]
# ROUNDS (default 5), CPU (the core to pin to, default 1) and MIN_TIME
# (seconds per benchmark, default 0.3) tune it.
set -euo pipefail
rounds=${ROUNDS:-5} cpu=${CPU:-1} min_time=${MIN_TIME:-0.3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for ((round = 0; round < rounds; round++)); do
    for ((b = 1; b <= $#; b++)); do
        FIBERLOOP_BENCH_CPU=$cpu "${!b}" --benchmark_filter='BM_(Fibers|Floor|Libuv|Epoll)/' \
            --benchmark_min_time="$min_time" --benchmark_format=csv 2>/dev/null |
            awk -F, -v build="$b" '
                $1 ~ /^"BM_/ { split($1, part, "/"); rate[part[2], substr(part[1], 5)] = $7; seen[part[2]] = 1 }
                END {
                    for (n in seen) {
                        f = rate[n, "Fibers"]
                        printf "%s %s %.3f %.3f %.3f %.3f\n", build, n, f / rate[n, "Floor"],
                            f / rate[n, "Libuv"], f / rate[n, "Epoll"], rate[n, "Floor"] / rate[n, "Libuv"]
                    }
                }' >>"$work/ratios"
    done
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '%-40s %11s %14s %14s %14s %13s\n' build connections fibers/floor fibers/libuv fibers/epoll floor/libuv
for ((b = 1; b <= $#; b++)); do
    for n in 1 100; do
        row=()
        for column in 3 4 5 6; do
            row+=("$(awk -v b="$b" -v n="$n" -v c="$column" '$1 == b && $2 == n { print $c }' "$work/ratios" | median)")
        done
        printf '%-40s %11s %14s %14s %14s %13s\n' "${!b}" "$n" "${row[@]}"
    done
done
