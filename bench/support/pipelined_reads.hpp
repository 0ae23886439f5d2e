// The records' pipelined reads as the service's handlers make them (pg::Records), for the benchmarks: each read
// runs to its end on an io_context that the calling thread runs, and the connections stay open from one read to
// the next, as on an I/O thread of the service.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pg/records.hpp"
#include "platform/asio/asio.hpp"

namespace selatan::bench {

class PipelinedReads {
 public:
  PipelinedReads(const std::string& conninfo, const date::time_zone* zone);

  // Every record of the table, kept, as the export reads them. Throws with the read's failure text.
  template <record::Persistent R>
  std::vector<R> all() {
    std::vector<R> rows;
    run([&]() -> boost::asio::awaitable<void> {
      Result<std::vector<R>> read = co_await records_.all<R>();
      if (!read) throw std::runtime_error(read.error());
      rows = std::move(read).value();
    });
    return rows;
  }

  // The records of a free query, kept. Throws with the read's failure text.
  template <record::Described R>
  std::vector<R> raw(std::string_view sql) {
    std::vector<R> rows;
    run([&]() -> boost::asio::awaitable<void> {
      const std::vector<orm::Value> none;
      auto keep = [&](const R& r) { rows.push_back(r); };
      Result<void> read = co_await records_.each_raw<R>(sql, none, keep);
      if (!read) throw std::runtime_error(read.error());
    });
    return rows;
  }

 private:
  // Runs the read on this thread until it ends; what it throws comes back here.
  void run(const std::function<boost::asio::awaitable<void>()>& read);

  pg::ThreadConnections connections_;
  pg::Records records_;
  boost::asio::io_context io_;  // ended first, with the connection set it runs
};

}  // namespace selatan::bench
