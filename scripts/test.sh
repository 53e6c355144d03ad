#!/usr/bin/env bash
# Sets up (see setup.sh), builds the whole tree with every test program, then runs the whole test suite.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELTROSAN_BUILD_DIR:-$repo/build}
"$repo/scripts/setup.sh" --test-db
cmake --build "$build_dir" -j "$(nproc)"

# The database tests run against a throwaway server, unless VELTROSAN_TEST_PG already names one.
# In CI a server that does not start fails the run; elsewhere those tests are skipped.
if [ -z "${VELTROSAN_TEST_PG:-}" ]; then
    source "$repo/scripts/test_database.sh"
    trap test_database_stop EXIT
    if ! test_database_start; then
        case "${CI:-}" in
            "" | false | 0) echo "test.sh: no test database; the database tests will be skipped" >&2 ;;
            *) echo "test.sh: the test database did not start" >&2; exit 1 ;;
        esac
    fi
fi

cd "$build_dir"
ctest --output-on-failure -j "$(nproc)"
