#!/usr/bin/env bash
# The cost of internal selection beside the database's own: "/ajs" of zone 4
# (cached in Redis; 20 candidate banners in 20 campaigns, ten of them with a
# geo limitation, see bench/data.sql.in) from a visitor in the test GeoIP file,
# against the rate at which MariaDB alone answers the same candidate query
# (the statement the server ran, taken from its trace) at the same
# concurrency, measured with mariadb-slap in the same run. Target: 0.4 or more.
# The draw itself picks no banner in about one answer of a few thousand (the
# zone then answers its passback); such answers are reported and not counted.
# The server's rate and the database's are measured in turn, three times each
# by default; each pair's ratio is printed and the median pair is the result,
# so that a slow moment of the machine during one measurement does not decide it.
#   bash bench/candidates.sh [seconds per run, default 10] [connections, default 64] [pairs, default 3]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
secs=${1:-10}
conns=${2:-64}
pairs=${3:-3}
zone=4
ajs=/ajs?zoneid=$zone
visitor=(-H "X-Real-IP: 81.2.69.160")
candidate='Bench candidate'

bench_init mariadb-slap openssl perl
bench_load_data
bench_start_server "geommdb_filepath=$(bench_geoip)"
ssp=http://127.0.0.1:$ssp_port

bench_expect "$ssp$ajs" "$candidate" "${visitor[@]}"
if [ -z "$(rcli -n "$redis_db" GET "zone_id_$zone")" ]; then
  echo "zone $zone is not cached in Redis database $redis_db after one request" >&2
  exit 1
fi
# The statement follows the trace line "adquery" on one line of its own.
query=$(awk 'prev == "adquery" { q = $0 } { prev = $0 } END { print q }' "$work/stdout.txt")
case "$query" in
  SELECT*"zone_id = $zone"*) ;;
  *) echo "no candidate query of zone $zone in the server's trace (found '$query')" >&2; exit 1 ;;
esac
rows=$(sql -N "$db" -e "$query" | wc -l)
[ "$rows" = 20 ] || { echo "the candidate query gives $rows rows, not 20" >&2; exit 1; }

# The warm-up also puts every banner's details in the cache.
close=(-H "Connection: close")
bench_wrk "$candidate" -t4 -c"$conns" -d3s "${close[@]}" "${visitor[@]}" "$ssp$ajs" >/dev/null
bench_drop_output

# mariadb-slap runs a fixed number of queries: a short run sizes one of about secs seconds.
slap() {
  mariadb-slap --protocol=tcp -h127.0.0.1 -P13306 -uroot --create-schema="$db" --no-drop \
    --concurrency="$conns" --iterations=1 --number-of-queries="$1" --query="$query" |
    awk -v n="$1" '/Average number of seconds to run all queries/ { printf "%.0f\n", n / $(NF - 1) }'
}
probe=$(slap $((conns * 20)))

echo
printf '%-40s %10s %10s %8s\n' pair req/s bound ratio
results=()
for i in $(seq "$pairs"); do
  read -r rate _ < <(bench_wrk "$candidate" -t4 -c"$conns" -d"${secs}s" "${close[@]}" "${visitor[@]}" "$ssp$ajs")
  bench_drop_output
  db_rate=$(slap $((probe * secs)))
  r=$(ratio "$rate" "$db_rate")
  printf '%-40s %10s %10s %8s\n' "$i" "$rate" "$db_rate" "$r"
  results+=("$r $rate $db_rate")
done
read -r _ rate db_rate < <(printf '%s\n' "${results[@]}" | sort -n | sed -n "$(((pairs + 1) / 2))p")

echo
printf '%-40s %10s %10s %8s %8s\n' measure value bound ratio target
printf '%-40s %10s %10s %8s %8s\n' "$ajs, req/s" "$rate" "$db_rate" "$(ratio "$rate" "$db_rate")" '>= 0.40'
echo
echo "bound = the candidate query alone, mariadb-slap at $conns clients, queries/s; the median of $pairs pairs"
echo "($conns connections, ${secs}s, one request per connection; only answers of status 200 holding a candidate count)"
