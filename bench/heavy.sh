#!/usr/bin/env bash
# A heavy zone beside the database's own pace and beside a light request:
# "/ajs" of zone 5 (cached in Redis; 8,000 candidate banners in 8,000
# campaigns, see bench/data.sql.in) from a visitor in the test GeoIP file, at
# the given connections, while a client of its own asks "/" one request after
# another. Printed: the zone's rate against the rate at which MariaDB alone
# answers the same candidate query (the statement the server ran, taken from
# its trace) at the same concurrency with mariadb-slap, in the same run
# (target 0.9); the 99th percentile latency of "/" meanwhile (target under
# 20 ms: a heavy request must not hold the loop that "/" waits on); and the
# count of answers that were the zone's passback (a candidate query past
# database_timeout gives it; the draw itself gives it about once in a few
# thousand); and the server's CPU per candidate during the load (the user
# and system time of its process over the load, divided by the answers and
# by the zone's 8,000 candidates) beside its bound of 2 µs. Measured in turn
# as pairs, three by default; each pair is printed and the median pair by
# ratio is the result. Last, one more run of the load without the sampler
# gives the CPU per candidate of the zone alone, with the lines dropped then.
#   bash bench/heavy.sh [seconds per run, default 10] [connections, default 64] [pairs, default 3]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
secs=${1:-10}
conns=${2:-64}
pairs=${3:-3}
candidate='Bench heavy'
candidates=8000
cpu_bound=2
passback="Passback of zone 5"

bench_candidates_start 5 "$candidate" "$candidates"
close=(-H "Connection: close")
# per_candidate CPU_US ANSWERS: the CPU per candidate in µs, "-" without answers.
per_candidate() {
  awk -v c="$1" -v n="$2" -v k="$candidates" 'BEGIN { if (n > 0) printf "%.3f", c / (n * k); else print "-" }'
}

# mariadb-slap runs a fixed number of queries: a short run sizes one of about secs seconds.
probe=$(bench_slap $((conns * 2)))

echo
printf '%-10s %10s %10s %8s %12s %10s %12s %14s\n' pair req/s bound ratio '"/" p99 ms' passbacks 'CPU/cand µs' 'lines dropped'
results=()
for i in $(seq "$pairs"); do
  cpu_before=$(bench_cpu_us)
  dropped_before=$(bench_dropped)
  # The sampler starts a second after the load and ends a second before it.
  BENCH_ANSWERS="$work/answers.txt" BENCH_PASSBACK="$passback" bench_wrk "$candidate" -t4 -c"$conns" \
    -d"${secs}s" "${close[@]}" "${visitor[@]}" "$ssp$ajs" >"$work/heavy.txt" &
  load=$!
  sleep 1
  read -r _ p99 < <(bench_wrk '' -t1 -c1 -d"$((secs - 2))s" "${close[@]}" "$ssp/")
  wait "$load"
  cpu_after=$(bench_cpu_us)
  read -r rate _ passbacks <"$work/heavy.txt"
  read -r answers <"$work/answers.txt"
  cpu=$(per_candidate $((cpu_after - cpu_before)) "$answers")
  # The trace lines the server had no room for: its CPU figure holds the
  # writing of every line only when this is 0.
  dropped=$(($(bench_dropped) - dropped_before))
  bench_drop_output
  db_rate=$(bench_slap $((probe * secs)))
  r=$(ratio "$rate" "$db_rate")
  printf '%-10s %10s %10s %8s %12s %10s %12s %14s\n' "$i" "$rate" "$db_rate" "$r" "$p99" "$passbacks" "$cpu" "$dropped"
  results+=("$r $rate $db_rate $p99 $passbacks $cpu")
done
read -r _ rate db_rate p99 passbacks cpu < <(bench_median "${results[@]}")

# The pairs' CPU holds the sampler's requests of "/" too, which weigh on the
# few answers of a run at a few connections: the zone alone, once more.
cpu_before=$(bench_cpu_us)
dropped_before=$(bench_dropped)
BENCH_ANSWERS="$work/answers.txt" BENCH_PASSBACK="$passback" bench_wrk "$candidate" -t4 -c"$conns" \
  -d"${secs}s" "${close[@]}" "${visitor[@]}" "$ssp$ajs" >/dev/null
read -r answers <"$work/answers.txt"
alone=$(per_candidate $(($(bench_cpu_us) - cpu_before)) "$answers")
alone_dropped=$(($(bench_dropped) - dropped_before))

echo
printf '%-40s %10s %10s %8s %8s\n' measure value bound ratio target
printf '%-40s %10s %10s %8s %8s\n' "$ajs, req/s" "$rate" "$db_rate" "$(ratio "$rate" "$db_rate")" '>= 0.90'
printf '%-40s %10s %10s %8s %8s\n' '"/" meanwhile, p99 ms' "$p99" 20 "$(ratio "$p99" 20)" '< 1.00'
printf '%-40s %10s %10s %8s %8s\n' 'server CPU per candidate, µs' "$cpu" "$cpu_bound" "$(ratio "$cpu" "$cpu_bound")" '<= 1.00'
printf '%-40s %10s %10s %8s %8s\n' '  the zone alone, µs' "$alone" "$cpu_bound" "$(ratio "$alone" "$cpu_bound")" '<= 1.00'
printf '%-40s %10s\n' '  lines dropped meanwhile' "$alone_dropped"
printf '%-40s %10s\n' "$ajs answers that were the passback" "$passbacks"
echo
echo "bound = the candidate query alone, mariadb-slap at $conns clients, queries/s; the median pair of $pairs"
echo "CPU per candidate = the server's user and system time over the load / (answers x $candidates candidates);"
echo " the zone alone: the same over one more run of the load without the sampler of \"/\""
echo "($conns connections, ${secs}s, one request per connection; only answers of status 200 holding a candidate count;"
echo " \"/\" from one connection of its own, one request after another, meanwhile)"
