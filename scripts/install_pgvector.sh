#!/usr/bin/env bash
# Builds and installs the pgvector 0.8 extension for PostgreSQL 15 from Debian's trixie source
# package (bookworm has no pgvector package). /etc/apt is never changed and no trixie binary package
# is installed: apt reads a private source list with private lists and cache folders, which are
# thrown away afterwards. The unpacked source stays in the cache folder, so a later rebuild needs
# no download. Does nothing when pgvector 0.8 is already installed.
set -euo pipefail

pg_config=/usr/lib/postgresql/15/bin/pg_config
wanted=0.8
cache_dir=${XDG_CACHE_HOME:-$HOME/.cache}/veltrosan

[ -x "$pg_config" ] || { echo "install_pgvector: $pg_config not found (postgresql-server-dev-15)" >&2; exit 1; }
ext_dir="$("$pg_config" --sharedir)/extension"
lib_dir="$("$pg_config" --pkglibdir)"

installed_version() {
    [ -f "$lib_dir/vector.so" ] && [ -f "$ext_dir/vector.control" ] || return 0
    sed -n "s/^default_version *= *'\([^']*\)'.*/\1/p" "$ext_dir/vector.control"
}

case "$(installed_version)" in
    "$wanted" | "$wanted".*) exit 0 ;;
esac

if [ "$(id -u)" -ne 0 ]; then
    exec sudo "$0" "$@"
fi

src_root="$cache_dir/pgvector-src"
src=$(ls -d "$src_root"/pgvector-"$wanted"*/ 2>/dev/null | head -n 1 || true)
if [ -z "$src" ]; then
    # The archive address is the one the machine already uses for bookworm.
    uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    [ -n "$uri" ] || { echo "install_pgvector: no archive address in debian.sources" >&2; exit 1; }
    work=$(mktemp -d /tmp/pgvector-apt.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/lists/partial" "$work/cache" "$work/src"
    printf 'Types: deb-src\nURIs: %s\nSuites: trixie\nComponents: main\nSigned-By: %s\n' \
        "$uri" /usr/share/keyrings/debian-archive-keyring.gpg >"$work/trixie-src.sources"
    apt_private=(-o "Dir::Etc::SourceList=$work/trixie-src.sources" -o Dir::Etc::SourceParts=/nonexistent
                 -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o APT::Sandbox::User=root
                 -o Acquire::Retries=3)
    echo "install_pgvector: fetching the pgvector source package"
    apt-get "${apt_private[@]}" -qq update
    (cd "$work/src" && apt-get "${apt_private[@]}" -qq source pgvector/trixie >/dev/null)
    got=$(ls -d "$work"/src/pgvector-*/ | head -n 1)
    case "$(basename "$got")" in
        pgvector-"$wanted"*) ;;
        *) echo "install_pgvector: expected pgvector $wanted, got $(basename "$got")" >&2; exit 1 ;;
    esac
    mkdir -p "$src_root"
    rm -rf "$src_root/$(basename "$got")"
    mv "$got" "$src_root/"
    src="$src_root/$(basename "$got")/"
fi

echo "install_pgvector: building $(basename "$src")"
make -C "$src" -s -j"$(nproc)" PG_CONFIG="$pg_config" with_llvm=no >/dev/null
make -C "$src" -s PG_CONFIG="$pg_config" with_llvm=no install >/dev/null
