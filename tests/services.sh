#!/usr/bin/env bash
# Starts and stops the MariaDB and Redis servers that the tests use: loopback
# only, data, sockets and logs under .run/test of the checkout, no system
# service involved. Ports: MariaDB 13306 (user root, no password), Redis 16379.
# SSP_RUN_DIR, SSP_TEST_DB_PORT and SSP_TEST_REDIS_PORT name another run
# directory and ports: the quick start runs its own pair under .run/demo, and
# tests that stop a server run one of their own, so that neither stops the
# other's.
#   bash tests/services.sh start|stop|start-mysql|stop-mysql|start-redis|stop-redis|status
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
run=${SSP_RUN_DIR:-$here/.run/test}
db_port=${SSP_TEST_DB_PORT:-13306}
redis_port=${SSP_TEST_REDIS_PORT:-16379}
mkdir -p "$run"

mysql_up() { mariadb-admin --protocol=tcp -h127.0.0.1 -P"$db_port" -uroot ping >/dev/null 2>&1; }
redis_up() { redis-cli -h 127.0.0.1 -p "$redis_port" ping 2>/dev/null | grep -q PONG; }

start_mysql() {
  mysql_up && return 0
  if [ ! -d "$run/mysql/mysql" ]; then
    mkdir -p "$run/mysql"
    mariadb-install-db --no-defaults --datadir="$run/mysql" --auth-root-authentication-method=normal \
      --user="$(id -un)" --skip-test-db >"$run/mysql-install.log" 2>&1 || { cat "$run/mysql-install.log"; return 1; }
  fi
  # mysqld refuses to run as root unless told which user to be.
  mariadbd --no-defaults --datadir="$run/mysql" --socket="$run/mysql.sock" --pid-file="$run/mysql.pid" \
    --port="$db_port" --bind-address=127.0.0.1 --user="$(id -un)" --skip-name-resolve \
    --innodb-buffer-pool-size=64M --max-connections=2000 --log-error="$run/mysql.err" >/dev/null 2>&1 &
  for _ in $(seq 1 120); do
    mysql_up && break
    sleep 0.25
  done
  mysql_up || { echo "MariaDB did not start:"; tail -n 30 "$run/mysql.err"; return 1; }
}

stop_mysql() {
  if [ -f "$run/mysql.pid" ]; then
    pid=$(cat "$run/mysql.pid" 2>/dev/null)
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    for _ in $(seq 1 120); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.25
    done
    rm -f "$run/mysql.pid"
  fi
}

start_redis() {
  redis_up && return 0
  redis-server --port "$redis_port" --bind 127.0.0.1 --daemonize yes --save '' --appendonly no \
    --dir "$run" --pidfile "$run/redis.pid" --logfile "$run/redis.log" >/dev/null
  for _ in $(seq 1 80); do
    redis_up && return 0
    sleep 0.1
  done
  echo "Redis did not start"; cat "$run/redis.log"; return 1
}

stop_redis() {
  # Only a Redis that this checkout started is stopped.
  [ -f "$run/redis.pid" ] || return 0
  redis-cli -h 127.0.0.1 -p "$redis_port" shutdown nosave >/dev/null 2>&1
  for _ in $(seq 1 80); do
    redis_up || break
    sleep 0.1
  done
  rm -f "$run/redis.pid"
}

case "${1:-}" in
  start) start_mysql && start_redis ;;
  stop) stop_redis; stop_mysql ;;
  start-mysql) start_mysql ;;
  stop-mysql) stop_mysql ;;
  start-redis) start_redis ;;
  stop-redis) stop_redis ;;
  status) mysql_up && echo "mysql up" || echo "mysql down"; redis_up && echo "redis up" || echo "redis down" ;;
  *) echo "usage: $0 start|stop|start-mysql|stop-mysql|start-redis|stop-redis|status" >&2; exit 2 ;;
esac
