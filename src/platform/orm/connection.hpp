// A thin RAII layer over libpq: one connection, statements with text parameters, binary or text results.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "platform/orm/error.hpp"
#include "platform/result/result.hpp"

struct pg_conn;
struct pg_result;

namespace selatan::orm {

// A statement's result; freed when it goes out of scope.
class PgResult {
 public:
  explicit PgResult(pg_result* r) : r_(r, &release) {}
  pg_result* get() const { return r_.get(); }
  int rows() const;
  int columns() const;
  std::string_view name(int column) const;
  unsigned type(int column) const;
  bool is_null(int row, int column) const;
  std::string_view value(int row, int column) const;

 private:
  static void release(pg_result* r);
  std::unique_ptr<pg_result, void (*)(pg_result*)> r_;
};

// A parameter in text form (nullopt is SQL NULL) with its type, or 0 to let the server infer it.
struct Param {
  std::optional<std::string> text;
  unsigned type = 0;
};
using Params = std::vector<Param>;

// Where a connection's notices go (the server's notices and warnings, libpq's own messages), one message at a
// time; libpq writes them on stderr when there is none.
using Notices = std::function<void(std::string_view message)>;

class Connection {
 public:
  // Connects with a key=value connection text; connecting is bounded by `connect_timeout_s`.
  // Throws Error with the client's text on failure.
  Connection(const std::string& conninfo, int connect_timeout_s, Notices notices = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the notices from now on to notices (stderr when empty).
  void set_notices(Notices notices);

  // Runs one statement; throws Error with the server's or client's text.
  PgResult exec(std::string_view sql, const Params& params = {}, bool binary = false);
  // The same with its failure as a value, for the callers outside this layer.
  Result<PgResult> run(std::string_view sql, const Params& params = {});
  // Runs one statement with binary results delivered a row at a time, so that no row is held longer than its
  // callback; `on_row` gets a one-row result. The statement is prepared once per connection and reused.
  // Throws Error like exec.
  template <class F>
  void each_row(std::string_view sql, const Params& params, F&& on_row) {
    const std::string& name = send(sql, params);
    try {
      while (auto r = next()) on_row(*r);
    } catch (const Error&) {
      drain();
      forget(name);  // a statement that failed is prepared afresh next time
      throw;
    } catch (...) {
      drain();  // on_row gave up: the rest of the rows are read and dropped so the connection stays usable
      throw;
    }
  }
  bool ok() const;
  // Whether an idle connection can still carry a statement: false once the server has ended it (a restart, a
  // terminated backend), which is seen without sending anything.
  bool still_open();

 private:
  // Sends the prepared statement (preparing it on first use); returns its name.
  const std::string& send(std::string_view sql, const Params& params);
  void forget(const std::string& name);
  // Reads and drops what is left of the statement's results.
  void drain();
  // The next one-row result, or nothing when the statement is done; throws the statement's error.
  std::optional<PgResult> next();
  pg_conn* conn_;
  Notices notices_;
  std::unordered_map<std::string, std::string> prepared_;  // statement text and parameter types -> name
  unsigned statements_ = 0;                                 // names are never reused
};

// The client's error text as one line: trailing blanks dropped, inner line breaks folded into blanks.
std::string one_line(std::string_view text);

}  // namespace selatan::orm
