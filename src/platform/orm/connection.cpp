// libpq connections and statements.
#include "platform/orm/connection.hpp"

#include <libpq-fe.h>
#include <poll.h>

namespace selatan::orm {

// Wraps libpq so that connections and results are freed by their owners and failures surface as
// Error. A statement runs in one of two ways: exec sends it unprepared and returns the whole
// result, while send prepares it once, starts it in single-row mode and leaves next to fetch a row
// at a time. libpq takes no new command until the current results are read to their end, so drain
// reads off what a failed or abandoned statement leaves.
std::string one_line(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      blank = true;
      continue;
    }
    // The blank is written only when another character follows, so a run of breaks counts once:
    // "a\r\n\tb" becomes "a b", and leading breaks leave nothing.
    if (blank && !out.empty() && out.back() != ' ') out += ' ';
    blank = false;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void PgResult::release(pg_result* r) { PQclear(r); }
int PgResult::rows() const { return PQntuples(r_.get()); }
int PgResult::columns() const { return PQnfields(r_.get()); }
std::string_view PgResult::name(int c) const { return PQfname(r_.get(), c); }
unsigned PgResult::type(int c) const { return PQftype(r_.get(), c); }
bool PgResult::is_null(int row, int c) const { return PQgetisnull(r_.get(), row, c); }
// The length comes from libpq because binary values may hold zero bytes. The view points into the
// result and ends with it; SQL NULL reads as empty, so is_null must tell the two apart.
std::string_view PgResult::value(int row, int c) const {
  return {PQgetvalue(r_.get(), row, c), static_cast<std::size_t>(PQgetlength(r_.get(), row, c))};
}

Connection::Connection(const std::string& conninfo, int connect_timeout_s, Notices notices) {
  // The connection text is expanded as given; the bound on connecting is added after it.
  std::string timeout = std::to_string(connect_timeout_s);
  // For a repeated keyword libpq takes the later value, so this timeout wins over one inside
  // conninfo.
  const char* keys[] = {"dbname", "connect_timeout", nullptr};
  const char* values[] = {conninfo.c_str(), timeout.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (!conn_) throw Error("out of memory");
  if (PQstatus(conn_) != CONNECTION_OK) {
    std::string text = one_line(PQerrorMessage(conn_));
    // The message belongs to the connection, so it is copied first; the destructor does not run
    // when the constructor throws, hence the explicit finish.
    PQfinish(conn_);
    throw Error(text);
  }
  set_notices(std::move(notices));
}

void Connection::set_notices(Notices notices) {
  notices_ = std::move(notices);
  if (!notices_) return;
  // libpq keeps the address of notices_, not a copy, so the member must stay where it is; the
  // deleted copy operations see to that.
  PQsetNoticeProcessor(
      conn_, [](void* to, const char* message) { (*static_cast<const Notices*>(to))(message); }, &notices_);
}

Connection::~Connection() { PQfinish(conn_); }

bool Connection::ok() const { return PQstatus(conn_) == CONNECTION_OK; }

bool Connection::still_open() {
  if (!ok()) return false;
  // An idle connection has nothing to read unless the server sent something on its own: its last words before it
  // ends the connection (an error of severity FATAL, on a restart or a terminated backend), or rarely a notice.
  pollfd fd{PQsocket(conn_), POLLIN, 0};
  // A zero timeout makes poll return at once, so a quiet connection is answered without a read.
  if (::poll(&fd, 1, 0) == 0) return true;
  bool ended = false;
  auto on_message = [](void* ended, const pg_result* message) {
    const char* severity = PQresultErrorField(message, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity && std::string_view(severity) != "NOTICE" && std::string_view(severity) != "WARNING" &&
        std::string_view(severity) != "INFO" && std::string_view(severity) != "LOG" &&
        std::string_view(severity).substr(0, 5) != "DEBUG")
      *static_cast<bool*>(ended) = true;
  };
  // The receiver writes to a local variable, so the former one must be back before this method
  // returns. Until then arriving messages do not reach notices_.
  PQnoticeReceiver before = PQsetNoticeReceiver(conn_, on_message, &ended);
  bool read = PQconsumeInput(conn_) == 1;
  if (read) (void)PQisBusy(conn_);  // parses what arrived
  PQsetNoticeReceiver(conn_, before, nullptr);
  return read && !ended && ok();
}

namespace {

// The error of a failed statement: severity, primary message and SQLSTATE when the server sent them.
[[noreturn]] void fail(pg_conn* conn, pg_result* r) {
  if (r) {
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    // Failures on the client's side, such as a lost connection, carry no primary message and fall
    // through to the connection's own text.
    if (primary)
      throw Error(std::string(severity ? severity : "ERROR") + ": " + primary +
                  (code ? " (SQLSTATE " + std::string(code) + ")" : ""));
  }
  throw Error(one_line(PQerrorMessage(conn)));
}

// Holds pointers into the Params strings, so the Params must outlive it. A null pointer stands for
// SQL NULL.
struct ParamArrays {
  std::vector<const char*> values;
  std::vector<unsigned> types;
  explicit ParamArrays(const Params& params) {
    for (const auto& p : params) {
      values.push_back(p.text ? p.text->c_str() : nullptr);
      types.push_back(p.type);
    }
  }
};

}  // namespace

const std::string& Connection::send(std::string_view sql, const Params& params) {
  ParamArrays p(params);
  std::string key(sql);
  // Parameter types are fixed when a statement is prepared, so the same text with other types
  // needs its own entry: types 20 and 0 append "\x1f20\x1f0".
  for (unsigned t : p.types) key += "\x1f" + std::to_string(t);
  auto it = prepared_.find(key);
  if (it == prepared_.end()) {
    std::string name = "selatan_" + std::to_string(++statements_);
    std::string text(sql);
    PgResult r(PQprepare(conn_, name.c_str(), text.c_str(), static_cast<int>(params.size()), p.types.data()));
    if (!r.get() || PQresultStatus(r.get()) != PGRES_COMMAND_OK) fail(conn_, r.get());
    it = prepared_.emplace(std::move(key), std::move(name)).first;
  }
  if (!PQsendQueryPrepared(conn_, it->second.c_str(), static_cast<int>(params.size()), p.values.data(), nullptr,
                           nullptr, 1) ||
      !PQsetSingleRowMode(conn_))
    fail(conn_, nullptr);
  // The reference stays valid when the map grows, since unordered_map does not move its elements;
  // it ends when forget erases the entry.
  return it->second;
}

// Searches by name because the map is keyed by text and types. The entry goes even if DEALLOCATE
// fails, which is harmless as the next prepare takes a new number.
void Connection::forget(const std::string& name) {
  for (auto it = prepared_.begin(); it != prepared_.end(); ++it) {
    if (it->second != name) continue;
    std::string sql = "DEALLOCATE " + name;
    PQclear(PQexec(conn_, sql.c_str()));
    prepared_.erase(it);
    return;
  }
}

void Connection::drain() {
  while (pg_result* rest = PQgetResult(conn_)) PQclear(rest);
}

std::optional<PgResult> Connection::next() {
  while (pg_result* raw = PQgetResult(conn_)) {
    PgResult r(raw);
    switch (PQresultStatus(raw)) {
      case PGRES_SINGLE_TUPLE: return r;
      case PGRES_TUPLES_OK: case PGRES_COMMAND_OK: continue;  // the end of the rows
      default: {
        // Drain what is left of the statement so the connection stays usable, then report.
        drain();
        // r still owns raw after the drain, so the error fields can be read here.
        fail(conn_, raw);
      }
    }
  }
  return std::nullopt;
}

Result<PgResult> Connection::run(std::string_view sql, const Params& params) {
  try {
    return exec(sql, params);
  } catch (const Error& e) {
    // Qualified because the two-argument fail above hides the one that makes a failed Result.
    return selatan::fail(e.what());
  }
}

PgResult Connection::exec(std::string_view sql, const Params& params, bool binary) {
  std::string text(sql);
  ParamArrays p(params);
  PgResult r(PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), p.types.data(), p.values.data(),
                        nullptr, nullptr, binary ? 1 : 0));
  auto status = r.get() ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return r;
  fail(conn_, r.get());
}

}  // namespace selatan::orm
