-- The contract writes benchmark's requests: POST /transaksi/, each body with a contract number of its own.
local counter = 0
local body = '{"Id_konsumen":1,"No_kontrak":"K-%d-%d","Otr":12000000,"Admin_fee":500000,"Jml_cicilan":12,' ..
             '"Jml_bunga":2,"Nama_aset":"Motor"}'
local threads = 0
setup = function(thread)  -- each thread numbers its contracts apart from the others
  threads = threads + 1
  thread:set("thread_id", threads)
end

request = function()
  counter = counter + 1
  return wrk.format("POST", "/transaksi/", {["Content-Type"] = "application/json"},
                    string.format(body, thread_id, counter))
end
