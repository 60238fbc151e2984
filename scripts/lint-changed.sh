#!/usr/bin/env bash
# Checks the C++ files changed since a base with clang-format (the layout of .clang-format) and
# clang-tidy (the checks of .clang-tidy); ends non-zero on a format difference or a clang-tidy
# warning, naming the file.
#
#   scripts/lint-changed.sh [BUILD_FOLDER (default build)]
#
# The base is the commit named by DW_LINT_BASE (any git revision, e.g. origin/main), else the
# parent of HEAD: the files the last commit changed, or on a merge commit everything the merge
# brought in against its first parent. Uncommitted and untracked files count as changed too.
# A clone needs the base commit (CI: fetch with full history); without it (a shallow clone, the
# first commit) the layout of every C++ file is checked, and clang-tidy is skipped. clang-tidy reads BUILD_FOLDER/compile_commands.json (the
# build exports it); a changed header is checked through the source that includes it, and a
# source the build does not compile (the fuzz targets of a normal build) is only formatted.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
database="$build/compile_commands.json"
if [ ! -f "$database" ]; then
    echo "lint: $database is missing: configure and build first"
    exit 1
fi
format=$(command -v clang-format-14 || command -v clang-format)
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)

base=${DW_LINT_BASE:-HEAD~1}
cxx=('*.cpp' '*.h')
if git rev-parse --verify --quiet "$base^{commit}" >/dev/null; then
    echo "lint: C++ files changed since $(git rev-parse --short "$base") ($base)"
    mapfile -t files < <({
        git diff --name-only --diff-filter=ACMR "$base" -- "${cxx[@]}"
        git ls-files --others --exclude-standard -- "${cxx[@]}"
    } | sort -u)
else
    echo "lint: no $base here (a shallow clone or the first commit): every C++ file's layout"
    mapfile -t files < <(git ls-files -- "${cxx[@]}")
    no_base=1
fi
if ((${#files[@]} == 0)); then
    echo "lint: nothing to check"
    exit 0
fi

failed=0
for file in "${files[@]}"; do
    if ! "$format" --dry-run --Werror "$file" 2>/dev/null; then
        echo "lint: $file is not formatted as .clang-format says; the difference:"
        diff -u "$file" <("$format" "$file") | head -n 40 || true
        failed=1
    fi
done

# Without a base there are no changed lines, and clang-tidy on every line of every file would
# take the better part of an hour on two cores: the layout is all that is checked then.
if ((${no_base:-0})); then
    echo "lint: clang-tidy skipped: no base commit to tell the changed lines"
    exit "$failed"
fi

# The sources to hand clang-tidy: each changed source the build compiles, and for each changed
# header its own source, or else the first compiled source that includes it.
compiled=$(grep -o '"file": *"[^"]*"' "$database" | sed 's/"file": *"//; s/"$//' | sort -u)
root=$PWD
sources=()
headers=()
for file in "${files[@]}"; do
    case "$file" in
    *.cpp)
        if grep -qxF "$root/$file" <<<"$compiled"; then
            sources+=("$root/$file")
        else
            echo "lint: $file is not in $database: format only"
        fi
        ;;
    *.h)
        headers+=("$file")
        own="$root/${file%.h}.cpp"
        if grep -qxF "$own" <<<"$compiled"; then
            sources+=("$own")
            continue
        fi
        includer=$(grep -lF "#include \"$file\"" $compiled 2>/dev/null | head -n 1 || true)
        if [ -n "$includer" ]; then
            sources+=("$includer")
        else
            echo "lint: no compiled source includes $file: format only"
        fi
        ;;
    esac
done

# clang-tidy judges the changed lines only (their line ranges against the base, every line of an
# untracked or wholly new file): older code is judged when it is changed.
line_ranges() { # the unified diff (-U0) of the changed files on standard input
    awk '/^\+\+\+ / { file = substr($0, 7) }
         /^@@ / { split($3, range, ","); start = substr(range[1], 2) + 0
                  count = (2 in range) ? range[2] + 0 : 1
                  if (count > 0) printf "%s %d %d\n", file, start, start + count - 1 }'
}
if git rev-parse --verify --quiet "$base^{commit}" >/dev/null; then
    ranges=$(git diff -U0 --no-color --diff-filter=ACMR "$base" -- "${files[@]}" | line_ranges)
else
    ranges=$(for file in "${files[@]}"; do echo "$file 1 1000000"; done)
fi
for file in $(git ls-files --others --exclude-standard -- "${files[@]}"); do
    ranges+=$'\n'"$file 1 1000000"
done
line_filter=$(awk 'NF == 3 { if (!($1 in seen)) { order[++n] = $1; seen[$1] = 1 }
                             spans[$1] = spans[$1] (spans[$1] == "" ? "" : ",") "[" $2 "," $3 "]" }
                   END { printf "["; for (i = 1; i <= n; ++i) printf "%s{\"name\":\"%s\",\"lines\":[%s]}",
                         (i > 1 ? "," : ""), order[i], spans[order[i]]; printf "]" }' <<<"$ranges")

if ((${#sources[@]} > 0)); then
    # Warnings from the changed headers count; those of other headers belong to their own change.
    filter='^$'
    if ((${#headers[@]} > 0)); then
        filter="^$root/($(printf '%s|' "${headers[@]}" | sed 's/|$//; s/\./\\./g'))$"
    fi
    mapfile -t sources < <(printf '%s\n' "${sources[@]}" | sort -u)
    echo "lint: clang-tidy on ${#sources[@]} file(s)"
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    # One file per clang-tidy, one per core; a warning is an error, so any ends it non-zero.
    if ! printf '%s\0' "${sources[@]}" |
        xargs -0 -P "$(nproc)" -n 1 "$tidy" -p "$build" --quiet --warnings-as-errors='*' \
            --header-filter="$filter" --line-filter="$line_filter" >"$log" 2>&1; then
        grep -E "(warning|error):" "$log" | sort -u || tail -n 40 "$log"
        echo "lint: clang-tidy found the above"
        failed=1
    fi
fi

if ((failed)); then
    exit 1
fi
echo "lint: ${#files[@]} file(s) pass"
