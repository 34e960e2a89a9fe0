#!/usr/bin/env bash
# Makes sure the Debian packages that the build needs are installed.
# As root it installs what is missing; otherwise it prints the exact
# apt-get line and fails.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libtirpc-dev libgtest-dev libgmock-dev
          libbenchmark-dev clang libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing+=("$p") ;;
  esac
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
else
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
