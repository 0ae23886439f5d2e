-- wrk script for GET /konsumen/:id over random ids 1..KONSUMEN_IDS (default 10000), each thread seeded apart;
-- PATH_PREFIX asks another route by id instead (default "/konsumen/", e.g. "/transaksi/konsumen/"), PATH_SUFFIX
-- (default none) follows the id, and FIRST_ID (default 1) is the lowest id asked: with PATH_PREFIX
-- "/konsumen/?Nik=eq.3174317431" and ids 100000..999999 it asks for the seeded consumers by national id number.
-- At the end it prints its figures as key=value lines for bench/konsumen_api.sh.
local max_id = tonumber(os.getenv("KONSUMEN_IDS") or "10000")
local first_id = tonumber(os.getenv("FIRST_ID") or "1")
local suffix = os.getenv("PATH_SUFFIX") or ""
local prefix = os.getenv("PATH_PREFIX") or "/konsumen/"
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("number", threads)
end

function init(args)
  math.randomseed(os.time() * 1000 + (number or 0))
end

-- AUTHORIZATION, when set, goes out as the Authorization header of every request.
local authorization = os.getenv("AUTHORIZATION")
local headers = authorization and { Authorization = authorization } or nil

function request()
  return wrk.format("GET", prefix .. math.random(first_id, max_id) .. suffix, headers)
end

function done(summary, latency, requests)
  local e = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format("wrk_requests=%d\n", summary.requests))
  io.write(string.format("wrk_rate=%.1f\n", summary.requests / seconds))
  io.write(string.format("wrk_p50_ms=%.3f\n", latency:percentile(50) / 1e3))
  io.write(string.format("wrk_p99_ms=%.3f\n", latency:percentile(99) / 1e3))
  io.write(string.format("wrk_max_ms=%.3f\n", latency.max / 1e3))
  io.write(string.format("wrk_errors=%d\n", e.connect + e.read + e.write + e.status + e.timeout))
  io.write(string.format("wrk_error_kinds=connect:%d,read:%d,write:%d,status:%d,timeout:%d\n",
                         e.connect, e.read, e.write, e.status, e.timeout))
end
