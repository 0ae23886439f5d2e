// A database's pipelined connections across the I/O threads: each I/O thread (an io_context that one thread
// runs) gets a ConnectionSet of its own on its first query, made on that thread and ended with its io_context.
// Nothing is shared between threads but the settings; nothing here locks once a thread has its set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/pg/connection_set.hpp"
#include "platform/pg/connection_options.hpp"

namespace selatan::pg {

class ThreadConnections {
 public:
  // per_thread: the connections each I/O thread opens at most (at least one).
  ThreadConnections(ConnectionOptions settings, std::size_t per_thread);
  ThreadConnections(const ThreadConnections&) = delete;
  ThreadConnections& operator=(const ThreadConnections&) = delete;

  // The set of the io_context behind the executor, made on first use. Called only on the thread that runs it.
  ConnectionSet& here(const boost::asio::any_io_executor& executor);

  // Makes the set of the executor's io_context and starts opening its first connection. Called on the thread
  // that runs it, before it serves, so that the first request finds a connection ready.
  void open_here(const boost::asio::any_io_executor& executor) { here(executor).open_first(); }

  const ConnectionOptions& settings() const { return settings_; }
  // The connections and queries in use over every thread's set; read from any thread.
  const UsageGauges& usage() const { return *usage_; }

 private:
  ConnectionOptions settings_;
  std::size_t per_thread_;
  uint64_t serial_;  // tells this database's sets from those of another one, even at the same address
  std::shared_ptr<UsageGauges> usage_ = std::make_shared<UsageGauges>();
};

}  // namespace selatan::pg
