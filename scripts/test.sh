#!/usr/bin/env bash
# Sets everything up (see setup.sh) and runs the whole test suite; ends with CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
# The release build is tested too where tests need an unsanitised program (benchmark-free).
cd build/test
ctest --output-on-failure -j "$(nproc)" "$@"
