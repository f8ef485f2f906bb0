#!/usr/bin/env bash
# Writes what a build produces for people and tools downstream into one directory, so two
# builds can be compared with `diff -r`: `vhfhost frames` for every generator at several
# clock times and call counts, the seed corpus the module's generators make, and the
# results of the fuzz replays.
#   tools/frames-snapshot.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=${1:?build directory}
out=${2:?output directory}
mkdir -p "$out/frames" "$out/corpus"
host="$build/bin/vhfhost"
export TZ=CST-8
generators=$( ("$host" frames no-such-generator 2>&1 || true) | sed -n "s/.*valid: //p" | tr -d ",")
for g in $generators; do
    for at in '2009-07-17 00:00:00' '2011-11-18 10:35:00' '2024-02-29 23:55:00'; do
        for calls in 1 3; do
            "$host" frames "$g" --at "$at" --calls "$calls" \
                >"$out/frames/$g.${at//[ :]/_}.$calls" 2>&1 || echo "exit $?" >>"$out/frames/$g"
        done
    done
    "$host" frames "$g" --at '2009-07-17 00:00:00' --channel 3 >"$out/frames/$g.channel3" 2>&1
done
"$build/bin/make_corpus" "$out/corpus" >/dev/null
for replay in "$build"/bin/replay_*; do
    name=${replay##*/replay_}
    "$replay" "$out/corpus/$name" "$(dirname "$0")/../fuzz/regress/$name" \
        >"$out/replay_$name.txt" 2>&1 || echo "exit $?" >>"$out/replay_$name.txt"
done
