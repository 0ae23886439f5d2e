// The connection pool of a database: hands out connections, makes new ones up to a bound on demand, drops broken
// ones, and idle ones the server ended. Connections are made lazily; no statement is sent twice.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/orm/connection.hpp"

namespace selatan::orm {

class Pool {
 public:
  Pool(std::string conninfo, std::size_t max_open, int connect_timeout_s = 10);

  // A connection on loan; it goes back to the pool when the lease ends, unless it broke.
  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<Connection> c) : pool_(&pool), conn_(std::move(c)) {}
    Lease(Lease&&) = default;
    ~Lease();
    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  // Waits for a free place when max_open connections are on loan; throws Error when connecting fails.
  Lease acquire();
  // Closes the idle connections.
  void close();
  // Sends the notices of every connection, open or made later, to notices. Set it before the connections are
  // leased from other threads.
  void set_notices(Notices notices);
  const std::string& conninfo() const { return conninfo_; }
  std::size_t max_open() const { return max_open_; }

 private:
  void give_back(std::unique_ptr<Connection> c);

  std::string conninfo_;
  std::size_t max_open_;
  int connect_timeout_s_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
  Notices notices_;
};

}  // namespace selatan::orm
