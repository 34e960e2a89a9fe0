#!/usr/bin/env bash
# Makes sure the Debian packages that the asked-for targets need are
# installed. As root it installs what is missing; otherwise it prints the
# exact apt-get line and fails.
#
#   scripts/deps.sh GROUP...      groups: run test tools python fuzz bench
#
# run     compiler, CMake and libtirpc: the library, recprint, the example
# tools   the dset command: CLI11, {fmt}, libhdf5
# python  the Python module: pybind11, numpy, Dask
# test    GoogleTest, the independent readers the tests check outputs with,
#         dpkg-dev for the package test
# fuzz    clang and its sanitizer and libFuzzer runtime
# bench   Google Benchmark, the peer tools (dumps, SQLite, h5py), gnuplot for the charts
set -euo pipefail

declare -A group
group[run]="g++ cmake ninja-build pkg-config libtirpc-dev"
group[tools]="libcli11-dev libfmt-dev libhdf5-dev"
group[python]="python3-dev python3-pybind11 python3-numpy python3-pandas python3-dask python3-distributed python3-matplotlib"
group[test]="libgtest-dev libgmock-dev dpkg-dev python3-pytest python3-h5py hdf5-tools libxy-bin python3-silx"
group[fuzz]="clang libclang-rt-dev"
group[bench]="libbenchmark-dev netcdf-bin hdf5-tools gnuplot-nox libsqlite3-dev python3-h5py"

[ $# -eq 0 ] && set -- run
packages=()
for g in "$@"; do
  if [ -z "${group[$g]+x}" ]; then
    echo "deps.sh: unknown group '$g' (run test tools python fuzz bench)" >&2
    exit 2
  fi
  # shellcheck disable=SC2206
  packages+=(${group[$g]})
done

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
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
