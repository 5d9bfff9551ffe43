#!/usr/bin/env bash
# Request rate of sspvireo against nginx serving the same bytes, one request
# per connection ("Connection: close"), on loopback:
#   /               the home page
#   /testresponse   the fixed test answer
#   /ajs?zoneid=N   a tag for a zone without banners whose details are cached
#                   in Redis, so it answers its passback tag
#   bash bench/run.sh [seconds per run, default 5] [connections, default 64]
# Builds a Release binary in build-release/ when needed. Needs wrk, nginx,
# curl, openssl, and the MariaDB and Redis of tests/services.sh (started when
# they are not running; never stopped). Makes a database sspbench there and
# borrows a free Redis database the way the tests claim theirs.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
secs=${1:-5}
conns=${2:-64}
threads=4
zone=1
ajs="/ajs?zoneid=$zone"
paths=(/ /testresponse "$ajs")
db=sspbench
prefix=bench_
claim_key=ssp_test_claim
claim_owner=bench-$$

missing=()
for tool in wrk nginx curl openssl mariadb redis-cli; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench/run.sh needs ${missing[*]} on the PATH (Debian packages: wrk nginx curl openssl mariadb-client redis-tools)" >&2
  exit 1
fi

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j"$(nproc)" --target sspvireo >/dev/null 2>&1
bash tests/services.sh start

sql() { mariadb --protocol=tcp -h127.0.0.1 -P13306 -uroot "$@"; }
rcli() { redis-cli -h 127.0.0.1 -p 16379 "$@"; }

work=$(mktemp -d /tmp/sspvireo-bench-XXXXXX)
pids=()
redis_db=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$redis_db" ]; then
    rcli -n "$redis_db" DEL "zone_id_$zone" >/dev/null || true
    [ "$(rcli -n "$redis_db" GET "$claim_key")" = "$claim_owner" ] && rcli -n "$redis_db" DEL "$claim_key" >/dev/null
  fi
  sql -e "DROP DATABASE IF EXISTS $db" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  cat "$work/stderr.txt" >&2 || true
  exit 1
}

# The TLS port is fixed; integration tests of any checkout hold this lock while
# they run a server.
exec 9>/tmp/sspvireo-test-6348.lock
flock 9

# One web publisher with one zone and no banners: the tag answers the passback.
bash tests/fixtures/load_schema.sh "$db" "$prefix" >/dev/null
sql "$db" <<SQL
INSERT INTO ${prefix}affiliates (affiliateid, name, comments) VALUES
  ($zone, 'Bench publisher', 'a:2:{s:8:"app_type";i:3;s:7:"app_url";s:0:"";}');
INSERT INTO ${prefix}zones (zoneid, affiliateid, zonename, delivery, width, height, inventory_type, passbacktag) VALUES
  ($zone, $zone, 'Bench 300x250', 1, 300, 250, 1, '<div class="passback">Passback of zone $zone</div>');
SQL
# Test programs claim a Redis database with a key; take a free one the same way
# so that none of them flushes it under us.
for n in $(seq 15 -1 1); do
  if [ "$(rcli -n "$n" SET "$claim_key" "$claim_owner" NX EX 900)" = OK ]; then
    redis_db=$n
    break
  fi
done
[ -n "$redis_db" ] || { echo "every Redis database 1-15 is claimed by a test run" >&2; exit 1; }
rcli -n "$redis_db" DEL "zone_id_$zone" >/dev/null

ssp_port=$(free_port)
nginx_port=$(free_port)
mkdir -p "$work/log" "$work/www" "$work/nginx"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=localhost >/dev/null 2>&1
cat >"$work/configuration.env" <<CONF
app_port=127.0.0.1:$ssp_port
key_CertFile=$work/cert.pem
key_KeyFile=$work/key.pem
ZPPATH=$work
database_type=mysql
database_protocol=tcp
database_host=127.0.0.1
database_port=13306
database_username=root
database_password=
database_name=$db
table_prefix=$prefix
redis_host=127.0.0.1
redis_port=16379
redis_password=
redis_db=$redis_db
CONF
(cd "$work" && exec 9>&- && exec "$top/build-release/sspvireo" >"$work/stdout.txt" 2>"$work/stderr.txt") &
pids+=($!)
wait_port "$ssp_port"

