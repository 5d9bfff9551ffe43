#!/usr/bin/env bash
# Request rate of sspvireo against nginx serving the same bytes, one request
# per connection ("Connection: close"), on loopback.
#   bash bench/run.sh [seconds per run, default 5] [connections, default 64]
# Builds a Release binary in build-release/ when needed. Needs wrk, nginx and openssl.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
conns=${2:-64}
threads=4

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j"$(nproc)" --target sspvireo >/dev/null 2>&1

work=$(mktemp -d /tmp/sspvireo-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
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
CONF
(cd "$work" && exec 9>&- && exec "$OLDPWD/build-release/sspvireo" >"$work/stdout.txt" 2>"$work/stderr.txt") &
pids+=($!)

# The same bodies and the same response headers as the two routes.
printf '<html>\n\t\t<head>\n\t\t\t<title>Ad Delivery System</title>\n\t\t</head>\n\t\t<body>\n\t\t\t<h1>Ad Delivery System</h1>\n\t\t</body>\n\t</html>' >"$work/www/index.html"
printf 'Test response' >"$work/www/testresponse"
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
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = / { default_type "text/html; charset=utf-8"; try_files /index.html =404; }
    location = /testresponse {
      default_type "text/json; charset=utf-8";
      add_header Access-Control-Allow-Origin "://";
      add_header Access-Control-Allow-Credentials "true";
      add_header Access-Control-Allow-Methods "POST, GET, OPTIONS, PUT, DELETE";
      add_header Access-Control-Allow-Headers "Accept, Content-Type, Content-Length, Accept-Encoding, Authorization,X-CSRF-Token";
      add_header Access-Control-Expose-Headers "Authorization";
      try_files /testresponse =404;
    }
  }
}
CONF
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/"*
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 9>&- &
pids+=($!)
wait_port "$ssp_port"
wait_port "$nginx_port"

# Both must answer 200 with the same body before their rates mean anything.
for path in / /testresponse; do
  a=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$ssp_port$path")
  b=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$nginx_port$path")
  if [ "$a" != "$b" ] || [ "${a##* }" != 200 ]; then
    echo "the servers answer $path differently: sspvireo '$a', nginx '$b'" >&2
    exit 1
  fi
done

rate() {
  wrk -t"$threads" -c"$conns" -d"${secs}s" -H "Connection: close" "http://127.0.0.1:$1$2" |
    awk '/Requests\/sec/ {print $2} /Non-2xx|Socket errors/ {print "  " $0 > "/dev/stderr"}'
}

printf '%-14s %14s %14s %8s\n' path sspvireo nginx ratio
for path in / /testresponse; do
  rate "$ssp_port" "$path" >/dev/null  # warm-up
  ssp=$(rate "$ssp_port" "$path")
  ngx=$(rate "$nginx_port" "$path")
  printf '%-14s %14s %14s %8s\n' "$path" "$ssp" "$ngx" "$(awk -v a="$ssp" -v b="$ngx" 'BEGIN {printf "%.2f", a / b}')"
done
echo "(requests per second; $conns connections, ${secs}s each, wrk -t$threads, one request per connection)"
