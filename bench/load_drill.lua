-- The load drill's request mix: mostly reads of single records and short listings, some writes (none with the
-- script argument "reads").
local bodies = {
  contract = '{"Id_konsumen":1,"No_kontrak":"K-%d","Otr":12000000,"Admin_fee":500000,"Jml_cicilan":12,"Jml_bunga":2,"Nama_aset":"Motor"}',
  detail = '{"Id_Transaksi":1,"Bulan":%d,"Cicilan":1000000}',
}
local counter = 0
local reads_only = false
init = function(args)
  reads_only = args[1] == "reads"
end

request = function()
  counter = counter + 1
  local pick = math.random(reads_only and 88 or 100)
  local id = math.random(1000)
  if pick <= 40 then
    return wrk.format("GET", "/konsumen/" .. id)
  elseif pick <= 65 then
    return wrk.format("GET", "/transaksi/" .. id)
  elseif pick <= 80 then
    return wrk.format("GET", "/transaksi/konsumen/" .. id)
  elseif pick <= 88 then
    return wrk.format("GET", "/transaksidetails/" .. id)
  elseif pick <= 94 then
    return wrk.format("POST", "/transaksi/", {["Content-Type"] = "application/json"},
                      string.format(bodies.contract, counter))
  else
    return wrk.format("PUT", "/transaksidetails/" .. id, {["Content-Type"] = "application/json"},
                      string.format(bodies.detail, counter % 12 + 1))
  end
end

local failures = 0
response = function(status, headers, body)
  if status >= 400 then failures = failures + 1 end
end

done = function(summary, latency, requests)
  io.write(string.format("requests %d, socket errors %d (connect %d, read %d, write %d, timeout %d), non-2xx %d\n",
    summary.requests, summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
    summary.errors.connect, summary.errors.read, summary.errors.write, summary.errors.timeout, summary.errors.status))
  io.write(string.format("p50 %.1f ms, p99 %.1f ms\n", latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
