#!/usr/bin/env bash
# Sets up and builds (see setup.sh), then runs the whole test suite.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELTROSAN_BUILD_DIR:-$repo/build}
"$repo/scripts/setup.sh"
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)"
