#!/usr/bin/env bash
# How the server carries requests that wait on the bidder, on loopback, one
# request per connection ("Connection: close"):
#   1. "/iframe" of zone 2 (external demand only) at 512 connections while the
#      bidder (bench/bidder_stub.cpp, keep-alive) answers after 200 ms: the
#      rate of answers holding the bidder's ad, against the smaller of
#      connections / delay and the rate of the same zone when the bidder
#      answers at once (what the cores allow). Target: 0.7 or more.
#   2. Meanwhile "/ajs" of zone 3 (internal demand only, one banner) on a few
#      connections: its 99th percentile latency. Target: under 50 ms.
# Before that, the bidder stub alone is loaded at twice the connections, keep-alive,
# and 200 ms, to show that it is not what limits the server.
#   bash bench/concurrency.sh [seconds per run, default 10] [connections, default 512] [delay ms, default 200]
# At 4096 connections (bash bench/concurrency.sh 10 4096) the target of the
# rate is 0.9: thousands of transfers in flight may cost no more each than a
# few hundred do.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
secs=${1:-10}
conns=${2:-512}
delay=${3:-200}
iframe=/iframe?zoneid=2
ajs=/ajs?zoneid=3
ad='<b>bench ad</b>'
internal='Bench internal ad'

bench_init openssl perl -- bench_bidder
bench_load_data
bench_start_bidder
bench_start_server "ssp_mainpath=$bidder/bid" ssp_maxwait=1000 "geommdb_filepath=$(bench_geoip)"
ssp=http://127.0.0.1:$ssp_port

bench_expect "$ssp$iframe" "$ad"
bench_expect "$ssp$ajs" "$internal"
# The tag must have asked the bidder: an ad in the answer could come from nowhere else.
[ "$(curl -s "$bidder/count")" -ge 1 ] || { echo "the bidder was never asked" >&2; exit 1; }

set_delay "$delay"
stub_conns=$((2 * conns))
read -r stub_rate _ < <(bench_wrk 'bench ad' -t4 -c"$stub_conns" -d5s "$bidder/bid")
stub_bound=$((stub_conns * 1000 / delay))
printf 'bidder stub alone: %s answers/s at %d keep-alive connections and %d ms (bound %d, ratio %s; it must pass 3000)\n' \
  "$stub_rate" "$stub_conns" "$delay" "$stub_bound" "$(ratio "$stub_rate" "$stub_bound")"

close=(-H "Connection: close")
set_delay 0
bench_wrk "$ad" -t4 -c"$conns" -d3s "${close[@]}" "$ssp$iframe" >/dev/null  # warm-up
read -r fast _ < <(bench_wrk "$ad" -t4 -c"$conns" -d"${secs}s" "${close[@]}" "$ssp$iframe")

# The internal tag alone, for comparison.
read -r _ alone_p99 < <(bench_wrk "$internal" -t2 -c4 -d3s "${close[@]}" "$ssp$ajs")

set_delay "$delay"
# The tag load runs 2 s longer on each side than the latency run inside it.
bench_wrk "$ad" -t4 -c"$conns" -d"$((secs + 4))s" "${close[@]}" "$ssp$iframe" >"$work/slow.txt" &
load=$!
sleep 2
read -r ajs_rate ajs_p99 < <(bench_wrk "$internal" -t2 -c4 -d"${secs}s" "${close[@]}" "$ssp$ajs")
wait "$load"
read -r slow _ <"$work/slow.txt"

by_delay=$((conns * 1000 / delay))
bound=$(min "$by_delay" "$fast")
target=0.70
[ "$conns" -ge 4096 ] && target=0.90
echo
printf '%-52s %10s %10s %8s %8s\n' measure value bound ratio target
printf '%-52s %10s %10s %8s %8s\n' "$iframe, bidder at ${delay} ms, req/s" "$slow" "$bound" "$(ratio "$slow" "$bound")" ">= $target"
printf '%-52s %10s %10s %8s %8s\n' "$ajs during that load, p99 ms" "$ajs_p99" 50 "$(ratio "$ajs_p99" 50)" '< 1.00'
echo
echo "bound = min(connections / delay = $by_delay, $iframe with the bidder answering at once = $fast req/s)"
echo "$ajs without that load: p99 $alone_p99 ms"
echo "($conns connections for $iframe, 4 for $ajs ($ajs_rate req/s), ${secs}s, one request per connection;"
echo " only answers of status 200 holding the expected ad count)"
