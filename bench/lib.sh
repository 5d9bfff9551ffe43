# The plumbing of the bench scripts, sourced by each:
#   . "$(dirname "$0")/lib.sh"
#   bench_init TOOL...         checks the tools, builds, starts the stores, takes the lock
#   bench_load_data            the schema and bench/data.sql.in in database sspbench,
#                              a claimed Redis database of its own
#   bench_start_bidder         the delaying bidder (bench/bidder_stub.cpp) at $bidder; set_delay MS
#   bench_start_server [NAME=VALUE...]   the server on $ssp_port with those extra settings, its pid $ssp_pid
#   bench_cpu_us               the server's CPU so far (user and system), microseconds
#   bench_wrk ...              wrk with bench/count.lua: answers checked, rate and p99 reported
#   bench_wrk_at PERCENTILE ...  the same with the latency at another percentile
#   bench_drop_output          empties the file that keeps the server's standard output
#   bench_dropped              the count of trace lines the server dropped so far
#   bench_candidate_query ZONE ROWS   $query: the candidate query the server ran for ZONE
#   bench_candidates_start ZONE EXPECT ROWS   the server, $ajs of ZONE checked, $query, a warm-up
#   bench_slap COUNT           MariaDB alone on $query at $conns clients, queries/s
#   bench_median LINE...       the median of the lines by their first field (a ratio)
# Everything the scripts start is stopped and everything they made is removed
# when the script exits. The MariaDB and Redis of tests/services.sh are
# started when they are not running and never stopped.
#
# The binary is a RelWithDebInfo build without sanitizers in build-rel/ (or
# $SSP_BENCH_BUILD), built when needed with at most three jobs.

cd "$(dirname "${BASH_SOURCE[0]}")/.."
top=$(pwd)
build=${SSP_BENCH_BUILD:-$top/build-rel}
db=sspbench
prefix=bench_
claim_key=ssp_test_claim
claim_owner=bench-$$
# Loopback only: no proxy of the environment may stand between the parts.
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

work=
pids=()
redis_db=

sql() { mariadb --protocol=tcp -h127.0.0.1 -P13306 -uroot "$@"; }
rcli() { redis-cli -h 127.0.0.1 -p 16379 "$@"; }

# Every key of the claimed Redis database but the claim itself.
bench_clear_redis() {
  rcli -n "$redis_db" --scan | grep -vx "$claim_key" | xargs -r -n 100 redis-cli -h 127.0.0.1 -p 16379 -n "$redis_db" DEL >/dev/null || true
}

bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$redis_db" ]; then
    bench_clear_redis
    [ "$(rcli -n "$redis_db" GET "$claim_key")" = "$claim_owner" ] && rcli -n "$redis_db" DEL "$claim_key" >/dev/null
  fi
  sql -e "DROP DATABASE IF EXISTS $db" 2>/dev/null || true
  [ -n "$work" ] && [ -z "${SSP_BENCH_KEEP:-}" ] && rm -rf "$work"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  cat "$work/stderr.txt" >&2 2>/dev/null || true
  exit 1
}

# Runs a command in the background until the script ends; without the lock's descriptor.
bench_spawn() {
  "$@" 9>&- &
  pids+=($!)
}

# A run of thousands of connections a second leaves as many sockets in
# TIME_WAIT for a minute, holding local ports: the next run started at once
# finds too few and measures that. Waits, at most 70 s, until few are left.
bench_settle_ports() {
  local waited=0
  while [ "$(ss -tan state time-wait 2>/dev/null | wc -l)" -gt 5000 ] && [ "$waited" -lt 70 ]; do
    [ "$waited" = 0 ] && echo "waiting for the sockets in TIME_WAIT of an earlier run to go" >&2
    sleep 5
    waited=$((waited + 5))
  done
}

