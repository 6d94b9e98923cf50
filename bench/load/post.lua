-- wrk script of scripts/bench: POSTs the body file named by BENCH_BODY as a JSON-RPC message
-- and prints one summary line ("@@BENCH {json}") for the harness.
-- BENCH_STREAM=1 also checks that every reply ends with the event stream's final frame.
-- BENCH_AUTHORIZATION, when set, is sent as the Authorization header.

local path = os.getenv("BENCH_BODY") or error("BENCH_BODY is not set")
local f = assert(io.open(path, "rb"))
wrk.method = "POST"
wrk.path = os.getenv("BENCH_PATH") or "/mcp"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
local authorization = os.getenv("BENCH_AUTHORIZATION")
if authorization and authorization ~= "" then
  wrk.headers["Authorization"] = authorization
end

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

complete = 0
incomplete = 0

if os.getenv("BENCH_STREAM") == "1" then
  local final = '"text":"stream complete"}]}}\n\n'
  function response(status, headers, body)
    if status == 200 and body and #body >= #final and body:sub(-#final) == final then
      complete = complete + 1
    else
      incomplete = incomplete + 1
    end
  end
end

function done(summary, latency, requests)
  local c, i = 0, 0
  for _, t in ipairs(threads) do
    c = c + (t:get("complete") or 0)
    i = i + (t:get("incomplete") or 0)
  end
  local e = summary.errors
  io.write(string.format(
    '@@BENCH {"requests":%d,"duration_us":%d,"bytes":%d,"p50_us":%d,"p99_us":%d,' ..
    '"max_us":%d,"complete":%d,"incomplete":%d,"errors":{"connect":%d,"read":%d,' ..
    '"write":%d,"status":%d,"timeout":%d}}\n',
    summary.requests, summary.duration, summary.bytes, latency:percentile(50),
    latency:percentile(99), latency.max, c, i, e.connect, e.read, e.write, e.status,
    e.timeout))
end
