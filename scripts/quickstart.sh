#!/usr/bin/env bash
# Runs the server on this machine as a local demo: installs the packages,
# builds, starts a MariaDB and a Redis of the demo's own on loopback (data,
# socket and logs under .run/demo, ports 13307 and 16380, so that the tests'
# servers on 13306 and 16379 are never touched), makes the demo database
# sspdemo, writes configuration.env, a self-signed certificate and a
# publisher page with the asynchronous tag, and starts the server in the
# foreground on http://127.0.0.1:8080 and https://127.0.0.1:6348.
#   bash scripts/quickstart.sh [--reset]
# Run again, it keeps what it finds: an existing configuration.env, the demo
# database with every row in it, the certificate and the page. --reset makes
# a fresh demo: it reloads the database, empties the demo's Redis and writes
# configuration.env and the page anew.
#   bash scripts/quickstart.sh stop
#     stops the demo's MariaDB and Redis (the server stops with Ctrl-C)
# Two of its steps run alone, with nothing installed or started (the tests run
# them against a database and a server of their own):
#   bash scripts/quickstart.sh [--reset] setup DIR DATABASE
#     what the quick start does between starting the databases and starting
#     the server, for a checkout at DIR: makes DATABASE on the MariaDB of
#     tests/services.sh (the SSP_TEST_DB_* variables name another; Redis is
#     SSP_TEST_REDIS_HOST and SSP_TEST_REDIS_PORT) with the schema and the demo
#     rows of scripts/demo-data.sql, every table behind the prefix demo_,
#     unless it already has tables; writes DIR/configuration.env for it unless
#     that exists; and the certificate and page under DIR/.run/demo unless
#     they exist. --reset remakes all of them.
#   bash scripts/quickstart.sh demo-page DIR SERVER PRODUCT DELIVERY DELIVERY_SSL
#     writes DIR/index.html, a page that places zones 1 and 2 with the
#     asynchronous tag of the server at SERVER (its http:// address), for the
#     settings var_product, webpath_delivery and webpath_deliverySSL given
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
prefix=demo_

# The demo's own MariaDB and Redis.
demo_run=$top/.run/demo
demo_db_port=13307
demo_redis_port=16380

# The servers that setup loads and configures: the tests' unless the quick
# start itself names the demo's.
db_host=${SSP_TEST_DB_HOST:-127.0.0.1}
db_port=${SSP_TEST_DB_PORT:-13306}
db_user=${SSP_TEST_DB_USER:-root}
db_password=${SSP_TEST_DB_PASSWORD:-}
redis_host=${SSP_TEST_REDIS_HOST:-127.0.0.1}
redis_port=${SSP_TEST_REDIS_PORT:-16379}

sql() {
  MYSQL_PWD=$db_password mariadb --protocol=tcp -h"$db_host" -P"$db_port" -u"$db_user" "$@"
}

demo_services() {
  SSP_RUN_DIR=$demo_run SSP_TEST_DB_PORT=$demo_db_port SSP_TEST_REDIS_PORT=$demo_redis_port \
    bash tests/services.sh "$1"
}

has_tables() {
  [ "$(sql -N -e "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '$1'")" != 0 ]
}

load_demo_data() {
  local db=$1
  sql -e "DROP DATABASE IF EXISTS \`$db\`; CREATE DATABASE \`$db\`"
  sed "s/@PREFIX@/$prefix/g" tests/fixtures/schema.sql.in | sql "$db"
  sed "s/@PREFIX@/$prefix/g" scripts/demo-data.sql | sql "$db"
}

# The placeholders carry the digest that the server writes into its loader
# script (/asyncjs), the MD5 of "webpath_delivery*webpath_deliverySSL"; the
# loader fills only placeholders that carry it.
write_demo_page() {
  local dir=$1 server=$2 product=$3 etag
  etag=$(printf '%s*%s' "$4" "$5" | md5sum | cut -d' ' -f1)
  mkdir -p "$dir"
  cat >"$dir/index.html" <<PAGE
<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>sspvireo demo page</title></head>
<body style="font-family: sans-serif">
<h1>A publisher page</h1>
<p>Zone 1, a text ad of 300x250:</p>
<div id="zone1"><ins data-$product-zoneid="1" data-$product-id="$etag"></ins></div>
<p>Zone 2, an HTML ad of 728x90:</p>
<div id="zone2"><ins data-$product-zoneid="2" data-$product-id="$etag"></ins></div>
<script async src="$server/asyncjs"></script>
</body>
</html>
PAGE
}

server=http://127.0.0.1:8080 product=sspvireo delivery=127.0.0.1:8080 deliverySSL=127.0.0.1:6348

