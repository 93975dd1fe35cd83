#!/usr/bin/env bash
# Installs the Debian 12 packages korvald builds with, skipping those already present.
# Run as root (or through sudo). Safe to run again: it changes nothing when all is installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libexpected-dev libboost1.81-dev nlohmann-json3-dev libre2-dev libssl-dev libxxhash-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 curl
  # The second compiler of the test command (sanitizers, fuzzing) with its runtime and linker.
  clang-14 libclang-rt-14-dev lld
)
# Optional: a compiler cache.
optional=(ccache)

missing=()
for p in "${packages[@]}" "${optional[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
