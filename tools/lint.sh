#!/usr/bin/env bash
# The tree's static checks: the layers include only downwards, every C++ file is
# clang-format clean, and clang-tidy (.clang-tidy) finds nothing in the sources of the
# dev build's compilation database.
#   tools/lint.sh BUILD_DIR [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory with compile_commands.json}
jobs=${2:-$(nproc)}
status=0

# include-arrows DIR PATTERN WHY: no file under DIR includes a header matching PATTERN.
include_arrows() {
    local hits
    hits=$(git grep -nE "^#include \"($2)" -- "$1" || true)
    if [[ -n $hits ]]; then
        echo "lint: $3:" >&2
        echo "$hits" >&2
        status=1
    fi
}
include_arrows platform '(wire|host|vhf|module|apps)/' "platform/ includes a layer above it"
include_arrows wire '(platform|host|vhf|module|apps)/' "wire/ is standard library only"
include_arrows host '(vhf|module|apps)/' "host/ includes the module or the host program"
include_arrows vhf '(apps|host/protocols)/|host/(HostSide|Testing|MemoryPort|Port)\.h' \
    "the module includes the host's own side"
include_arrows module '(apps|host/protocols)/|host/(HostSide|Testing|MemoryPort|Port)\.h' \
    "the module includes the host's own side"
# The host program's folders are floors, top to bottom; a folder includes only the ones
# below it (apps/vhfhost/CMakeLists.txt links them the same way).
floors=(cli run status broker store output config format service)
for ((i = 1; i < ${#floors[@]}; i++)); do
    above=$(IFS='|'; echo "${floors[*]:0:i}")
    include_arrows "apps/vhfhost/${floors[i]}" "apps/vhfhost/($above)/" \
        "apps/vhfhost/${floors[i]}/ includes a folder above it"
done
# The program reaches the module's own headers only where it calls the test generators:
# `frames`, the demo's sample feeder, and the look-up of the generators' entry points.
vhf_users='apps/vhfhost/(cli/(Frames|Demo)|run/Members)\.cpp'
if git grep -nE '^#include "vhf/' -- apps | grep -vE "^($vhf_users):" >&2; then
    echo "lint: the host program includes the module's headers beyond its generator calls" >&2
    status=1
fi
# The module and the wire rules use the standard library only (and the compiler's
# intrinsics).
if git grep -nE '^#include <([^>]*/|[^>]*\.h>)' -- wire vhf module | grep -v '<immintrin.h>' >&2; then
    echo "lint: the module or wire/ includes something beyond the standard library" >&2
    status=1
fi
if git ls-files | grep -E '(^|/)test/' | grep -v '^tests/' >&2; then
    echo "lint: production code in a folder named test" >&2
    status=1
fi

# The README names the packages that tools/packages.txt lists, in its order.
packages=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' tools/packages.txt | tr '\n' ' ')
if ! grep -qF "The packages: \`${packages% }\`." README.md; then
    echo "lint: README's list of packages is not tools/packages.txt's: ${packages% }" >&2
    status=1
fi

if ! git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror; then
    echo "lint: not clang-format clean (make format fixes it)" >&2
    status=1
fi

# Headers that the build makes (the embedded status page), which clang-tidy reads too.
cmake --build "$build" --target vhfhost_generated >/dev/null

# Every source of the database that belongs to the tree, a few per clang-tidy process.
sources=$(python3 -c '
import json, os, sys
root = os.getcwd() + "/"
files = {e["file"] for e in json.load(open(sys.argv[1] + "/compile_commands.json"))}
print("\n".join(sorted(f for f in files
                      if f.startswith(root) and not f[len(root):].startswith("build/"))))
' "$build")
if ! echo "$sources" | xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet 2>/dev/null; then
    echo "lint: clang-tidy found something (above)" >&2
    status=1
fi
exit $status
