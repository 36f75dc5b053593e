#!/usr/bin/env bash
# Sets everything up (see setup.sh) and runs the whole test suite; ends with CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
# The release build is tested too where tests need an unsanitised program (benchmark-free).
cd build/test
# At most 8 suites at once: each page and window suite starts its own browser or web view, and
# more of them side by side load the machine until their waits for the page run out.
jobs="$(nproc)"; [ "$jobs" -gt 8 ] && jobs=8
ctest --output-on-failure -j "$jobs" "$@"
