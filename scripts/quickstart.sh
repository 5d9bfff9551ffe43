#!/usr/bin/env bash
# Runs the server on this machine with a local default: installs the packages,
# builds, starts MariaDB and Redis on loopback (data under .run/) with a small
# demo database, writes configuration.env, a self-signed certificate and a
# publisher page with the asynchronous tag, and starts the server in the
# foreground on http://127.0.0.1:8080 and https://127.0.0.1:6348.
#   bash scripts/quickstart.sh
# Two of its steps run alone, with nothing installed or started (the tests run
# them against a database and a server of their own):
#   bash scripts/quickstart.sh demo-data DATABASE
#     drops and makes DATABASE on the MariaDB of tests/services.sh (the
#     SSP_TEST_DB_* variables name another) with the schema and the demo rows
#     of scripts/demo-data.sql, every table behind the prefix demo_
#   bash scripts/quickstart.sh demo-page DIR SERVER PRODUCT DELIVERY DELIVERY_SSL
#     writes DIR/index.html, a page that places zones 1 and 2 with the
#     asynchronous tag of the server at SERVER (its http:// address), for the
#     settings var_product, webpath_delivery and webpath_deliverySSL given
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
prefix=demo_

sql() {
  MYSQL_PWD=${SSP_TEST_DB_PASSWORD:-} mariadb --protocol=tcp -h"${SSP_TEST_DB_HOST:-127.0.0.1}" \
    -P"${SSP_TEST_DB_PORT:-13306}" -u"${SSP_TEST_DB_USER:-root}" "$@"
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

usage() {
  echo "usage: $0 [demo-data DATABASE | demo-page DIR SERVER PRODUCT DELIVERY DELIVERY_SSL]" >&2
  exit 2
}

quickstart() {
  bash scripts/install-deps.sh
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-release -j"$(nproc)" --target sspvireo
  bash tests/services.sh start

  local db=sspdemo state=$top/.run/demo
  load_demo_data "$db"
  mkdir -p "$state/zp/log"
  if [ ! -f "$state/cert.pem" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=localhost" \
      -keyout "$state/key.pem" -out "$state/cert.pem" >/dev/null 2>&1
  fi

  local server=http://127.0.0.1:8080 product=sspvireo delivery=127.0.0.1:8080 deliverySSL=127.0.0.1:6348
  cat >configuration.env <<CONF
# Written by scripts/quickstart.sh; see configuration.env.example for every setting.
app_port=127.0.0.1:8080
app_host=127.0.0.1
webpath_protocol=http://
key_CertFile=$state/cert.pem
key_KeyFile=$state/key.pem
ZPPATH=$state/zp
database_type=mysql
database_host=127.0.0.1
database_port=${SSP_TEST_DB_PORT:-13306}
database_username=root
database_password=
database_name=$db
database_protocol=tcp
table_prefix=$prefix
redis_host=127.0.0.1
redis_port=16379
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
  write_demo_page "$state/page" "$server" "$product" "$delivery" "$deliverySSL"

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
Its diagnostics go to this terminal; Ctrl-C stops it.

MSG
  exec ./build-release/sspvireo
}

case "${1:-}" in
  "") quickstart ;;
  demo-data) [ $# -eq 2 ] || usage; load_demo_data "$2" ;;
  demo-page) [ $# -eq 6 ] || usage; write_demo_page "$2" "$3" "$4" "$5" "$6" ;;
  *) usage ;;
esac
