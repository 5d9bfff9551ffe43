#!/usr/bin/env bash
# Request rate of sspvireo against nginx serving the same bytes, one request
# per connection ("Connection: close"), on loopback:
#   /               the home page
#   /testresponse   the fixed test answer
#   /ajs?zoneid=N   a tag for a zone without banners whose details are cached
#                   in Redis, so it answers its passback tag
# Each path is measured in pairs, a run of each server back to back, the
# order swapped from one pair to the next, so that the machine's swings (other
# load, steal, a port range full of TIME_WAIT) fall on both alike; each pair is
# printed and the median pair by ratio is the path's result.
#   bash bench/run.sh [seconds per run, default 5] [connections, default 64] [pairs, default 3]
# Needs wrk, nginx, curl, openssl, and the MariaDB and Redis of
# tests/services.sh; bench/lib.sh builds, sets up the data and cleans up.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
secs=${1:-5}
conns=${2:-64}
pairs=${3:-3}
threads=4
zone=1
ajs="/ajs?zoneid=$zone"
paths=(/ /testresponse "$ajs")

bench_init nginx openssl
bench_load_data
bench_start_server

# The first tag request reads the zone from MariaDB and caches it.
curl -s -o /dev/null "http://127.0.0.1:$ssp_port$ajs"
if [ -z "$(rcli -n "$redis_db" GET "zone_id_$zone")" ]; then
  echo "zone $zone is not cached in Redis database $redis_db after one request" >&2
  exit 1
fi

nginx_port=$(free_port)
mkdir -p "$work/www" "$work/nginx"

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
bench_spawn nginx -c "$work/nginx/nginx.conf" -p "$work/nginx"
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

# One pair: the rates of sspvireo and nginx, in the order given.
pair() {
  local path=$1 first=$2 second=$3 a b
  a=$(rate "$first" "$path")
  b=$(rate "$second" "$path")
  if [ "$first" = "$ssp_port" ]; then echo "$a $b"; else echo "$b $a"; fi
}

printf '%-14s %6s %14s %14s %8s\n' path pair sspvireo nginx ratio
summary=()
for path in "${paths[@]}"; do
  rate "$ssp_port" "$path" >/dev/null  # warm-up
  rate "$nginx_port" "$path" >/dev/null
  results=()
  for i in $(seq "$pairs"); do
    if [ $((i % 2)) = 1 ]; then
      read -r ssp ngx < <(pair "$path" "$ssp_port" "$nginx_port")
      order=ssp-first
    else
      read -r ssp ngx < <(pair "$path" "$nginx_port" "$ssp_port")
      order=nginx-first
    fi
    r=$(ratio "$ssp" "$ngx")
    printf '%-14s %6s %14s %14s %8s  %s\n' "$path" "$i" "$ssp" "$ngx" "$r" "$order"
    results+=("$r $ssp $ngx")
  done
  read -r r ssp ngx < <(bench_median "${results[@]}")
  summary+=("$(printf '%-14s %14s %14s %8s' "$path" "$ssp" "$ngx" "$r")")
done
echo
printf '%-14s %14s %14s %8s\n' path sspvireo nginx ratio
printf '%s\n' "${summary[@]}"
echo "(requests per second, the median pair of $pairs by ratio; $conns connections, ${secs}s each run,"
echo " wrk -t$threads, one request per connection)"
