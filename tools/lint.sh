#!/usr/bin/env bash
# make lint / make format: the habits that keep the tree readable.
#   lint.sh check    clang-format (dry run), clang-tidy, shellcheck; exit 1 on
#                    any finding, every tool run even when an earlier one fails
#   lint.sh format   clang-format -i on exactly the files the check reads
# The C and C++ files are the project's own, as Git knows them (tracked or new,
# not ignored), without the generated default curve. clang-tidy reads the
# native preset's compile database (configured here when it is missing), in
# LINT_JOBS (default 6) processes, over the project's files in it.
set -u
cd "$(dirname "$0")/.." || exit 2
root=$(pwd)
mode=${1:-check}
jobs=${LINT_JOBS:-6}
build=build/native

list() {
  git ls-files -z --cached --others --exclude-standard -- "$@" |
    while IFS= read -r -d '' f; do [ -f "$f" ] && printf '%s\n' "$f"; done
}
# core/default_curve.cpp is written by tools/gen_default_curve.py.
sources() { list '*.c' '*.cpp' '*.h' | grep -v -x 'core/default_curve.cpp'; }
scripts() { list 'tools/*.sh' 'cmake/*.sh' '.ci/run' 'tests/*.sh'; }

if [ "$mode" = format ]; then
  sources | tr '\n' '\0' | xargs -0 clang-format -i
  exit
fi
[ "$mode" = check ] || { echo "usage: lint.sh check|format" >&2; exit 2; }

failed=""
echo "lint: clang-format"
sources | tr '\n' '\0' | xargs -0 clang-format --dry-run -Werror || failed="$failed clang-format"

echo "lint: shellcheck"
scripts | tr '\n' '\0' | xargs -0 shellcheck -f gcc || failed="$failed shellcheck"

echo "lint: clang-tidy ($build, $jobs jobs)"
if [ ! -f "$build/compile_commands.json" ]; then
  cmake --preset native >/dev/null || failed="$failed configure"
fi
# The project's files in the database, each once (some build into two
# targets); googletest and the build tree's files are not ours.
tidy_files() {
  python3 -c '
import json, sys
root = sys.argv[2] + "/"
files = {e["file"] for e in json.load(open(sys.argv[1]))}
for f in sorted(files):
    if f.startswith(root) and not f.startswith(root + "build/") \
            and f != root + "core/default_curve.cpp":
        print(f)' "$build/compile_commands.json" "$root"
}
if [ -f "$build/compile_commands.json" ]; then
  tidy_status=0
  tidy_files > "$build/lint-files.txt" && [ -s "$build/lint-files.txt" ] || tidy_status=1
  tr '\n' '\0' < "$build/lint-files.txt" |
    xargs -0 -P "$jobs" -n 4 clang-tidy -p "$build" --quiet \
      --header-filter="^$root/(apo|core|diag|identity|lv2|module|platform|tests|tools)/" \
      > "$build/lint-tidy.txt" 2>&1 || tidy_status=$?
  # Keep the findings, not clang-tidy's counts of what it suppressed.
  grep -v -e '^[0-9]* warnings\? generated\.$' -e '^Suppressed [0-9]* warnings' \
    -e '^Use -header-filter=' "$build/lint-tidy.txt"
  [ "$tidy_status" -eq 0 ] || failed="$failed clang-tidy"
fi

if [ -n "$failed" ]; then
  echo "lint: FAILED:$failed"
  exit 1
fi
echo "lint: clean"
