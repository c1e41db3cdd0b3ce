#!/usr/bin/env bash
# Times every compile and link step of a build: as the compiler and linker launcher it runs the
# step and appends "user sys wall output" (seconds, the step and its children) to
# $OMBRIX_STEP_LOG; with --report LOG it prints the sums and the slowest steps.
#
#   cmake -S . -B build-times -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER="$PWD/scripts/step-times.sh" \
#         -DCMAKE_C_COMPILER_LAUNCHER="$PWD/scripts/step-times.sh" \
#         -DCMAKE_CXX_LINKER_LAUNCHER="$PWD/scripts/step-times.sh"
#   OMBRIX_STEP_LOG=$PWD/steps.log cmake --build build-times -j6
#   scripts/step-times.sh --report steps.log 20
set -euo pipefail

if [ "${1:-}" = "--report" ]; then
  log=$2 top=${3:-20}
  awk '{cpu = $1 + $2; sum += cpu; wall += $3; n++
        if ($4 ~ /_tests\.dir/) { tests += cpu; nt++ } else if ($4 ~ /\.gch$/) { pch += cpu; np++ }}
       END {printf "%d steps, %.1f CPU-min (user+sys), %.1f min of step wall time\n", n, sum / 60, wall / 60
            printf "test executables: %d steps, %.1f CPU-min; other precompiled headers: %d steps, %.1f CPU-min\n",
                   nt, tests / 60, np, pch / 60}' "$log"
  echo "slowest steps (CPU-s, wall-s, output):"
  awk '{printf "%7.1f %7.1f %s\n", $1 + $2, $3, $4}' "$log" | sort -rn | head -n "$top"
  exit 0
fi

: "${OMBRIX_STEP_LOG:?set OMBRIX_STEP_LOG to the file that collects the step times}"
out=unknown
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  if [ "${args[i]}" = "-o" ] && [ $((i + 1)) -lt ${#args[@]} ]; then out=${args[i + 1]}; fi
done
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
status=0
/usr/bin/time -f '%U %S %e' -o "$times_file" -- "$@" || status=$?
# One short line per step: appends of it from parallel steps do not interleave.
echo "$(tail -n1 "$times_file") $out" >>"$OMBRIX_STEP_LOG"
exit "$status"
