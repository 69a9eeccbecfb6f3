#!/usr/bin/env bash
# A throw-away PostgreSQL server for the tests and benchmarks of the candle source.
#
#   eval "$(scripts/start-postgres.sh start)"   # prints the DB_* exports to evaluate
#   scripts/start-postgres.sh stop [folder]      # stops it and removes its folder
#
# `start` creates a new cluster in its own folder (STELVO_PG_DIR, which must not exist
# yet, else a fresh folder under /tmp), listening on 127.0.0.1 at a free port and on a socket inside that folder,
# with the server's default time zone set to UTC (the candle source must set its own).
# It creates the login role `stelvo` with a password made up at each start, the database
# `stelvo`, the read-only tables public.candles_1m and public.historical_ohlcv and loads
# the test fixture into them. The server runs as a non-root user: as root it runs as
# `postgres` (created when missing), otherwise as the calling user.
#
# On success it prints the export lines for DB_HOST, DB_PORT, DB_NAME, DB_USER,
# DB_PASSWORD and STELVO_PG_DIR. On failure it prints STELVO_PG_UNAVAILABLE with the
# reason, so the tests that need the server skip saying why, and exits 0; the log of
# the attempt is on standard error.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
fixture="$root/tests/trader_core/data/candle_fixture.sql"

find_bindir() {
  local d
  for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ]; then echo "$d"; return 0; fi
  done
  if command -v initdb >/dev/null 2>&1; then dirname "$(command -v initdb)"; return 0; fi
  return 1
}

# Runs a command as the server's user.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( 20000 + RANDOM % 30000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

dir=""
unavailable() {
  echo "start-postgres: $1" >&2
  printf "export STELVO_PG_UNAVAILABLE=%q\n" "$1"
  # The folder is still named, so that `stop` can end a server that started.
  if [ -n "$dir" ]; then printf "export STELVO_PG_DIR=%q\n" "$dir"; fi
  exit 0
}

start() {
  local bindir port password
  bindir="$(find_bindir)" || unavailable "no PostgreSQL server programs (initdb, pg_ctl) are installed"
  if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
    useradd --system --home-dir /var/lib/postgresql --shell /bin/bash postgres >&2 \
      || unavailable "could not create the user postgres to run the server"
  fi
  if [ -n "${STELVO_PG_DIR:-}" ]; then
    [ ! -e "$STELVO_PG_DIR" ] || unavailable "STELVO_PG_DIR $STELVO_PG_DIR exists already; give a new folder"
    mkdir -p "$STELVO_PG_DIR"
    dir="$STELVO_PG_DIR"
  else
    dir="$(mktemp -d /tmp/stelvo-pg.XXXXXX)"
  fi
  # `stop` removes only folders that carry this mark.
  touch "$dir/.stelvo-test-server"
  chmod 755 "$dir"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; fi
  port="$(free_port)" || unavailable "no free TCP port found on 127.0.0.1"
  # A new password each start: letters and digits around a blank, a quote and a
  # backslash, so every run also proves that the connection text quotes them.
  password="pw $(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')'\\x"

  as_owner "$bindir/initdb" -D "$dir/data" -A trust -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 \
    || unavailable "initdb failed (see $dir/initdb.log)"
  cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
timezone = 'UTC'
log_timezone = 'UTC'
fsync = off
max_connections = 60
EOF
  # Local superuser by the OS user; everyone else with a password.
  cat >"$dir/data/pg_hba.conf" <<EOF
local all all peer
host all stelvo 127.0.0.1/32 scram-sha-256
EOF
  as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >&2 \
    || unavailable "the server did not start (see $dir/server.log)"

  local su=(as_owner psql -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -d postgres)
  local quoted="${password//\'/\'\'}"
  "${su[@]}" >&2 <<EOF || unavailable "creating the role and database failed"
SET password_encryption = 'scram-sha-256';
CREATE ROLE stelvo LOGIN PASSWORD '$quoted';
CREATE DATABASE stelvo;
EOF
  as_owner psql -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -d stelvo <"$fixture" >&2 \
    || unavailable "loading the candle fixture failed"

  printf "export DB_HOST=%q\n" "127.0.0.1"
  printf "export DB_PORT=%q\n" "$port"
  printf "export DB_NAME=%q\n" "stelvo"
  printf "export DB_USER=%q\n" "stelvo"
  printf "export DB_PASSWORD=%q\n" "$password"
  printf "export STELVO_PG_DIR=%q\n" "$dir"
  echo "unset STELVO_PG_UNAVAILABLE"
}

stop() {
  local dir="${1:-${STELVO_PG_DIR:-}}"
  [ -n "$dir" ] && [ -f "$dir/.stelvo-test-server" ] || return 0
  local bindir
  if [ -d "$dir/data" ] && bindir="$(find_bindir)"; then
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start) start ;;
  stop) stop "${2:-}" ;;
  *) echo "usage: $0 start | stop [folder]" >&2; exit 2 ;;
esac
