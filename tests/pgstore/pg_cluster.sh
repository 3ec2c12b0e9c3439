#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests and benchmarks:
#   pg_cluster.sh start STATE_DIR   initdb in a fresh temporary folder, start postgres on a free
#                                   port of 127.0.0.1 and write its URL to STATE_DIR/url
#   pg_cluster.sh stop STATE_DIR    stop it and remove its folder
# Run as root, the cluster belongs to an unprivileged system user (created when missing), since
# postgres refuses to run as root. Password authentication with a random password; the URL file
# is readable by its owner only.
set -euo pipefail

bin=${KESTROVA_PG_BIN:-/usr/lib/postgresql/15/bin}
cmd=${1:-}
state=${2:-}
[ -n "$cmd" ] && [ -n "$state" ] || {
  echo "usage: $0 start|stop STATE_DIR" >&2
  exit 2
}
pg_user=kestrova-pg

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$pg_user" -- "$@"
  else
    "$@"
  fi
}

stop_cluster() {
  [ -f "$state/datadir" ] || return 0
  local data
  data=$(cat "$state/datadir")
  if [ -f "$data/postmaster.pid" ]; then
    as_owner "$bin/pg_ctl" -D "$data" -m fast -t 30 -w stop >/dev/null 2>&1 ||
      as_owner "$bin/pg_ctl" -D "$data" -m immediate -t 10 -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$(dirname "$data")"
  rm -f "$state/datadir" "$state/url"
}

case "$cmd" in
  start)
    [ -x "$bin/initdb" ] || {
      echo "PostgreSQL 15 is not installed ($bin/initdb missing): run scripts/deps.sh" >&2
      exit 1
    }
    mkdir -p "$state"
    stop_cluster  # a cluster left over by an interrupted run
    if [ "$(id -u)" -eq 0 ] && ! id "$pg_user" >/dev/null 2>&1; then
      useradd --system --no-create-home --shell /usr/sbin/nologin "$pg_user"
    fi
    root=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-pg.XXXXXX")
    chmod 700 "$root"
    [ "$(id -u)" -eq 0 ] && chown "$pg_user" "$root"
    data="$root/data"
    echo "$data" >"$state/datadir"
    password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    printf '%s\n' "$password" >"$root/pwfile"
    [ "$(id -u)" -eq 0 ] && chown "$pg_user" "$root/pwfile"
    as_owner "$bin/initdb" -D "$data" -U kestrova --pwfile="$root/pwfile" -A scram-sha-256 \
      -E UTF8 --no-locale >"$root/initdb.log" 2>&1 || {
      cat "$root/initdb.log" >&2
      echo "initdb failed" >&2
      exit 1
    }
    rm -f "$root/pwfile"
    started=""
    for _ in $(seq 1 20); do
      port=$((20000 + RANDOM % 40000))
      # Skip a port something already listens on; postgres refusing it is caught below too.
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
      if as_owner "$bin/pg_ctl" -D "$data" -l "$root/postgres.log" -w -t 30 \
        -o "-p $port -c listen_addresses=127.0.0.1 -k $root -c max_connections=200" \
        start >/dev/null 2>&1; then
        started=$port
        break
      fi
    done
    [ -n "$started" ] || {
      tail -n 20 "$root/postgres.log" >&2 || true
      echo "postgres did not start on any of 20 free ports" >&2
      exit 1
    }
    umask 077
    printf 'postgresql://kestrova:%s@127.0.0.1:%s/postgres\n' "$password" "$started" >"$state/url"
    echo "PostgreSQL test cluster on 127.0.0.1:$started ($data)"
    ;;
  stop)
    stop_cluster
    echo "PostgreSQL test cluster stopped"
    ;;
  *)
    echo "usage: $0 start|stop STATE_DIR" >&2
    exit 2
    ;;
esac
