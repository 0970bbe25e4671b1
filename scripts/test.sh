#!/usr/bin/env bash
# Full check: install what is missing, build Release with warnings as errors
# and run every test, check the installed tree with an outside program, then
# run the tests again in a Debug build under AddressSanitizer and
# UndefinedBehaviorSanitizer, and last check that the C++ files are laid
# out as .clang-format says.
#
# MARKWEL_JOBS sets the parallel build and test jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${MARKWEL_JOBS:-$(nproc)}

scripts/install-deps.sh

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DMARKWEL_WERROR=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

scripts/check-install.sh build/release

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" -DMARKWEL_WERROR=ON -DMARKWEL_SANITIZE=ON \
  -DMARKWEL_BUILD_BENCH=OFF
cmake --build build/sanitize -j "$jobs"
# The two detector runs that read whole marked clips to name sessions go
# through the same code as the detector tests that do run here (reader,
# identification, transformed copies, bad inputs); under the sanitizers they
# would cost a quarter of the run. The whole-chain and browser checks are
# part of the Release pass only.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs" \
  -E '^Markdetect\.(ReadsEverySegmentOfASessionCopyAndNamesTheSessionAmongTenThousand|NamesBothSessionsOfATwoSessionSplice)$'

scripts/check-format.sh
echo "all checks passed in $root"
