#!/usr/bin/env bash
# Checks the one-way order of the project's folders (ARCHITECTURE.md): a file may include, with
# `#include "folder/..."`, only its own folder and the folders before it in
#   camera -> jpeg -> records -> config -> sensors -> analysis -> web -> services -> app
# Besides:
# - tests/support is test-only support: test files of any folder (*_test.cpp, *test_support*,
#   test_*.h) may include it, and it may include only the code folders (never tests of its own).
# - bench/, tools/ and fuzz/ sit above app: they may include every code folder and tests/support,
#   but nothing includes them.
# Prints file:line and the offending include for every include against the order, and exits
# non-zero when there is one. Run from anywhere; an argument names another tree to check.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

order=(camera jpeg records config sensors analysis web services app)
declare -A rank
for i in "${!order[@]}"; do
    rank[${order[$i]}]=$i
done
top=${#order[@]} # bench, tools and fuzz

is_test_file() {
    case "$(basename "$1")" in
    *_test.cpp | *_test.h | *test_support* | test_*.h | test_*.cpp) return 0 ;;
    esac
    return 1
}

violations=0
report() { # file:line, include, why
    echo "$1: #include \"$2\": $3"
    violations=$((violations + 1))
}

# Every quoted include naming a folder, as file:line:path, from one grep over the tree.
mapfile -t includes < <(
    find "${order[@]}" bench tools fuzz tests/support -type f \
        \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.c' \) \
        -print0 2>/dev/null | sort -z |
        xargs -0 -r grep -n -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/[^"]*"' |
        sed -E 's/^([^:]+):([0-9]+):[^"]*"([^"]+)".*/\1:\2:\3/'
)

for entry in "${includes[@]}"; do
    IFS=: read -r file line target <<<"$entry"
    folder=${file%%/*}
    included=${target%%/*}
    case "$folder" in
    bench | tools | fuzz) own=$top ;;
    tests) own=-1 ;;
    *) own=${rank[$folder]} ;;
    esac
    if [[ "$included" == "$folder" && "$folder" != tests ]]; then
        continue # its own folder
    fi
    if [[ "$target" == tests/support/* ]]; then
        if [[ "$folder" == tests ]] || ((own == top)) || is_test_file "$file"; then
            continue
        fi
        report "$file:$line" "$target" "tests/support is for tests only"
        continue
    fi
    case "$included" in
    bench | tools | fuzz | tests)
        report "$file:$line" "$target" "$included/ sits above the code folders; nothing includes it"
        continue
        ;;
    esac
    if [[ -z "${rank[$included]+set}" ]]; then
        continue # not one of our folders (a system or library header in quotes)
    fi
    if [[ "$folder" == tests ]] || ((rank[$included] < own)); then
        continue
    fi
    report "$file:$line" "$target" "$folder/ comes before $included/"
done

if ((violations > 0)); then
    echo "check-layers: $violations include(s) against the folder order (ARCHITECTURE.md)"
    exit 1
fi
echo "check-layers: every include follows the folder order"