# bench_init TOOL... [-- TARGET...]: the tools must be on the PATH; the targets are built.
bench_init() {
  local tools=(curl mariadb redis-cli wrk) targets=(sspvireo bench_output_sink) missing=() t
  while [ $# -gt 0 ] && [ "$1" != -- ]; do tools+=("$1"); shift; done
  [ "${1:-}" = -- ] && { shift; targets+=("$@"); }
  for t in "${tools[@]}"; do command -v "$t" >/dev/null || missing+=("$t"); done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "$0 needs ${missing[*]} on the PATH (Debian packages: wrk nginx curl openssl mariadb-client redis-tools libmaxmind-db-writer-perl)" >&2
    exit 1
  fi
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSSP_SANITIZE=OFF >/dev/null
  if ! cmake --build "$build" -j3 --target "${targets[@]}" >"$build/bench-build.log" 2>&1; then
    tail -n 30 "$build/bench-build.log" >&2
    exit 1
  fi
  bash tests/services.sh start
  bench_settle_ports
  # Hundreds of client, server and bidder sockets at once.
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  work=$(mktemp -d /tmp/sspvireo-bench-XXXXXX)
  trap bench_cleanup EXIT
  # The TLS port is fixed; integration tests of any checkout hold this lock
  # while they run a server, and so does a bench script while its server runs.
  exec 9>/tmp/sspvireo-test-6348.lock
  flock 9
}

bench_load_data() {
  bash tests/fixtures/load_schema.sh "$db" "$prefix" >/dev/null
  sed "s/@PREFIX@/$prefix/g" bench/data.sql.in | sql "$db"
  # Test programs claim a Redis database with a key; take a free one the same
  # way so that none of them flushes it under us.
  local n
  for n in $(seq 15 -1 1); do
    if [ "$(rcli -n "$n" SET "$claim_key" "$claim_owner" NX EX 3600)" = OK ]; then
      redis_db=$n
      break
    fi
  done
  [ -n "$redis_db" ] || { echo "every Redis database 1-15 is claimed by a test run" >&2; exit 1; }
  bench_clear_redis
}

# The GeoIP2 file of the tests (81.2.69.0/24 is London, GBR).
bench_geoip() {
  [ -f "$work/city.mmdb" ] || perl tests/fixtures/geoip/write_city_db.pl "$work/city.mmdb" main
  echo "$work/city.mmdb"
}

# bench_start_bidder: the bidder of the load runs (bench/bidder_stub.cpp) on
# a free port, answering at once; $bidder is its URL. set_delay MS makes its
# later bids wait MS milliseconds.
bench_start_bidder() {
  local port
  port=$(free_port)
  bench_spawn "$build/bench_bidder" "$port" 0 2
  wait_port "$port"
  bidder=http://127.0.0.1:$port
}
set_delay() { curl -sf -o /dev/null -X POST "$bidder/delay/$1"; }

# bench_start_server [NAME=VALUE...]: writes configuration.env and starts the
# server on a free port, $ssp_port, as process $ssp_pid. Its standard output
# is a pipe that bench_output_sink (bench/output_sink.cpp) reads, ahead of
# the load where this user may raise its priority: it keeps the start of it
# in $work/stdout.txt and the count of the trace lines the server dropped in
# $work/stdout.txt.dropped.
bench_start_server() {
  ssp_port=$(free_port)
  mkdir -p "$work/log"
  [ -f "$work/cert.pem" ] || openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 -subj /CN=localhost >/dev/null 2>&1
  {
    cat <<CONF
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
    printf '%s\n' "$@"
  } >"$work/configuration.env"
  local ahead=()
  [ "$(nice -n -10 nice 2>/dev/null)" -lt "$(nice)" ] && ahead=(nice -n -10)
  rm -f "$work/stdout"
  mkfifo "$work/stdout"
  bench_spawn "${ahead[@]}" "$build/bench_output_sink" "$work/stdout" "$work/stdout.txt"
  (cd "$work" && exec 9>&- && exec "$build/sspvireo" >"$work/stdout" 2>"$work/stderr.txt") &
  ssp_pid=$!
  pids+=("$ssp_pid")
  wait_port "$ssp_port"
}

# bench_cpu_us: the user and system time of the server's process so far
# (fields 14 and 15 of /proc/PID/stat, in clock ticks), in microseconds.
bench_cpu_us() {
  local ticks
  ticks=$(getconf CLK_TCK)
  # The command name in parentheses may hold spaces: the fields are counted after it.
  sed 's/.*) //' "/proc/$ssp_pid/stat" | awk -v t="$ticks" '{ printf "%.0f\n", ($12 + $13) * 1e6 / t }'
}

# bench_drop_output: empties the file that keeps the server's standard
# output, so that it keeps what comes next (see bench_output_sink).
bench_drop_output() { : >"$work/stdout.txt"; }

# bench_dropped: the trace lines the server has dropped so far for want of room.
bench_dropped() { cat "$work/stdout.txt.dropped"; }

# bench_expect URL TEXT: the answer must be 200 and hold TEXT.
bench_expect() {
  local got
  got=$(curl -s -w ' %{http_code}' "${@:3}" "$1")
  if [ "${got##* }" != 200 ] || [[ "$got" != *"$2"* ]]; then
    echo "$1 answers '$got', not 200 with '$2'" >&2
    exit 1
  fi
}

# bench_wrk EXPECT WRK-ARGS...: runs wrk; an answer counts as good when it is
# 200 and its body holds EXPECT (any body when EXPECT is empty). Prints one
# line: "good-answers-per-second p99-milliseconds", and wrk's errors, if any,
# on standard error. With BENCH_PASSBACK=TEXT in its environment the line ends
# with a third figure: the count of answers without EXPECT that hold TEXT.
# With BENCH_ANSWERS=FILE the count of every answer (of any status) is
# written to FILE.
bench_wrk() { bench_wrk_at 99 "$@"; }

# bench_wrk_at PERCENTILE EXPECT WRK-ARGS...: bench_wrk with the latency at
# that percentile (50: the median) in place of the 99th.
bench_wrk_at() {
  local percentile=$1 expect=$2 out
  shift 2
  out=$(BENCH_EXPECT="$expect" BENCH_PERCENTILE="$percentile" wrk --timeout 10s -s "$top/bench/count.lua" "$@" 9>&-)
  grep -E 'Socket errors|Non-2xx' <<<"$out" | sed 's/^/  wrk: /' >&2 || true
  awk '/^bench-count / {
         if ($3 > 0) printf "  %d of %d answers were not 200\n", $3, $2 > "/dev/stderr"
         if ($4 > 0) printf "  %d of %d answers were 200 without the expected text\n", $4, $2 > "/dev/stderr"
         printf "%.0f %.1f", ($2 - $3 - $4) / ($5 / 1e6), $6 / 1000
         if (ENVIRON["BENCH_PASSBACK"] != "") printf " %d", $7
         printf "\n"
         if (ENVIRON["BENCH_ANSWERS"] != "") print $2 > ENVIRON["BENCH_ANSWERS"] }' <<<"$out"
}

