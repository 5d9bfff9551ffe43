-- wrk script of bench/lib.sh: counts the answers that are not 200, those
-- of 200 whose body lacks the text in BENCH_EXPECT and, of these, those that
-- hold the text in BENCH_PASSBACK (when set), and ends with one line
--   bench-count REQUESTS NOT-200 WITHOUT-TEXT DURATION_US LATENCY_US PASSBACK
-- where the latency is at the percentile in BENCH_PERCENTILE (99 when unset).
local expect = os.getenv("BENCH_EXPECT") or ""
local passback = os.getenv("BENCH_PASSBACK") or ""
local percentile = tonumber(os.getenv("BENCH_PERCENTILE") or "99")
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

status_bad = 0
body_bad = 0
passback_seen = 0

function response(status, headers, body)
  if status ~= 200 then
    status_bad = status_bad + 1
  elseif expect ~= "" and not (body and body:find(expect, 1, true)) then
    body_bad = body_bad + 1
    if passback ~= "" and body and body:find(passback, 1, true) then passback_seen = passback_seen + 1 end
  end
end

function done(summary, latency, requests)
  local s, b, p = 0, 0, 0
  for _, t in ipairs(threads) do
    s = s + t:get("status_bad")
    b = b + t:get("body_bad")
    p = p + t:get("passback_seen")
  end
  io.write(string.format("bench-count %d %d %d %d %d %d\n", summary.requests, s, b, summary.duration,
                         latency:percentile(percentile), p))
end
