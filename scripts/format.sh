#!/usr/bin/env bash
# Formats the tracked C++ files with the root .clang-format, or with --check only reports the
# files that differ from it (clang-format --dry-run -Werror) and exits non-zero when one does.
#
#   scripts/format.sh                      # rewrite every tracked *.h, *.cpp, *.cc in place
#   scripts/format.sh --check              # check them all
#   scripts/format.sh --check a.cpp b.h    # check only these (e.g. the files a change touches)
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi

if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.h' '*.cpp' '*.cc')
fi
[ "${#files[@]}" -gt 0 ] || exit 0

if [ "$check" = 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" clang-format --dry-run -Werror
else
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" clang-format -i
fi
