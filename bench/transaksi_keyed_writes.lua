-- The keyed contract writes: POST /transaksi/ as transaksi_writes.lua sends it, each request with an
-- Idempotency-Key of its own (this run's start, the thread and the request's number), so that each one writes.
local counter = 0
local body = '{"Id_konsumen":1,"No_kontrak":"K-%d-%d","Otr":12000000,"Admin_fee":500000,"Jml_cicilan":12,' ..
             '"Jml_bunga":2,"Nama_aset":"Motor"}'
local threads = 0
local run = os.time()
setup = function(thread)  -- each thread numbers its keys apart from the others
  threads = threads + 1
  thread:set("thread_id", threads)
  thread:set("run", run)
end

request = function()
  counter = counter + 1
  return wrk.format("POST", "/transaksi/", {["Content-Type"] = "application/json",
                                            ["Idempotency-Key"] = string.format("bench-%d-%d-%d", run, thread_id,
                                                                                counter)},
                    string.format(body, thread_id, counter))
end
