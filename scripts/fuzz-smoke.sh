#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/<name>_fuzz.cc) with clang and runs each for about 20 s on
# a copy of its seed corpus, so that a crash found on the way fails the run.
#
# Usage: scripts/fuzz-smoke.sh [build-folder]   (default build-fuzz, relative to the repository)
# A folder that is already configured must have been configured with clang and -DKORVALD_FUZZ=ON
# (the test command's build-clang is); it is used as it is. A folder without a configuration
# gets a fuzz-only one (clang, no tests, no benchmarks).
# Needs clang-14 with its runtime libraries; without clang++-14 it says so and fails.
# FUZZ_SECONDS (default 20) is each target's run; FUZZ_JOBS (default: the usable cores) targets
# run at once. Work copies of the corpora and any crash inputs go to fuzz/corpus-work/ (not
# tracked).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-build-fuzz}"
case "$build" in
  /*) ;;
  *) build="$root/$build" ;;
esac
seconds="${FUZZ_SECONDS:-20}"
jobs="${FUZZ_JOBS:-$(nproc)}"

if ! command -v clang++-14 >/dev/null 2>&1 || ! command -v clang-14 >/dev/null 2>&1; then
  echo "fuzz-smoke: clang++-14 not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" "${generator[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALD_FUZZ=ON -DKORVALD_TESTS=OFF -DKORVALD_BENCH=OFF
elif ! grep -q '^KORVALD_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "fuzz-smoke: $build was configured without -DKORVALD_FUZZ=ON" >&2
  exit 1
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

# Runs one target; its status file says whether it passed.
run_one() {
  local target=$1 name work bin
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
    echo 1 >"$work/status"
    return
  fi
  # The fuzzer's own progress lines go to a log; a failure shows its end.
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/fuzz.log" 2>&1; then
    {
      tail -n 60 "$work/fuzz.log"
      echo "fuzz-smoke: $target failed; inputs in $work/artifacts/, log in $work/fuzz.log"
    } >&2
    echo 1 >"$work/status"
  else
    echo "fuzz-smoke: $target $(grep -E '^stat::number_of_executed_units|^Done ' "$work/fuzz.log" |
      tr '\n' ' ')"
    echo 0 >"$work/status"
  fi
}

echo "fuzz-smoke: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
running=0
for target in "${targets[@]}"; do
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=0
for target in "${targets[@]}"; do
  status_file="$root/fuzz/corpus-work/${target%_fuzz}/status"
  if [ "$(cat "$status_file" 2>/dev/null)" != 0 ]; then failed=1; fi
done
exit "$failed"
