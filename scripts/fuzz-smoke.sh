#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/<name>_fuzz.cc) with clang and runs each for about 20 s on
# a copy of its seed corpus, so that a crash found on the way fails the run.
#
# Usage: scripts/fuzz-smoke.sh [build-folder]   (default build-fuzz, relative to the repository)
# Needs clang-14 with its runtime libraries; without clang++-14 it says so and succeeds.
# Work copies of the corpora and any crash inputs go to fuzz/corpus-work/ (not tracked).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-build-fuzz}"
case "$build" in
  /*) ;;
  *) build="$root/$build" ;;
esac
seconds="${FUZZ_SECONDS:-20}"

if ! command -v clang++-14 >/dev/null 2>&1 || ! command -v clang-14 >/dev/null 2>&1; then
  echo "fuzz-smoke: clang++-14 not found, skipping the fuzz targets"
  exit 0
fi

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" "${generator[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALD_FUZZ=ON -DKORVALD_TESTS=OFF -DKORVALD_BENCH=OFF
else
  cmake "$build" -DKORVALD_FUZZ=ON -DKORVALD_TESTS=OFF -DKORVALD_BENCH=OFF >/dev/null
fi

targets=()
for src in "$root"/fuzz/*_fuzz.cc; do
  [ -e "$src" ] || continue
  targets+=("$(basename "$src" .cc)")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz-smoke: no fuzz targets"
  exit 0
fi
cmake --build "$build" --target "${targets[@]}"

failed=0
for target in "${targets[@]}"; do
  name="${target%_fuzz}"
  work="$root/fuzz/corpus-work/$name"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [ -d "$root/fuzz/corpus/$name" ]; then
    cp -R "$root/fuzz/corpus/$name/." "$work/corpus/"
  fi
  bin="$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)"
  if [ -z "$bin" ]; then
    echo "fuzz-smoke: $target was not built" >&2
    failed=1
    continue
  fi
  echo "fuzz-smoke: running $target for ${seconds}s"
  # The fuzzer's own progress lines go to a log; a failure shows its end.
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/fuzz.log" 2>&1; then
    tail -n 60 "$work/fuzz.log" >&2
    echo "fuzz-smoke: $target failed; inputs in $work/artifacts/, log in $work/fuzz.log" >&2
    failed=1
  else
    grep -E "^stat::number_of_executed_units|^Done " "$work/fuzz.log" | tr '\n' ' '
    echo
  fi
done
exit "$failed"
