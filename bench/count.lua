-- wrk script of bench/lib.sh: counts the answers that are not 200 or whose
-- body lacks the text in BENCH_EXPECT, and ends with one line
--   bench-count REQUESTS BAD DURATION_US P99_US
local expect = os.getenv("BENCH_EXPECT") or ""
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

bad = 0

function response(status, headers, body)
  if status ~= 200 or (expect ~= "" and not (body and body:find(expect, 1, true))) then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do
    total = total + t:get("bad")
  end
  io.write(string.format("bench-count %d %d %d %d\n", summary.requests, total, summary.duration,
                         latency:percentile(99)))
end
