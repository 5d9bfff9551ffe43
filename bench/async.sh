#!/usr/bin/env bash
# How long a page waits for "/async" when its elements wait on the bidder, on
# loopback, one request per connection ("Connection: close"): "/async" of ten
# elements of zone 2 (external demand only) at 64 connections while the bidder
# (bench/bidder_stub.cpp, keep-alive) answers after 200 ms. The elements are
# filled side by side, so the median answer should take about one bidder
# delay, not ten: it is printed beside the delay. Target: at most 1.5 times it.
#   bash bench/async.sh [seconds, default 10] [connections, default 64] [delay ms, default 200]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
secs=${1:-10}
conns=${2:-64}
delay=${3:-200}
elements=10
async="/async?prefix=e&zones=2$(printf '|2%.0s' $(seq 2 "$elements"))"
ad='bench ad'

bench_init openssl perl -- bench_bidder
bench_load_data
bench_start_bidder
bench_start_server "ssp_mainpath=$bidder/bid" ssp_maxwait=1000 "geommdb_filepath=$(bench_geoip)"
ssp=http://127.0.0.1:$ssp_port

# Every element holds the bidder's ad: the last key as well as the first.
bench_expect "$ssp$async" "\"e$((elements - 1))\":{\"html\":\"\\u003cb\\u003ebench ad"
close=(-H "Connection: close")
bench_wrk "$ad" -t4 -c"$conns" -d3s "${close[@]}" "$ssp$async" >/dev/null  # warm-up
bench_drop_output

set_delay "$delay"
read -r rate median < <(bench_wrk_at 50 "$ad" -t4 -c"$conns" -d"${secs}s" "${close[@]}" "$ssp$async")
echo
printf '%-52s %10s %10s %8s %8s\n' measure value bound ratio target
printf '%-52s %10s %10s %8s %8s\n' "/async of $elements elements, bidder at ${delay} ms, median ms" "$median" "$delay" \
  "$(ratio "$median" "$delay")" '<= 1.50'
echo
echo "bound = the bidder's delay; one after another the elements would take $((elements * delay)) ms"
echo "($conns connections, ${secs}s, one request per connection, $rate answers/s;"
echo " only answers of status 200 holding the bidder's ad count)"
