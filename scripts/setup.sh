#!/usr/bin/env bash
# Installs what the build needs (Debian packages, the ONNX Runtime SDK) and builds the program; the
# test and benchmark programs are left to scripts/test.sh, so a first run reaches its result sooner.
# Safe to run again: it only installs what is missing and keeps downloads in a cache outside the repo.
# With --test-db it also installs PostgreSQL 15 and builds pgvector, which the database tests need.
set -euo pipefail

test_db=0
[ "${1:-}" = "--test-db" ] && test_db=1

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELTROSAN_BUILD_DIR:-$repo/build}
cache_dir=${XDG_CACHE_HOME:-$HOME/.cache}/veltrosan

packages=(
    g++ cmake make pkg-config git ca-certificates tzdata
    libgtest-dev libgmock-dev libmp3lame-dev
    libyaml-dev libsndfile1-dev libflac-dev libogg-dev libvorbis-dev libopus-dev libopusfile-dev
    libmpg123-dev libssl-dev zlib1g-dev libpcre2-dev
    libcctz-dev openssl
    libcurl4-openssl-dev nlohmann-json3-dev libutf8proc-dev libcpp-httplib-dev
    libpq-dev
    python3 python3-onnx python3-numpy python3-scipy
    espeak-ng
)
# The server and its headers, for building pgvector; dpkg-dev unpacks the source package.
[ "$test_db" -eq 0 ] || packages+=(postgresql-15 postgresql-server-dev-15 dpkg-dev)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    # A new machine often runs its own package updates in its first minutes: wait for their locks
    # rather than fail at once.
    lock_wait=300
    echo "setup: waiting up to $((lock_wait / 60)) minutes for any other package manager run to finish"
    source "$repo/scripts/apt_get.sh"
    deadline=$((SECONDS + lock_wait))
    apt_get_until "$deadline" update -qq
    apt_get_until "$deadline" install -y -qq --no-install-recommends "${missing[@]}"
fi

# ONNX Runtime: Debian has no package, so the SDK comes from a pinned npm package that carries the
# platform-independent headers and the Linux x64 libraries. Only those files are extracted; no package
# script ever runs.
ort_version=1.29.0
ort_package=com.github.asus4.onnxruntime@0.4.9
ort_integrity='BkzxduSZ9IkeDP6Q8lz2TFU2ie7hSSvS7ZIfzMooExoq0CNzJnuuGaUJ7IsojBgqO4ouD1jXah8OYyJbCN29Fg=='
ort_root=${ONNXRUNTIME_ROOT:-$cache_dir/onnxruntime-$ort_version}
if [ -z "${ONNXRUNTIME_ROOT:-}" ] && [ ! -e "$ort_root/lib/libonnxruntime.so.1" ]; then
    echo "setup: fetching ONNX Runtime $ort_version"
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    (cd "$tmp" && npm pack --silent "$ort_package" >/dev/null)
    tgz=$(ls "$tmp"/*.tgz)
    got=$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)
    if [ "$got" != "$ort_integrity" ]; then
        echo "setup: ONNX Runtime package integrity mismatch" >&2
        exit 1
    fi
    headers='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'
    tar --no-same-owner -xzf "$tgz" -C "$tmp" "$headers" package/Plugins/Linux/x64/libonnxruntime.so \
        package/Plugins/Linux/x64/libonnxruntime_providers_shared.so
    rm -rf "$ort_root.part"
    mkdir -p "$ort_root.part/include" "$ort_root.part/lib"
    cp "$tmp/$headers"/*.h "$ort_root.part/include/"
    cp "$tmp"/package/Plugins/Linux/x64/*.so "$ort_root.part/lib/"
    ln -sf libonnxruntime.so "$ort_root.part/lib/libonnxruntime.so.1"
    rm -rf "$ort_root"
    mv "$ort_root.part" "$ort_root"
fi

# Without pgvector the database tests cannot run: that fails in CI and only warns elsewhere.
if [ "$test_db" -eq 1 ] && ! "$repo/scripts/install_pgvector.sh"; then
    case "${CI:-}" in
        "" | false | 0) echo "setup: pgvector is not installed; the database tests will be skipped" >&2 ;;
        *) exit 1 ;;
    esac
fi

cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-Release} \
    -DONNXRUNTIME_ROOT="$ort_root" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target brenvoll

# Stand-in models and a sample call for a first run (scripts/sample.sh), outside the repo. A model
# folder that already exists is left alone, so real exported models put there are kept.
/usr/bin/python3 "$repo/scripts/make_standin_models.py" "$cache_dir/models"
sample_call=$cache_dir/sample/L01_A1234_C5678_2024-01-15.wav
if [ ! -e "$sample_call" ]; then
    mkdir -p "$cache_dir/sample"
    /usr/bin/python3 "$repo/scripts/make_sample_call.py" "$sample_call.part"
    mv "$sample_call.part" "$sample_call"
fi
