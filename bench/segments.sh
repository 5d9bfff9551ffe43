#!/usr/bin/env bash
# The cost of DMP segment limitations: "/ajs" of a zone of 20 candidate banners
# in 20 campaigns (as zone 4 of bench/data.sql.in, ten of them with a geo
# limitation), four of whose banners carry a segment term on a file of
# 1,000,000 members (32 hex digits each, one per line) that the visitor is a
# member of, against the same zone without the segment terms, measured in turn
# in the same run. The terms are joined with " and " to four geo limitations
# that the visitor passes, so that both zones run the same limitation checks
# and the difference is what the terms cost. Target: 0.8 or more. The draw itself picks no banner in
# about one answer of a few thousand (the zone then answers its passback);
# such answers are reported and not counted. Three pairs by default; each
# pair's ratio is printed and the median pair is the result.
#   bash bench/segments.sh [seconds per run, default 10] [connections, default 64] [pairs, default 3]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
secs=${1:-10}
conns=${2:-64}
pairs=${3:-3}
members=1000000
plain=/ajs?zoneid=6
segmented=/ajs?zoneid=7
candidate='Bench candidate'

bench_init openssl perl python3
bench_load_data
# Zones 6 and 7 (zone 5 is bench/heavy.sh's): banners 601-620 and 701-720 with zone 4's limitations; banners 711, 713, 715 and 717
# (from GBR or FRA) add a segment term.
sql "$db" <<SQL
INSERT INTO ${prefix}zones (zoneid, affiliateid, zonename, delivery, width, height, inventory_type, ssp_buyer, passbacktag) VALUES
  (6, 1, 'Bench no segments 300x250', 1, 300, 250, 1, '', '<div class="passback">Passback of zone 6</div>'),
  (7, 1, 'Bench segments 300x250', 1, 300, 250, 1, '', '<div class="passback">Passback of zone 7</div>');
INSERT INTO ${prefix}campaigns (campaignid, clientid, priority, weight)
  SELECT z * 100 + seq, 1, 0, 1 FROM seq_1_to_20, (SELECT 6 AS z UNION SELECT 7) zs;
INSERT INTO ${prefix}banners (bannerid, campaignid, storagetype, bannertext, url, width, height, compiledlimitation)
  SELECT z * 100 + seq, z * 100 + seq, 'txt', CONCAT('Bench candidate ', z * 100 + seq), 'https://advertiser.example/',
         300, 250,
         CASE WHEN seq <= 10 THEN ''
              WHEN seq % 2 = 0 THEN 'VEX_checkGeo_Country(''USA,CAN'', ''=~'')'
              WHEN z = 7 AND seq <= 17 THEN 'VEX_checkGeo_Country(''GBR,FRA'', ''=~'') and VEX_checkClient_Segment(''1'', ''=~'')'
              ELSE 'VEX_checkGeo_Country(''GBR,FRA'', ''=~'')' END
  FROM seq_1_to_20, (SELECT 6 AS z UNION SELECT 7) zs;
INSERT INTO ${prefix}ad_zone_assoc (zone_id, ad_id) SELECT z, z * 100 + seq FROM seq_1_to_20, (SELECT 6 AS z UNION SELECT 7) zs;
SQL

mkdir -p "$work/ssp-vireo/segments"
python3 - "$work/ssp-vireo/segments/seg_1.csv" "$members" <<'PY'
import hashlib, sys
with open(sys.argv[1], "w") as f:
    f.writelines(hashlib.md5(str(i).encode()).hexdigest() + "\n" for i in range(int(sys.argv[2])))
PY
# A visitor in the middle of the file.
dmp=$(sed -n "$((members / 2))p" "$work/ssp-vireo/segments/seg_1.csv")
visitor=(-H "X-Real-IP: 81.2.69.160" -H "Cookie: dmp=$dmp")

bench_start_server "geommdb_filepath=$(bench_geoip)" dmp_cookiename=dmp
ssp=http://127.0.0.1:$ssp_port

bench_expect "$ssp$plain" "$candidate" "${visitor[@]}"
bench_expect "$ssp$segmented" "$candidate" "${visitor[@]}"
if ! grep -qx true "$work/stdout.txt"; then
  # The draw may have picked a banner without the term: ask until a term was checked.
  for _ in $(seq 50); do
    curl -s "${visitor[@]}" "$ssp$segmented" >/dev/null
    grep -qx true "$work/stdout.txt" && break
  done
fi
grep -qx true "$work/stdout.txt" || { echo "no segment term of zone 7 passed the visitor" >&2; exit 1; }
if grep -qx false "$work/stdout.txt"; then
  echo "a segment term of zone 7 did not find the visitor" >&2
  exit 1
fi

# The warm-up also puts every banner's details in the cache.
close=(-H "Connection: close")
for target in "$plain" "$segmented"; do
  bench_wrk "$candidate" -t4 -c"$conns" -d3s "${close[@]}" "${visitor[@]}" "$ssp$target" >/dev/null
done
bench_drop_output

echo
printf '%-40s %10s %10s %8s\n' pair segments without ratio
results=()
# Runs zone $1 for the pair's time: "rate p99".
measure() {
  bench_wrk "$candidate" -t4 -c"$conns" -d"${secs}s" "${close[@]}" "${visitor[@]}" "$ssp$1"
  bench_drop_output
}
for i in $(seq "$pairs"); do
  # Each zone goes first in every other pair, so that neither always meets the machine as the other left it.
  if [ $((i % 2)) = 1 ]; then
    read -r with_rate with_p99 < <(measure "$segmented")
    read -r without_rate without_p99 < <(measure "$plain")
  else
    read -r without_rate without_p99 < <(measure "$plain")
    read -r with_rate with_p99 < <(measure "$segmented")
  fi
  r=$(ratio "$with_rate" "$without_rate")
  printf '%-40s %10s %10s %8s\n' "$i (p99 ms $with_p99 / $without_p99)" "$with_rate" "$without_rate" "$r"
  results+=("$r $with_rate $without_rate")
done
read -r _ with_rate without_rate < <(bench_median "${results[@]}")

echo
printf '%-40s %10s %10s %8s %8s\n' measure value bound ratio target
printf '%-40s %10s %10s %8s %8s\n' "$segmented, req/s" "$with_rate" "$without_rate" "$(ratio "$with_rate" "$without_rate")" '>= 0.80'
echo
echo "value = zone 7, four of its 20 banners with a segment term on a file of $members members, the visitor one of them"
echo "bound = zone 6, the same banners without the terms; the median of $pairs pairs"
echo "($conns connections, ${secs}s, one request per connection; only answers of status 200 holding a candidate count)"
