# A throwaway PostgreSQL 15 server for the database tests; sourced by test.sh.
#   test_database_start  starts it on 127.0.0.1 and exports VELTROSAN_TEST_PG (a database with the
#                        vector extension) and VELTROSAN_TEST_PG_NOVECTOR (one without it)
#   test_database_stop   stops it and removes its folder; safe to call more than once
# As root the server runs as the unprivileged `postgres` user; otherwise as the caller. Its data and
# socket live in a short temporary folder (a socket path must fit in 107 bytes). The test role's
# password is made anew for every run.

test_database_bin=/usr/lib/postgresql/15/bin

test_database_as() {
    if [ "$(id -u)" -eq 0 ]; then
        (cd "$test_database_dir" && runuser -u postgres -- "$@")
    else
        (cd "$test_database_dir" && "$@")
    fi
}

test_database_start() {
    [ -x "$test_database_bin/initdb" ] || { echo "test database: PostgreSQL 15 is not installed" >&2; return 1; }
    if [ "$(id -u)" -eq 0 ] && ! id -u postgres >/dev/null 2>&1; then
        useradd --system --no-create-home --shell /usr/sbin/nologin postgres || return 1
    fi
    test_database_dir=$(mktemp -d /tmp/vt-pg.XXXXXX) || return 1
    mkdir "$test_database_dir/sock"
    if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$test_database_dir"; fi

    # Trust only on the private socket folder; SCRAM passwords over TCP.
    test_database_as "$test_database_bin/initdb" -D "$test_database_dir/data" -U postgres -E UTF8 --no-sync \
        --locale=C.UTF-8 --auth-local=trust --auth-host=scram-sha-256 >"$test_database_dir/initdb.log" 2>&1 ||
        { cat "$test_database_dir/initdb.log" >&2; return 1; }

    # The first free loopback port from 55432 up; another server may take it first, so retry.
    local port=55432 tries=0
    while :; do
        while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
        test_database_as "$test_database_bin/pg_ctl" -D "$test_database_dir/data" -l "$test_database_dir/server.log" \
            -w -t 60 -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$test_database_dir/sock -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
            start >/dev/null && break
        tries=$((tries + 1))
        port=$((port + 1))
        [ "$tries" -lt 5 ] || { cat "$test_database_dir/server.log" >&2; return 1; }
    done

    local password
    password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    local psql=("$test_database_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$test_database_dir/sock" -p "$port" -U postgres)
    "${psql[@]}" -d postgres -c "CREATE ROLE veltrosan_test LOGIN PASSWORD '$password'" \
        -c "CREATE DATABASE veltrosan_test OWNER veltrosan_test" \
        -c "CREATE DATABASE veltrosan_novector OWNER veltrosan_test" || return 1
    # pgvector is not a trusted extension: only a superuser may create it.
    "${psql[@]}" -d veltrosan_test -c "CREATE EXTENSION vector" || return 1

    local base="host=127.0.0.1 port=$port user=veltrosan_test password=$password connect_timeout=5"
    export VELTROSAN_TEST_PG="$base dbname=veltrosan_test"
    export VELTROSAN_TEST_PG_NOVECTOR="$base dbname=veltrosan_novector"
}

test_database_stop() {
    [ -n "${test_database_dir:-}" ] && [ -d "$test_database_dir" ] || return 0
    if [ -f "$test_database_dir/data/postmaster.pid" ]; then
        test_database_as "$test_database_bin/pg_ctl" -D "$test_database_dir/data" -m fast -w -t 30 stop >/dev/null 2>&1 ||
            test_database_as "$test_database_bin/pg_ctl" -D "$test_database_dir/data" -m immediate -w stop >/dev/null 2>&1 ||
            true
    fi
    rm -rf "$test_database_dir"
    test_database_dir=
}
