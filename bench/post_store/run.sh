#!/usr/bin/env bash
# The post store beside pgbench, on a throwaway PostgreSQL over TCP:
#   bench/post_store/run.sh [SECONDS=10] [CLIENTS=64]
# pgbench runs the store's own statements as custom scripts (-M prepared for
# the select and the update, as the store prepares those once per
# connection; -M extended for the insert, which the store prepares anew on
# every call), then bench_post_store runs the same load through one Db.
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$ROOT/scripts/lib/pg.sh"
seconds=${1:-10}
clients=${2:-64}
rows=10000
cd "$ROOT"
build_preset release >/dev/null

tmp=$(mktemp -d --tmpdir qt-bench-pg.XXXXXX)
chmod 755 "$tmp"
port=$(free_port)
cleanup() { pg_stop "$tmp/data"; rm -rf "$tmp"; }
trap cleanup EXIT
pg_start "$tmp/data" "$port"
dsn=$(pg_tcp_dsn "$port")
psql_() { as_db_owner "$PG_BIN/psql" -h 127.0.0.1 -p "$port" -U quill -d quill -qAt "$@"; }
psql_ -c "insert into posts (content, author) select 'content ' || g, 'author' from generate_series(1, $rows) g" >/dev/null

cat >"$tmp/select.sql" <<SQL
\set id random(1, $rows)
select id, content, author from posts where id = :id;
SQL
cat >"$tmp/insert.sql" <<SQL
insert into posts (content, author) values ('hello from the benchmark', 'bench') returning id;
SQL
cat >"$tmp/update.sql" <<SQL
\set id random(1, $rows)
update posts set content = 'updated by the benchmark', author = 'bench' where id = :id;
SQL
chmod 644 "$tmp"/*.sql

pgbench_() {
  local script=$1 mode=$2
  as_db_owner "$PG_BIN/pgbench" -h 127.0.0.1 -p "$port" -U quill -n -c "$clients" -j 8 \
    -T "$seconds" -M "$mode" -f "$script" quill 2>/dev/null | awk -v s="$(basename "$script" .sql)" -v m="$mode" \
    '/^tps/ { printf "pgbench %-8s %-9s clients=%s tps=%d\n", s, m, '"$clients"', $3 }'
}
pgbench_ "$tmp/select.sql" prepared
pgbench_ "$tmp/select.sql" extended
pgbench_ "$tmp/insert.sql" extended
pgbench_ "$tmp/insert.sql" prepared
pgbench_ "$tmp/update.sql" prepared

for op in retrieve create update; do
  QUILL_DSN=$dsn QUILL_DB_POOL_SIZE=$clients build/bench/bench_post_store "$op" "$clients" "$seconds" "$rows"
done