# bench_candidate_query ZONE ROWS: after one tag request of ZONE, checks that
# the zone is cached and sets $query to the candidate query the server ran
# (the line after the trace line "adquery"), which must give ROWS rows.
bench_candidate_query() {
  local zone=$1 want=$2 rows
  if [ -z "$(rcli -n "$redis_db" GET "zone_id_$zone")" ]; then
    echo "zone $zone is not cached in Redis database $redis_db after one request" >&2
    exit 1
  fi
  # The trace reaches $work/stdout.txt a moment after the answer.
  for _ in $(seq 100); do
    query=$(awk 'prev == "adquery" { q = $0 } { prev = $0 } END { print q }' "$work/stdout.txt")
    [ -n "$query" ] && break
    sleep 0.05
  done
  case "$query" in
    SELECT*"zone_id = $zone"*) ;;
    *) echo "no candidate query of zone $zone in the server's trace (found '$query')" >&2; exit 1 ;;
  esac
  rows=$(sql -N "$db" -e "$query" | wc -l)
  [ "$rows" = "$want" ] || { echo "the candidate query gives $rows rows, not $want" >&2; exit 1; }
}

# bench_candidates_start ZONE EXPECT ROWS: the server with the test GeoIP
# file; the tag $ajs of ZONE from a visitor of that file ($visitor) must
# answer EXPECT; $query set as bench_candidate_query does; then a warm-up of
# 3 s at $conns connections, which also caches the drawn banners' details.
bench_candidates_start() {
  bench_init mariadb-slap openssl perl
  bench_load_data
  bench_start_server "geommdb_filepath=$(bench_geoip)"
  ssp=http://127.0.0.1:$ssp_port
  ajs=/ajs?zoneid=$1
  visitor=(-H "X-Real-IP: 81.2.69.160")
  bench_expect "$ssp$ajs" "$2" "${visitor[@]}"
  bench_candidate_query "$1" "$3"
  bench_wrk "$2" -t4 -c"$conns" -d3s -H "Connection: close" "${visitor[@]}" "$ssp$ajs" >/dev/null
  bench_drop_output
}

# bench_slap COUNT: MariaDB alone runs $query COUNT times from $conns clients
# (mariadb-slap); prints the queries per second.
bench_slap() {
  mariadb-slap --protocol=tcp -h127.0.0.1 -P13306 -uroot --create-schema="$db" --no-drop \
    --concurrency="$conns" --iterations=1 --number-of-queries="$1" --query="$query" |
    awk -v n="$1" '/Average number of seconds to run all queries/ { printf "%.0f\n", n / $(NF - 1) }'
}

# bench_median LINE...: of lines that each begin with a number (a pair's
# ratio), the median one by that number; of an even count, the lower middle.
bench_median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
# min A B
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }
