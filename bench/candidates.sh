#!/usr/bin/env bash
# The cost of internal selection beside the database's own: "/ajs" of zone 4
# (cached in Redis; 20 candidate banners in 20 campaigns, ten of them with a
# geo limitation, see bench/data.sql.in) from a visitor in the test GeoIP file,
# against the rate at which MariaDB alone answers the same candidate query
# (the statement the server ran, taken from its trace) at the same
# concurrency, measured with mariadb-slap in the same run. Target: 0.65 or more.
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
candidate='Bench candidate'

bench_candidates_start 4 "$candidate" 20
close=(-H "Connection: close")

# mariadb-slap runs a fixed number of queries: a short run sizes one of about secs seconds.
probe=$(bench_slap $((conns * 20)))

echo
printf '%-40s %10s %10s %8s\n' pair req/s bound ratio
results=()
for i in $(seq "$pairs"); do
  read -r rate _ < <(bench_wrk "$candidate" -t4 -c"$conns" -d"${secs}s" "${close[@]}" "${visitor[@]}" "$ssp$ajs")
  bench_drop_output
  db_rate=$(bench_slap $((probe * secs)))
  r=$(ratio "$rate" "$db_rate")
  printf '%-40s %10s %10s %8s\n' "$i" "$rate" "$db_rate" "$r"
  results+=("$r $rate $db_rate")
done
read -r _ rate db_rate < <(bench_median "${results[@]}")

echo
printf '%-40s %10s %10s %8s %8s\n' measure value bound ratio target
printf '%-40s %10s %10s %8s %8s\n' "$ajs, req/s" "$rate" "$db_rate" "$(ratio "$rate" "$db_rate")" '>= 0.65'
echo
echo "bound = the candidate query alone, mariadb-slap at $conns clients, queries/s; the median of $pairs pairs"
echo "($conns connections, ${secs}s, one request per connection; only answers of status 200 holding a candidate count)"
