#!/usr/bin/env bash
# Bounded libFuzzer run over a seed corpus: the fourth argument's seconds of fuzzing (CMake passes
# the target's default or TAVREK_FUZZ_SECONDS, and sets the test's time-out to match), new inputs
# kept in the build tree, never in the source tree. Further arguments go to libFuzzer. Prints the
# executions that ran clean.
set -euo pipefail
fuzzer="$1"
seeds="$2"
work="$3"
seconds="${4:-45}"
shift $(( $# < 4 ? $# : 4 ))
name="$(basename "$fuzzer")"
mkdir -p "$work/corpus" "$work/artifacts"
"$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" "$seeds" 2>"$work/fuzz.log" || {
    tail -n 60 "$work/fuzz.log"
    exit 1
}
runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log")"
echo "$name: ${runs:-?} executions in ${seconds} s ran clean"
