# A PostgreSQL 15 cluster kept in a directory of its own, listening on a Unix
# socket in that directory and on 127.0.0.1:PORT. Source it, do not run it.
# PostgreSQL refuses to run as root, so as root the cluster belongs to the
# unprivileged "postgres" account that Debian's server package creates.
# shellcheck shell=bash
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
PG_SUPERUSER=quill
PG_DATABASE=quill

as_db_owner() {
  if [ "$(id -u)" = 0 ]; then
    # From /: the current directory may be closed to postgres (a checkout in /root).
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

# pg_start DIR PORT: creates the cluster in DIR if needed, starts it, creates
# the database and the posts table if missing. Prints nothing on success.
# PG_MAX_CONNECTIONS sets the server's max_connections (default 300).
pg_start() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  if [ "$(id -u)" = 0 ]; then chown postgres: "$dir"; fi
  chmod 700 "$dir"
  if [ ! -f "$dir/PG_VERSION" ]; then
    as_db_owner "$PG_BIN/initdb" -D "$dir" -U "$PG_SUPERUSER" --auth=trust -E UTF8 \
      --locale=C.UTF-8 >"$dir/../initdb.log" 2>&1 || { cat "$dir/../initdb.log" >&2; return 1; }
  fi
  # Settings for a local, disposable server: no durability trade-offs are
  # made here, so benchmark figures stay honest.
  as_db_owner "$PG_BIN/pg_ctl" -D "$dir" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c max_connections=${PG_MAX_CONNECTIONS:-300} -c shared_buffers=256MB" \
    start >/dev/null || { tail -20 "$dir/server.log" >&2; return 1; }
  as_db_owner "$PG_BIN/psql" -h "$dir" -p "$port" -U "$PG_SUPERUSER" -d postgres -qAt \
    -c "select 1 from pg_database where datname = '$PG_DATABASE'" | grep -q 1 ||
    as_db_owner "$PG_BIN/createdb" -h "$dir" -p "$port" -U "$PG_SUPERUSER" "$PG_DATABASE"
  # Through standard input: the database's account may not be able to read
  # the checkout (a clone in /root, or in a private home directory).
  as_db_owner "$PG_BIN/psql" -h "$dir" -p "$port" -U "$PG_SUPERUSER" -d "$PG_DATABASE" -q \
    -v ON_ERROR_STOP=1 -f - <"$ROOT/scripts/schema.sql" >/dev/null
}

# pg_kept_dir: where scripts/run keeps its cluster between runs. The
# database's account must reach it: as root that is the postgres account, which
# cannot enter a checkout in /root or in a private home directory, so the
# cluster lives in postgres's own /var/lib/postgresql, one per checkout (named
# after the checkout's path); otherwise the user owns the checkout and runs the
# server, and it stays in var/pg. QT_PG_DIR chooses another directory.
pg_kept_dir() {
  if [ -n "${QT_PG_DIR:-}" ]; then
    printf '%s' "$QT_PG_DIR"
  elif [ "$(id -u)" = 0 ]; then
    local name=${ROOT#/}
    printf '/var/lib/postgresql/quill-tessel/%s' "${name//\//-}"
  else
    printf '%s' "$ROOT/var/pg"
  fi
}

# pg_dsn DIR PORT: the connection string of the cluster, over its Unix socket.
pg_dsn() {
  printf 'host=%s port=%s user=%s dbname=%s sslmode=disable' "$1" "$2" "$PG_SUPERUSER" "$PG_DATABASE"
}

# pg_tcp_dsn PORT: the same cluster over TCP on the loopback address.
pg_tcp_dsn() {
  printf 'host=127.0.0.1 port=%s user=%s dbname=%s sslmode=disable' "$1" "$PG_SUPERUSER" "$PG_DATABASE"
}

pg_stop() {
  local dir=$1
  [ -f "$dir/postmaster.pid" ] || return 0
  as_db_owner "$PG_BIN/pg_ctl" -D "$dir" -m fast -w stop >/dev/null 2>&1 || true
}
