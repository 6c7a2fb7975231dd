#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs. Idempotent: when every package is already
# installed it only runs dpkg-query and returns.
#
#   scripts/install-deps.sh          what building and running need (make build, make run)
#   scripts/install-deps.sh --test   that, plus what the tests and benchmarks need (make test,
#                                    make test-asan, make test-tsan, make bench, fuzzing)
set -euo pipefail

build_and_run=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libnghttp2-dev libssl-dev libidn2-dev
  libcli11-dev nlohmann-json3-dev ca-certificates
)
# Test frameworks; clang 19 with its sanitizer and fuzzer runtimes and its symbolizer (the fuzz
# targets and the thread-safety build; Debian 12's default clang 14 cannot compile libstdc++ 12's
# std::expected); the formatter CI checks with; libcurl for the tests' own HTTP client and the
# latency benchmark; the clients and servers the integration tests and benchmarks run for real
# (curl, nghttp2's h2load, wrk, nginx, tinyproxy, Prometheus with promtool), sshd and sshfs for an
# L2 directory on a FUSE mount that can be made to hang, ffmpeg and Python's fsspec as range
# readers, and python3 for the benchmark helpers.
test_and_bench=(
  clang-19 libclang-rt-19-dev llvm-19 clang-format libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev
  curl openssl wrk nghttp2-client nginx-light tinyproxy prometheus openssh-server sshfs fuse3
  python3 ffmpeg python3-fsspec python3-aiohttp python3-requests
)

packages=("${build_and_run[@]}")
[ "${1:-}" = "--test" ] && packages+=("${test_and_bench[@]}")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
