#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a given time, all at once, and reports the
# executions and crashes of each. Before fuzzing, the replay programs run the seed corpus
# and the kept regression inputs.
#
#   fuzz/run.sh BUILD-DIR SECONDS [TARGET...]
#
# Each target keeps the corpus it grows in BUILD-DIR/fuzz/work/TARGET between runs; a
# crashing input lands in BUILD-DIR/fuzz/artifacts/TARGET/. Exit status 1 when any target
# crashed.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: fuzz/run.sh BUILD-DIR SECONDS [TARGET...]}
seconds=${2:?usage: fuzz/run.sh BUILD-DIR SECONDS [TARGET...]}
shift 2
if [ $# -gt 0 ]; then
    targets=("$@")
else
    read -r -a targets < <(tr ';' ' ' < "$build/fuzz/targets.txt")
fi
bin=$build/bin
out=$build/fuzz
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Longest input per target: enough for a stream of several frames, small enough to keep
# every execution fast.
max_len() {
    case $1 in
        receive) echo 6000 ;;
        bin) echo 1500 ;;
        text) echo 3000 ;;
        params) echo 256 ;;
        bytearray) echo 4096 ;;
        config) echo 4096 ;;
        *) echo 4096 ;;
    esac
}

status=0
for t in "${targets[@]}"; do
    if ! "$bin/replay_$t" "$out/corpus/$t" "fuzz/regress/$t" > "$out/replay-$t.log" 2>&1; then
        echo "replay of $t FAILED:"
        tail -n 30 "$out/replay-$t.log"
        status=1
    fi
done
[ $status -eq 0 ] || exit 1

pids=()
for t in "${targets[@]}"; do
    mkdir -p "$out/work/$t" "$out/artifacts/$t"
    dict=()
    [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
    "$bin/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
        -rss_limit_mb=2048 -max_len="$(max_len "$t")" "${dict[@]}" \
        -artifact_prefix="$out/artifacts/$t/" "$out/work/$t" "$out/corpus/$t" \
        > "$out/fuzz-$t.log" 2>&1 &
    pids+=($!)
done

printf '%-8s %8s %12s %10s %8s %8s  %s\n' target seconds executions exec/s corpus crashes result
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    wait "${pids[$i]}"
    rc=$?
    log=$out/fuzz-$t.log
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    corpus=$(find "$out/work/$t" -type f | wc -l)
    crashes=$(find "$out/artifacts/$t" -type f | wc -l)
    result=ok
    if [ $rc -ne 0 ] || [ "$crashes" -gt 0 ]; then
        result="CRASH (see $log)"
        status=1
    fi
    printf '%-8s %8s %12s %10s %8s %8s  %s\n' "$t" "$seconds" "${execs:-?}" "${rate:-?}" \
        "$corpus" "$crashes" "$result"
done
if [ $status -ne 0 ]; then
    for t in "${targets[@]}"; do
        if grep -qE 'ERROR|invariant broken|runtime error' "$out/fuzz-$t.log"; then
            echo "--- $t ---"
            grep -m 5 -E 'ERROR|invariant broken|runtime error|Test unit written' "$out/fuzz-$t.log"
        fi
    done
fi
exit $status
