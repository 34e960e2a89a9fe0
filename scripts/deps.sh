#!/usr/bin/env bash
# Makes sure the Debian packages that the asked-for targets need are
# installed. As root it installs what is missing; otherwise it prints the
# exact apt-get line and fails.
#
#   scripts/deps.sh GROUP...      groups: run test tools python package fuzz bench freshroot
#
# Every program that a build, a test or a script runs is named here, in the
# group of the target that runs it, so that a fresh minbase root passes
# (scripts/fresh_root_check.sh checks exactly that).
#
# run       compiler, CMake, Ninja, pkg-config and libtirpc: the library,
#           recprint, the example
# tools     the dset command: CLI11, {fmt}, libhdf5
# python    the Python module: pybind11, numpy, Dask, xarray and Zarr,
#           matplotlib
# test      GoogleTest, pytest, the independent readers the tests check
#           outputs with (jq for the JSON Lines one-liners), make (the
#           Makefile checks), binutils (readelf and nm of the install
#           tests), groff-base (the man page check),
#           dpkg-dev and file for the package test (CPack runs
#           dpkg-shlibdeps and file)
# package   dpkg-dev and file: CPack's Debian generator runs dpkg-shlibdeps
#           and file (make package)
# fuzz      clang and its sanitizer and libFuzzer runtime
# bench     Google Benchmark, the peer tools (dumps, SQLite, h5py), gnuplot for
#           the charts
# freshroot debootstrap, for scripts/fresh_root_check.sh
set -euo pipefail

declare -A group
group[run]="g++ cmake ninja-build pkg-config libtirpc-dev"
group[tools]="libcli11-dev libfmt-dev libhdf5-dev"
group[python]="python3-dev python3-pybind11 python3-numpy python3-pandas python3-dask python3-distributed python3-matplotlib python3-xarray python3-zarr"
group[test]="libgtest-dev libgmock-dev make binutils groff-base dpkg-dev file python3-pytest python3-h5py hdf5-tools libxy-bin python3-silx jq"
group[package]="dpkg-dev file"
group[fuzz]="clang libclang-rt-dev"
group[bench]="libbenchmark-dev netcdf-bin hdf5-tools gnuplot-nox libsqlite3-dev python3-h5py"
group[freshroot]="debootstrap"

[ $# -eq 0 ] && set -- run
packages=()
for g in "$@"; do
  if [ -z "${group[$g]+x}" ]; then
    echo "deps.sh: unknown group '$g' (run test tools python package fuzz bench freshroot)" >&2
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
