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
# Under the sanitizers only the cases that reach code no other case reaches
# there: tests/sanitizer-skips.txt names the others and says why. The
# whole-chain and browser checks are part of the Release pass only.
# A name there that names no case (renamed, say) stops the run.
mapfile -t skipped < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' tests/sanitizer-skips.txt)
# (A parameterised case's name ends in "  # GetParam() = ...", not written there.)
cases=$(ctest --test-dir build/sanitize -N | sed -n 's/^ *Test *#[0-9]*: //p' | sed 's/  # GetParam() = .*//')
for name in "${skipped[@]}"; do
  grep -qxF "$name" <<<"$cases" || { echo "!!! ERROR !!! test.sh: tests/sanitizer-skips.txt names no case: $name" >&2; exit 1; }
done
skips=$(printf '%s\n' "${skipped[@]}" | sed 's/\./\\./g' | paste -sd '|')
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs" -E "^($skips)(  # GetParam\(\) = .*)?\$"

scripts/check-format.sh
echo "all checks passed in $root"