# The first tag request reads the zone from MariaDB and caches it.
curl -s -o /dev/null "http://127.0.0.1:$ssp_port$ajs"
if [ -z "$(rcli -n "$redis_db" GET "zone_id_$zone")" ]; then
  echo "zone $zone is not cached in Redis database $redis_db after one request" >&2
  exit 1
fi

# nginx answers each path with the body and the headers sspvireo sent for it.
# Date, Server, Content-Length and Connection are each server's own.
locations=
i=0
for path in "${paths[@]}"; do
  i=$((i + 1))
  curl -s -D "$work/head$i" -o "$work/www/body$i" "http://127.0.0.1:$ssp_port$path"
  # An empty Last-Modified drops the file's date; sspvireo sends none.
  loc="    location = ${path%%\?*} {\n      try_files /body$i =404;\n      add_header Last-Modified \"\";\n"
  while IFS= read -r line; do
    line=${line%$'\r'}
    case "$line" in HTTP/* | '') continue ;; esac
    name=${line%%:*}
    value=${line#*: }
    case "${name,,}" in date | server | content-length | connection) continue ;; esac
    case "$value" in *'$'* | *'"'* | *'\'*)
      echo "cannot hand nginx the header '$line' of $path" >&2
      exit 1 ;;
    esac
    if [ "${name,,}" = content-type ]; then
      loc+="      default_type \"$value\";\n"
    else
      loc+="      add_header $name \"$value\";\n"
    fi
  done <"$work/head$i"
  locations+="$loc    }\n"
done

cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server_tokens off;
  # No file metadata in the answers: sspvireo sends none.
  etag off;
  max_ranges 0;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
$(printf '%b' "$locations")
  }
}
CONF
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/"*
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 9>&- &
pids+=($!)
wait_port "$nginx_port"

# Both must answer 200 with the same body and the same headers (but for Date
# and Server) before their rates mean anything.
headers() { curl -s -D - -o /dev/null "$1" | tr -d '\r' | grep -Eiv '^(date|server):|^$' | sort -f; }
for path in "${paths[@]}"; do
  a=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$ssp_port$path")
  b=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$nginx_port$path")
  if [ "$a" != "$b" ] || [ "${a##* }" != 200 ]; then
    echo "the servers answer $path differently: sspvireo '$a', nginx '$b'" >&2
    exit 1
  fi
  ha=$(headers "http://127.0.0.1:$ssp_port$path")
  hb=$(headers "http://127.0.0.1:$nginx_port$path")
  if [ "$ha" != "$hb" ]; then
    echo "the servers send different headers for $path:" >&2
    diff <(echo "$ha") <(echo "$hb") | sed 's/^/  /' >&2
    exit 1
  fi
done

rate() {
  wrk -t"$threads" -c"$conns" -d"${secs}s" -H "Connection: close" "http://127.0.0.1:$1$2" |
    awk '/Requests\/sec/ {print $2} /Non-2xx|Socket errors/ {print "  " $0 > "/dev/stderr"}'
}

printf '%-14s %14s %14s %8s\n' path sspvireo nginx ratio
for path in "${paths[@]}"; do
  rate "$ssp_port" "$path" >/dev/null  # warm-up
  ssp=$(rate "$ssp_port" "$path")
  ngx=$(rate "$nginx_port" "$path")
  printf '%-14s %14s %14s %8s\n' "$path" "$ssp" "$ngx" "$(awk -v a="$ssp" -v b="$ngx" 'BEGIN {printf "%.2f", a / b}')"
done
echo "(requests per second; $conns connections, ${secs}s each, wrk -t$threads, one request per connection)"
