#!/usr/bin/env bash
# Builds the fuzz targets with the `fuzz` preset (clang, ASan + UBSan,
# libFuzzer) and runs each one for a while on a copy of its seed corpus, all
# targets at the same time.
#
#   fuzz/run.sh [seconds] [target...]
#
# seconds defaults to 60; targets default to every *_fuzz executable built.
# Inputs that crash, leak or time out are kept as build/fuzz/artifacts/
# <target>-crash-..., and the script then exits with status 1. The corpus in
# the repository is never written to; new inputs accumulate in
# build/fuzz/work/<target>/ (delete it to start again from the seeds).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
jobs=${JOBS:-4}

cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$jobs"

bin=build/fuzz/fuzz
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for exe in "$bin"/*_fuzz; do
    [ -x "$exe" ] && targets+=("$(basename "$exe")")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz/run.sh: no fuzz targets built" >&2
  exit 1
fi

mkdir -p build/fuzz/artifacts build/fuzz/logs
declare -A pids
for t in "${targets[@]}"; do
  work=build/fuzz/work/$t
  mkdir -p "$work"
  if [ -d "fuzz/corpus/$t" ]; then
    cp -n fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
  fi
  # -close_fd_mask=3 silences the library's messages; crash reports still
  # reach the log through libFuzzer's own copy of standard error.
  "$bin/$t" "$work" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$t-" >"build/fuzz/logs/$t.log" 2>&1 &
  pids[$t]=$!
done

failed=0
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then status=ok; else status=FAILED; failed=1; fi
  # libFuzzer's last progress line holds the coverage (cov, ft) and corpus.
  last=$(grep -E '^#[0-9]+' "build/fuzz/logs/$t.log" | tail -1 || true)
  runs=$(grep -E '^stat::number_of_executed_units' "build/fuzz/logs/$t.log" | awk '{print $2}' || true)
  printf '%-24s %-6s runs=%s  %s\n' "$t" "$status" "${runs:-?}" "$last"
  if [ "$status" = FAILED ]; then
    grep -E 'ERROR|SUMMARY|Test unit written' "build/fuzz/logs/$t.log" | head -5 >&2 || true
  fi
done
exit "$failed"