write_config() {
  local file=$1 state=$2 db=$3
  cat >"$file" <<CONF
# Written by scripts/quickstart.sh; see configuration.env.example for every setting.
# Run again, the quick start keeps this file; --reset writes it anew.
app_port=127.0.0.1:8080
app_host=127.0.0.1
webpath_protocol=http://
key_CertFile=$state/cert.pem
key_KeyFile=$state/key.pem
ZPPATH=$state/zp
database_type=mysql
database_host=$db_host
database_port=$db_port
database_username=$db_user
database_password=$db_password
database_name=$db
database_protocol=tcp
table_prefix=$prefix
redis_host=$redis_host
redis_port=$redis_port
redis_password=
redis_db=0
webpath_delivery=$delivery
webpath_deliverySSL=$deliverySSL
webpath_images=127.0.0.1:8080/images
webpath_root=127.0.0.1:8080
app_name=sspvireo
var_product=$product
file_commonpath=$server
file_asyncspc=/async
# The ad-management application is not part of the demo; where it would run,
# its outstream player files and VAST responders are under /plugins/Outstream/.
webpath_admin=127.0.0.1:8081
outstream_defaultvideo=http://127.0.0.1:8081/plugins/Outstream/delivery/js/videoplayback.mp4
CONF
}

# Makes what is missing (everything with reset 1) and says what it kept.
setup() {
  local reset=$1 dir=$2 db=$3 state=$2/.run/demo
  if [ "$reset" = 1 ] || ! has_tables "$db"; then
    load_demo_data "$db"
  else
    echo "Kept the database $db as it is."
  fi
  mkdir -p "$state/zp/log"
  if [ "$reset" = 1 ] || [ ! -f "$state/cert.pem" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=localhost" \
      -keyout "$state/key.pem" -out "$state/cert.pem" >/dev/null 2>&1
  fi
  if [ "$reset" = 1 ] || [ ! -f "$dir/configuration.env" ]; then
    write_config "$dir/configuration.env" "$state" "$db"
  else
    echo "Kept $dir/configuration.env as it is."
  fi
  if [ "$reset" = 1 ] || [ ! -f "$state/page/index.html" ]; then
    write_demo_page "$state/page" "$server" "$product" "$delivery" "$deliverySSL"
  fi
}

usage() {
  echo "usage: $0 [--reset] | stop | [--reset] setup DIR DATABASE | demo-page DIR SERVER PRODUCT DELIVERY DELIVERY_SSL" >&2
  exit 2
}

quickstart() {
  local reset=$1
  bash scripts/install-deps.sh
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-release -j"$(nproc)" --target sspvireo
  demo_services start
  db_host=127.0.0.1 db_port=$demo_db_port db_user=root db_password=
  redis_host=127.0.0.1 redis_port=$demo_redis_port
  if [ "$reset" = 1 ]; then
    redis-cli -h "$redis_host" -p "$redis_port" flushdb >/dev/null
  fi
  setup "$reset" "$top" sspdemo

  cat <<MSG

sspvireo is starting. Try (README.md says what each shows):
  curl '$server/'
  curl '$server/ajs?zoneid=1'
  curl '$server/async?zones=1|2&prefix=z'
  curl '$server/iframe?zoneid=2'
  curl '$server/video?zoneid=3'
  curl '$server/request_sdk?zoneid=4'
  curl '$server/outstream?zoneid=5'
  curl -k 'https://127.0.0.1:6348/video?zoneid=3&vast=vast3'
  curl '$server/asyncjs'
A publisher page with the asynchronous tag of zones 1 and 2 is in .run/demo/page.
To see it in a browser, serve it from another terminal:
  python3 -m http.server 8000 --bind 127.0.0.1 --directory .run/demo/page
and open http://127.0.0.1:8000/ on this machine.
The demo data: mariadb -S .run/demo/mysql.sock -uroot sspdemo (tables demo_*).
Its diagnostics go to this terminal; Ctrl-C stops it, ./build-release/sspvireo
starts it again with what is there.

MSG
  exec ./build-release/sspvireo
}

reset=0
if [ "${1:-}" = --reset ]; then
  reset=1
  shift
fi
case "${1:-}" in
  "") quickstart "$reset" ;;
  stop) [ $# -eq 1 ] && [ "$reset" = 0 ] || usage; demo_services stop ;;
  setup) [ $# -eq 3 ] || usage; setup "$reset" "$2" "$3" ;;
  demo-page) [ $# -eq 6 ] && [ "$reset" = 0 ] || usage; write_demo_page "$2" "$3" "$4" "$5" "$6" ;;
  *) usage ;;
esac
