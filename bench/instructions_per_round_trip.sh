#!/bin/sh
# User-space instructions per round trip of one io_bench peer, by callgrind:
# (instructions of a long run - those of a short run) / (difference in round
# trips), so that set-up, warm-up and tear-down cancel out.
#   bench/instructions_per_round_trip.sh build-bench/bench/io_bench 'BM_Fibers/1/'
# Optional third and fourth arguments: batches of the short and the long run
# (default 2 and 12, each of 1000 round trips).
set -eu
bench=$1 filter=$2 short=${3:-2} long=${4:-12}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
measure() {
    FIBERLOOP_BENCH_ITERATIONS=$1 FIBERLOOP_BENCH_TOTALS=1 \
        valgrind --tool=callgrind --callgrind-out-file="$out/$1.out" \
        "$bench" --benchmark_filter="$filter" >/dev/null 2>"$out/$1.err"
    instructions=$(sed -n 's/^summary: *//p' "$out/$1.out")
    roundTrips=$(awk 'NF == 2 && $2 ~ /^[0-9]+$/ { n = $2 } END { print n }' "$out/$1.err")
    echo "$instructions $roundTrips"
}
set -- $(measure "$short") $(measure "$long")
echo "$filter: $(( ($3 - $1) / ($4 - $2) )) instructions per round trip" \
     "($1 and $3 instructions for $2 and $4 round trips)"
