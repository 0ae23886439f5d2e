// Opening a pipelined connection: PQconnectStart and PQconnectPoll, each step waiting on the socket's readiness,
// then the server's identity read, all of it within the connect deadline (at the fallback's servers when the first
// ones let none through in time); then non-blocking pipeline mode and the reading of the socket.
#include "platform/pg/async_connection.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/pg/texts.hpp"

namespace selatan::pg {
namespace {

using boost::asio::posix::stream_descriptor;

// Drives libpq's non-blocking connect from a coroutine and hands the open connection to a reading
// loop. connect() moves state_ from fresh through connecting to ready, while open() alternates
// between waiting on the socket and PQconnectPoll. The wait uses socket_, a duplicate of libpq's
// descriptor that watch_socket() renews. A timer and a close from elsewhere can both interrupt
// that wait, so state_ is checked again after it.
bool same_socket(int a, int b) {
  struct stat sa {}, sb {};
  // Descriptor numbers can't tell: a duplicate has another number (say 7 and 9) for one socket,
  // and a closed number can be reused. Device and inode identify the socket itself.
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

boost::asio::awaitable<Result<void>> AsyncConnection::connect() {
  if (state_ != State::fresh) co_return co_await wait_usable();
  state_ = State::connecting;
  co_return co_await opening();
}

// A query's caller does not open the connection itself: it waits for the opening no longer than its own end.
void AsyncConnection::start_connecting() {
  state_ = State::connecting;
  boost::asio::co_spawn(
      executor_, [self = shared_from_this()]() -> boost::asio::awaitable<void> { (void)co_await self->opening(); },
      boost::asio::detached);
}

boost::asio::awaitable<Result<void>> AsyncConnection::opening() {
  auto self = shared_from_this();
  Result<void> opened = co_await open();
  if (state_ != State::connecting) co_return fail(broken_text_);  // closed meanwhile
  if (!opened) {
    connect_failed_ = true;
    break_connection(opened.error());
    co_return opened;
  }
  state_ = State::ready;
  backend_pid_ = PQbackendPID(conn_);
  usable_.wake();
  boost::asio::co_spawn(executor_, read_loop(self), boost::asio::detached);
  co_return opened;
}

// The servers of conninfo first; when they let no connection through in time, the fallback's in what is left.
boost::asio::awaitable<Result<void>> AsyncConnection::open() {
  if (settings_.fallback_conninfo.empty()) co_return co_await open_at(settings_.conninfo, settings_.connect_deadline);
  const auto started = std::chrono::steady_clock::now();
  Result<void> first =
      co_await open_at(settings_.conninfo, std::min(settings_.first_deadline, settings_.connect_deadline));
  if (first || state_ != State::connecting) co_return first;
  const auto left = settings_.connect_deadline - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - started);
  if (left <= std::chrono::milliseconds(0)) co_return first;
  close_socket();
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  co_return co_await open_at(settings_.fallback_conninfo, left);
}

boost::asio::awaitable<Result<void>> AsyncConnection::open_at(const std::string& conninfo,
                                                              std::chrono::milliseconds limit_after) {
  const char* keys[] = {"dbname", nullptr};
  const char* values[] = {conninfo.c_str(), nullptr};
  conn_ = PQconnectStartParams(keys, values, 1);
  if (!conn_) co_return fail("out of memory");
  ended_by_server_.reset();
  PQsetNoticeReceiver(
      conn_, [](void* self, const pg_result* notice) { static_cast<AsyncConnection*>(self)->heard_notice(notice); },
      this);
  auto overdue = std::make_shared<bool>(false);
  boost::asio::steady_timer limit(executor_, limit_after);
  std::weak_ptr<AsyncConnection> weak = weak_from_this();
  limit.async_wait([weak, overdue](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->state_ != State::connecting) return;
    *overdue = true;
    boost::system::error_code ignored;
    if (self->socket_.is_open()) self->socket_.cancel(ignored);
  });
  // Just after PQconnectStart, libpq waits to write.
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  while (polled != PGRES_POLLING_OK) {
    if (polled == PGRES_POLLING_FAILED || PQstatus(conn_) == CONNECTION_BAD) co_return fail(client_text(conn_));
    if (auto watched = watch_socket(); !watched) co_return watched;
    Result<void> ready = co_await wait_opening(
        polled == PGRES_POLLING_READING ? stream_descriptor::wait_read : stream_descriptor::wait_write, *overdue);
    if (!ready) co_return ready;
    polled = PQconnectPoll(conn_);
  }
  if (auto watched = watch_socket(); !watched) co_return watched;
  if (PQsetnonblocking(conn_, 1) != 0) co_return fail(client_text(conn_));
  Result<void> known = co_await read_identity(*overdue);
  if (!known) co_return known;
  limit.cancel();
  if (PQenterPipelineMode(conn_) != 1) co_return fail(client_text(conn_));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> AsyncConnection::wait_opening(stream_descriptor::wait_type what,
                                                                   const bool& overdue) {
  boost::system::error_code ec;
  co_await socket_.async_wait(what, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (state_ != State::connecting) co_return fail(std::string(closed_text));
  if (overdue) co_return fail(connect_deadline_text(settings_.connect_deadline));
  if (ec) co_return fail("waiting for the server failed: " + ec.message());
  co_return Result<void>{};
}

// The server's identity, before pipeline mode: one statement, one round trip. A server that refuses it (to a role
// whose rights to its functions were taken away, say) leaves the identity unknown, and the fate of a write on this
// connection is then never asked of any server: its outcome is unknown whenever its connection ends first.
boost::asio::awaitable<Result<void>> AsyncConnection::read_identity(const bool& overdue) {
  if (!PQsendQuery(conn_, std::string(server_identity_sql).c_str())) co_return fail(client_text(conn_));
  for (int left = PQflush(conn_); left != 0; left = PQflush(conn_)) {
    if (left < 0) co_return fail(client_text(conn_));
    Result<void> writable = co_await wait_opening(stream_descriptor::wait_write, overdue);
    if (!writable) co_return writable;
  }
  std::optional<ServerIdentity> told;
  for (;;) {
    while (!PQisBusy(conn_)) {
      pg_result* raw = PQgetResult(conn_);
      if (!raw) {
        server_ = std::move(told);
        co_return Result<void>{};
      }
      orm::PgResult result(raw);
      if (PQresultStatus(raw) == PGRES_TUPLES_OK && PQntuples(raw) == 1 && PQnfields(raw) == 2 &&
          !PQgetisnull(raw, 0, 0) && !PQgetisnull(raw, 0, 1))
        told = ServerIdentity{PQgetvalue(raw, 0, 0), PQgetvalue(raw, 0, 1)};
    }
    Result<void> readable = co_await wait_opening(stream_descriptor::wait_read, overdue);
    if (!readable) co_return readable;
    if (!PQconsumeInput(conn_)) co_return fail(client_text(conn_));
  }
}

// libpq may open another socket while it connects (another address, or again without encryption): the socket
// waited on follows it.
Result<void> AsyncConnection::watch_socket() {
  const int theirs = PQsocket(conn_);
  if (theirs < 0) return fail(client_text(conn_));
  if (socket_.is_open() && same_socket(theirs, socket_.native_handle())) return {};
  close_socket();
  // Asio closes the descriptor it is assigned, so it gets its own; libpq's stays open.
  const int ours = fcntl(theirs, F_DUPFD_CLOEXEC, 0);
  if (ours < 0) return fail(std::string("could not watch the connection's socket: ") + std::strerror(errno));
  boost::system::error_code ec;
  socket_.assign(ours, ec);
  // After a failed assign socket_ doesn't own the duplicate, so it is closed by hand.
  if (ec) {
    ::close(ours);
    return fail("could not watch the connection's socket: " + ec.message());
  }
  return {};
}

void AsyncConnection::close_socket() {
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
}

}  // namespace selatan::pg
