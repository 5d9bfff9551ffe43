#!/usr/bin/env bash
# Runs the server on this machine with a local default: installs the packages,
# builds, starts MariaDB and Redis on loopback (data under .run/) with a small
# demo database, writes configuration.env and a self-signed certificate, and
# starts the server in the foreground on http://127.0.0.1:8080 and
# https://127.0.0.1:6348.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j"$(nproc)" --target sspvireo
bash tests/services.sh start

db=sspdemo
mariadb --protocol=tcp -h127.0.0.1 -P13306 -uroot -e "DROP DATABASE IF EXISTS $db; CREATE DATABASE $db"
sed 's/@PREFIX@/demo_/g' tests/fixtures/schema.sql.in | mariadb --protocol=tcp -h127.0.0.1 -P13306 -uroot "$db"
mariadb --protocol=tcp -h127.0.0.1 -P13306 -uroot "$db" < scripts/demo-data.sql

state=$top/.run/demo
mkdir -p "$state/zp/log"
if [ ! -f "$state/cert.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=localhost" \
    -keyout "$state/key.pem" -out "$state/cert.pem" >/dev/null 2>&1
fi

cat > configuration.env <<CONF
# Written by scripts/quickstart.sh; see configuration.env.example for every setting.
app_port=127.0.0.1:8080
app_host=127.0.0.1
webpath_protocol=http://
key_CertFile=$state/cert.pem
key_KeyFile=$state/key.pem
ZPPATH=$state/zp
database_type=mysql
database_host=127.0.0.1
database_port=13306
database_username=root
database_password=
database_name=$db
database_protocol=tcp
table_prefix=demo_
redis_host=127.0.0.1
redis_port=16379
redis_password=
redis_db=0
webpath_delivery=127.0.0.1:8080
webpath_deliverySSL=127.0.0.1:6348
webpath_images=127.0.0.1:8080/images
webpath_root=127.0.0.1:8080
app_name=sspvireo
var_product=sspvireo
file_commonpath=http://127.0.0.1:8080
file_asyncspc=/async
# The ad-management application is not part of the demo; where it would run,
# its outstream player files and VAST responders are under /plugins/Outstream/.
webpath_admin=127.0.0.1:8081
outstream_defaultvideo=http://127.0.0.1:8081/plugins/Outstream/delivery/js/videoplayback.mp4
CONF

cat <<MSG

sspvireo is starting. Try:
  curl 'http://127.0.0.1:8080/'
  curl 'http://127.0.0.1:8080/ajs?zoneid=1'
  curl 'http://127.0.0.1:8080/async?zones=1|2&prefix=z'
  curl 'http://127.0.0.1:8080/iframe?zoneid=2'
  curl 'http://127.0.0.1:8080/video?zoneid=3'
  curl 'http://127.0.0.1:8080/request_sdk?zoneid=4'
  curl 'http://127.0.0.1:8080/outstream?zoneid=5'
  curl -k 'https://127.0.0.1:6348/video?zoneid=3&vast=vast3'
  curl 'http://127.0.0.1:8080/asyncjs'
Its diagnostics go to this terminal; Ctrl-C stops it.

MSG
exec ./build-release/sspvireo
