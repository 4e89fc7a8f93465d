#!/usr/bin/env bash
# make lint / make format: the habits that keep the tree readable.
#   lint.sh check    clang-format (dry run), clang-tidy, shellcheck; exit 1 on
#                    any finding, every tool run even when an earlier one fails
#   lint.sh format   clang-format -i on exactly the files the check reads
# The C and C++ files are the project's own, as Git knows them (tracked or new,
# not ignored), without the generated default curve. clang-tidy reads the
# native preset's compile database (configured here when it is missing) and
# the win64 preset's for the files only Windows builds, in LINT_JOBS
# (default 6) processes.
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

if [ ! -f "$build/compile_commands.json" ]; then
  cmake --preset native >/dev/null || failed="$failed configure"
fi
# The project's C and C++ files in a compile database, each once (some build
# into two targets), without those of the databases after it: googletest and
# the build tree's files are not ours.
tidy_files() {
  python3 -c '
import json, sys
root = sys.argv[1] + "/"
seen = set()
for db in sys.argv[3:]:
    try:
        seen |= {e["file"] for e in json.load(open(db))}
    except OSError:
        pass
for f in sorted({e["file"] for e in json.load(open(sys.argv[2]))} - seen):
    if f.startswith(root) and not f.startswith(root + "build/") \
            and f.endswith((".c", ".cpp")) and f != root + "core/default_curve.cpp":
        print(f)' "$root" "$@"
}
# tidy DB_DIR [clang-tidy options]: the files of that database.
tidy() {
  local dir=$1 status=0
  shift
  echo "lint: clang-tidy ($dir, $jobs jobs)"
  tidy_files "$dir/compile_commands.json" "${skip[@]}" > "$dir/lint-files.txt" &&
    [ -s "$dir/lint-files.txt" ] || status=1
  tr '\n' '\0' < "$dir/lint-files.txt" |
    xargs -0 -P "$jobs" -n 4 clang-tidy -p "$dir" --quiet \
      --header-filter="^$root/(apo|core|diag|identity|lv2|module|platform|tests|tools)/" "$@" \
      > "$dir/lint-tidy.txt" 2>&1 || status=$?
  # Keep the findings, not clang-tidy's counts of what it suppressed.
  grep -v -e '^[0-9]* warnings\? generated\.$' -e '^Suppressed [0-9]* warnings' \
    -e '^Use -header-filter=' "$dir/lint-tidy.txt"
  [ "$status" -eq 0 ] || failed="$failed clang-tidy($dir)"
}
skip=()
[ -f "$build/compile_commands.json" ] && tidy "$build"
# The Windows-only files (the APO class, the COM server, the debug log, the
# COM class library, the Windows tools) from the win64 preset, once it is
# built (its generated headers are needed): clang as the mingw-w64 target,
# with that compiler's C++ library headers.
win=build/win64
if [ -f "$win/compile_commands.json" ]; then
  skip=("$build/compile_commands.json")
  cxx=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["command"].split()[0])' \
    "$win/compile_commands.json")
  win_args=(--extra-arg-before=--target=x86_64-w64-mingw32)
  while read -r inc; do
    win_args+=("--extra-arg=-isystem$inc")
  done < <("$cxx" -E -v -x c++ /dev/null 2>&1 | sed -n 's|^ \(/.*/include/c++.*\)$|\1|p')
  tidy "$win" "${win_args[@]}"
else
  echo "lint: clang-tidy: no $win build; the Windows-only files are not checked"
fi

if [ -n "$failed" ]; then
  echo "lint: FAILED:$failed"
  exit 1
fi
echo "lint: clean"
