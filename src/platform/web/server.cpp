// The HTTP/1.1 server over Boost.Beast: the listener, one session per connection, and its handler run as a
// coroutine on the connection's I/O thread. How a request is parsed and handed over lives in request_parsing.hpp.
#include "platform/web/server.hpp"

#include "platform/asio/asio.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <chrono>
#include <future>
#include <memory>
#include <cerrno>
#include <atomic>
#include <latch>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/web/address.hpp"
#include "platform/web/open_connections.hpp"
#include "platform/web/plain_error.hpp"
#include "platform/web/reply_budget.hpp"
#include "platform/web/reply_head.hpp"
#include "platform/web/request_id.hpp"
#include "platform/web/request_parsing.hpp"

namespace selatan::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using beast::error_code;
using std::chrono::steady_clock;

constexpr std::chrono::milliseconds linger_limit{1000};
constexpr std::size_t drain_limit = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds accept_retry{50};
constexpr std::chrono::milliseconds accept_retry_after_shedding{5};
constexpr std::chrono::milliseconds admission_retry{5};  // a new connection held at the bound asks again
constexpr std::size_t first_read = 4096;  // a kept-alive connection's wait for its next request
constexpr std::chrono::milliseconds progress_tick{250};  // how often a reply that waits on its client is looked at
constexpr int client_went_status = 499;
constexpr int stopped_status = 503;  // a request whose reply was not made when the server stopped
constexpr std::chrono::milliseconds closing_pass{50};  // how often idle connections are looked for while closing

// What every connection shares.
struct Core {
  const App& app;
  ServerOptions options;
  std::unique_ptr<OpenConnections> connections;
  std::unique_ptr<ReplyBudget> budget;
  std::atomic<std::size_t> handlers{0};  // running now, on every I/O thread
  // The server closes: no new connection is accepted, every reply closes its connection, idle ones are closed.
  std::atomic<bool> closing{false};
  // Every open connection, for a server that closes; each one takes itself out as it ends.
  std::mutex sessions_mutex;
  std::list<std::weak_ptr<class Session>> sessions;
};

// One client connection. It counts among the open connections from its admission to its end, and waits in their
// lists whenever it waits on its client. A connection admitted into the reserve (past the bound) is served one
// request, and only when that request is for a vital route; any other gets 503.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Core& core, bool reserved)
      : stream_(std::move(socket)),
        core_(core),
        buffer_(parsing::read_buffer_limit(core.options.header_limit)),
        progress_(stream_.get_executor()) {
    place_.reserved = reserved;
    error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    client_ = ec ? "-" : peer.address().to_string();
    place_.shed = [this](bool silent) {
      net::post(stream_.get_executor(), [self = shared_from_this(), silent] { self->shed(silent); });
    };
    bound_send_buffer();
  }
  ~Session() {
    if (listed_) {
      std::lock_guard lock(core_.sessions_mutex);
      core_.sessions.erase(*listed_);
    }
    if (streamed_) streamed_->abandon();
    if (hold_) core_.budget->release(*hold_);
    core_.connections->leave(place_);
  }

  // Runs step(*session) on the connection's own thread, which then holds the last reference to it when it ends.
  template <class Step>
  static void post(std::shared_ptr<Session> session, Step step) {
    const auto executor = session->stream_.get_executor();
    net::post(executor, [session = std::move(session), step] { step(*session); });
  }

  // On the listener's side, right after admission, so that connections wait in the order they came. Until its
  // first bytes come the connection is among those that never sent a byte, the first to make room at the bound.
  void start() {
    {
      std::lock_guard lock(core_.sessions_mutex);
      listed_ = core_.sessions.insert(core_.sessions.end(), weak_from_this());
    }
    awaiting_first_ = true;
    core_.connections->silent(shared_from_this(), place_);
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->await_first_request(); });
  }

  // The server closes: a connection that waits for a request, none of whose bytes have come, is closed. A new one
  // has OpenConnections::grace to send its first bytes (they may be on their way); one whose bytes have come is
  // served, and its reply closes it.
  void close_if_idle() {
    if (!stream_.socket().is_open() || serving_ || buffer_.size() > 0 || bytes_waiting()) return;
    if (awaiting_first_ && steady_clock::now() - opened_ < OpenConnections::grace) return;
    if (awaiting_first_ || awaiting_next_) close();
  }

  // The server stops: a request still being answered is cut, counted and logged as cut (503 when its reply was
  // not made yet), and the connection closed.
  void cut_at_stop() {
    if (!in_request_ || ended_at_stop_) return close();
    ended_at_stop_ = true;
    if (core_.options.on_served) {
      if (served_.status == 0) served_.status = stopped_status;
      report_served(taken(), true);
    }
    close();
  }

 private:
  void waiting() {
    serving_ = false;
    core_.connections->waiting(shared_from_this(), place_);
  }
  void working() {
    serving_ = true;
    core_.connections->working(place_);
  }

  // A new connection's request line and headers have header_timeout from its start, its first bytes included.
  void await_first_request() {
    stream_.expires_after(std::min(core_.options.header_timeout, core_.options.idle_timeout));
    // As much as the parser would read first: the rest of the section is read by the parser, as it would be.
    const std::size_t first = beast::read_size(buffer_, first_read);
    stream_.async_read_some(buffer_.prepare(first), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->awaiting_first_ = false;
      const bool asked_to_make_room = std::exchange(self->shed_asked_, false);
      if (ec) return self->close();  // shed before anything came, the peer's close, the deadline
      self->buffer_.commit(n);
      self->waiting();
      if (asked_to_make_room) self->core_.connections->shed_silent(self->place_);  // it came just in time
      self->read_header(false);
    });
  }

  // Asked to make room. A connection whose request has come meanwhile is not closed: one being served now, or one
  // taken as having sent nothing whose first bytes have come since, which joins the waiting connections; another
  // connection that has never sent a byte makes room in its place, if there is one. Whether a new connection's
  // bytes came is told by its first read, ended here: the system may have handed them over already, their
  // completion still to run on this thread (which is behind in a burst of connections).
  void shed(bool silent) {
    if (!stream_.socket().is_open()) return;  // closing already
    if (awaiting_first_) {
      shed_asked_ = true;
      error_code ignored;
      stream_.socket().cancel(ignored);
      return;
    }
    if (!serving_ && !silent) return close();
    core_.connections->shed_silent(place_);
  }

  // Whether bytes from the client wait unread in the system.
  bool bytes_waiting() {
    char byte;
    return ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  // A vital route's request is served whatever the bounds; the others are not served on a reserved connection.
  static bool vital(const Context& ctx) { return ctx.route && ctx.route->kind == RouteClass::vital; }
  bool refused_by_reserve(const Context& ctx) const { return place_.reserved && !vital(ctx); }

  // A kept-alive connection waits up to idle_timeout for the first byte of its next request, then the request
  // line and headers have header_timeout.
  void await_request() {
    waiting();
    if (buffer_.size() > 0) return read_header();  // the next request came with the last one
    stream_.expires_after(core_.options.idle_timeout);
    awaiting_next_ = true;
    stream_.async_read_some(buffer_.prepare(first_read), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->awaiting_next_ = false;
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->read_header();
    });
  }

  // new_deadline: the header section's time starts now (else it runs on from the connection's start).
  void read_header(bool new_deadline = true) {
    parsing::start_request(parser_, core_.options.header_limit, core_.options.body_limit);
    if (new_deadline) stream_.expires_after(std::min(core_.options.header_timeout, core_.options.idle_timeout));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t header_bytes) {
                              self->on_header(ec, header_bytes);
                            });
  }

  void on_header(error_code ec, std::size_t header_bytes) {
    if (ec) return read_failed(ec);
    if (!stream_.socket().is_open()) return;  // shed while its head was parsed from what had been read
    const auto next = parsing::after_header(*parser_, header_bytes, core_.options.header_limit);
    if (int status = parsing::refusal_status(next)) return refuse(status);
    header_fields_ = parsing::header_section(*parser_);
    if (next == parsing::AfterHeader::complete) return dispatch();
    if (next == parsing::AfterHeader::continue_then_body) {
      if (refused_before_body()) return;
      working();
      stream_.expires_after(core_.options.idle_timeout);
      net::async_write(stream_, net::buffer(continue_head), [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  // A client that waits for "100 Continue" is asked for its body only once the filters and the router let its
  // header section through: a refusal (no token, an origin not allowed, no such route) is the reply, and the
  // connection closes after it, the body never read.
  bool refused_before_body() {
    Context ctx;
    parsing::header_request(*parser_, header_fields_, ctx.request);
    begin_request(ctx);
    try {
      if (core_.app.begin(ctx) && !refused_by_reserve(ctx)) return false;
    } catch (...) {
      return false;  // the whole request's turn answers
    }
    if (refused_by_reserve(ctx)) {
      ctx.response = Response();
      plain_error(ctx.response, 503, "Service Unavailable");
    }
    framing_ = ReplyFraming{parser_->get().version(), false, false};
    if (core_.options.on_served) {
      served_ = Served{steady_clock::now(), ctx.request.method, ctx.request.path};
      if (ctx.route) served_.route = ctx.route->pattern;
      served_.actor = ctx.actor;
    }
    parser_.reset();
    write(ctx.response);
    return true;
  }

  void read_body() {
    waiting();
    stream_.expires_after(core_.options.idle_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->read_failed(ec);
      if (!self->stream_.socket().is_open()) return;  // shed while its body was parsed from what had been read
      if (self->parser_->folded()) return self->refuse(400);  // in a trailer
      self->dispatch();
    });
  }

  void read_failed(error_code ec) {
    if (int status = parsing::refusal_status(ec)) return refuse(status);
    close();  // the peer closed or cut the message, the idle timeout, a reset
  }

  void dispatch() {
    working();
    auto ctx = std::make_shared<Context>();
    const auto framing = parsing::take_request(*parser_, std::move(header_fields_), ctx->request);
    parser_.reset();
    framing_ = ReplyFraming{framing.version, framing.keep_alive && !place_.reserved, framing.head};
    in_request_ = true;
    begin_request(*ctx);
    if (core_.options.on_served) {
      served_ = Served{steady_clock::now(), ctx->request.method, ctx->request.path};
    }

    stream_.expires_never();
    bool run_handler = false;
    try {
      run_handler = core_.app.begin(*ctx);
    } catch (...) {
      ctx->response = Response();
      plain_error(ctx->response, 500, "Internal Server Error");
    }
    if (core_.options.on_served && ctx->route) served_.route = ctx->route->pattern;
    if (refused_by_reserve(*ctx)) {
      ctx->response = Response();
      plain_error(ctx->response, 503, "Service Unavailable");
      return send(*ctx);
    }
    if (!run_handler) return send(*ctx);

    if (core_.handlers.fetch_add(1) >= core_.options.handler_limit && !vital(*ctx)) {
      core_.handlers.fetch_sub(1);
      plain_error(ctx->response, 503, "Service Unavailable");
      return send(*ctx);
    }
    queued_ = true;
    admit_waited_ = false;
    core_.budget->admit(ctx->route, stream_.get_executor(),
                        [self = shared_from_this(), ctx](ReplyBudget::Hold hold) { self->admitted(ctx, hold); });
    if (queued_) watch_for_leaving();
  }

  // The budget let the handler start: at once, or after a wait in which its client may have gone. A client that
  // has gone gets nothing built for it; whether it has is asked (a system call) of those that waited and of those
  // whose reply is expected to be large, not of every small read.
  void admitted(const std::shared_ptr<Context>& ctx, ReplyBudget::Hold hold) {
    const bool waited = admit_waited_;
    queued_ = false;
    if (left_ || ((waited || hold.bytes > ReplyBudget::small_reply) && client_gone())) {
      core_.budget->release(hold);
      if (!left_) client_left();
      return;
    }
    if (waited) {
      error_code ignored;
      stream_.socket().cancel(ignored);  // the watch for the client's leaving
    }
    run_handler(ctx, hold);
  }

  // While its request waits for the budget, the client's leaving is noticed as it happens: its end of the
  // connection comes. Bytes of a next request end the watch (that request waits its turn).
  void watch_for_leaving() {
    admit_waited_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec || !self->queued_ || !self->client_gone()) return;
      self->client_left();
    });
  }

  // Whether the client has ended its side of the connection (or it broke): nothing more will come, and nobody
  // reads a reply.
  bool client_gone() {
    char byte;
    const ssize_t n = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  // The client of a request not yet built has gone: the request is dropped, counted and logged as cut.
  void client_left() {
    left_ = true;
    in_request_ = false;
    core_.handlers.fetch_sub(1);
    if (core_.options.on_served) {
      served_.status = client_went_status;
      report_served(0, true);
    }
    close();
  }

  void run_handler(const std::shared_ptr<Context>& ctx, ReplyBudget::Hold hold) {
    hold_ = hold;
    net::co_spawn(stream_.get_executor(), core_.app.run(*ctx),
                  [self = shared_from_this(), ctx](const std::exception_ptr&) {
                    self->core_.handlers.fetch_sub(1);
                    // A body still being made holds two windows at most: the piece being written and the next.
                    const auto& stream = ctx->response.stream();
                    self->core_.budget->built(*self->hold_,
                                              stream ? 2 * stream->window() : ctx->response.body().size());
                    self->send(*ctx);
                  });
  }

  void send(Context& ctx) {
    if (ended_at_stop_) return;  // cut already
    if (core_.options.on_served) served_.actor = ctx.actor;
    write(ctx.response);
  }

  // A request read: its id (the client's own when usable) and its client's address.
  void begin_request(Context& ctx) {
    ctx.request_id = request_id_for(ctx.request.headers.get("X-Request-Id"));
    ctx.client = client_;
    request_id_ = ctx.request_id;
  }

  // Answers a request that cannot be read and closes the connection.
  void refuse(int status) {
    framing_ = ReplyFraming{11, false, false};
    request_id_ = new_request_id();
    Response r;
    plain_error(r, status, status_text(status));
    write(r);
  }

  // What the system may hold of this connection's replies: its send buffer, fixed (the system's own sizing
  // would grow it to megabytes for a client that does not read).
  void bound_send_buffer() {
    if (core_.options.send_buffer == 0) return;
    error_code ignored;
    stream_.socket().set_option(net::socket_base::send_buffer_size(static_cast<int>(core_.options.send_buffer)),
                                ignored);
  }

  // The head and the body go out in gather writes; both stay here until the last byte has left.
  void write(Response& r) {
    working();
    r.headers().set("X-Request-Id", request_id_);
    if (core_.options.on_served) {
      served_.status = r.status_written() ? r.status() : 200;
      served_.cause = std::move(r.cause());
    }
    streamed_ = r.stream();
    if (streamed_ && framing_.version < 11) framing_.keep_alive = false;  // the close ends the body
    if (core_.closing) framing_.keep_alive = false;
    head_out_ = reply_head(r, framing_);
    body_out_.clear();
    const bool has_body = reply_has_body(r, framing_);
    if (has_body) body_out_ = std::move(r.body());
    if (streamed_ && !has_body) std::exchange(streamed_, nullptr)->abandon();
    chunked_ = streamed_ && framing_.version >= 11;
    if (chunked_ && !body_out_.empty()) frame_chunk();
    earlier_ = 0;
    sent_ = 0;
    // A large reply is watched from its first byte: one that finds the send queue still full of the last reply
    // waits on its client from the start.
    if (streamed_ || body_out_.size() > ReplyBudget::small_reply) watch_progress();
    write_rest();
  }

  // body_out_ as one chunk, its size line after the head.
  void frame_chunk() {
    char size[24];
    const auto end = std::to_chars(size, size + sizeof size, body_out_.size(), 16).ptr;
    head_out_.append(size, end).append("\r\n");
    body_out_.append("\r\n");
  }

  // The next piece of a body still being made, once its maker has one: its bytes, its end (the last chunk), or
  // the cut of a body that cannot be completed.
  void next_piece() {
    awaiting_maker_ = true;
    streamed_->when_ready([self = shared_from_this()] { self->send_piece(); });
  }

  void send_piece() {
    awaiting_maker_ = false;
    if (ended_at_stop_) return;
    BodyStream& stream = *streamed_;
    earlier_ += sent_;
    sent_ = 0;
    head_out_.clear();
    if (stream.failure()) {
      if (core_.options.on_served) served_.cause = stream.failure();
      body_out_.clear();
      return written(net::error::connection_aborted);
    }
    stream.take(body_out_);
    if (chunked_ && !body_out_.empty()) frame_chunk();
    if (stream.ended()) {
      if (chunked_) body_out_.append("0\r\n\r\n");
      streamed_.reset();  // the last piece
    }
    write_rest();
  }

  // What is left of the reply goes out as fast as the client takes it. The time limit counts from the last byte
  // the client took: a reply that does not go out in one write is watched every progress_tick, by what has left
  // the socket's send queue, since the system signals room in that queue only once much of it has drained. The
  // reply keeps its hold on the budget until its last byte has gone to the system; one whose client has taken
  // nothing for reply_stall is cut early when handlers wait for room it holds (ReplyBudget::cut_for_room), so
  // that nothing waits long behind a client that does not read.
  void write_rest() {
    if (head_out_.empty() && body_out_.empty() && streamed_) return next_piece();
    const std::size_t head = head_out_.size();
    const std::array<net::const_buffer, 2> rest{net::buffer(head_out_) + std::min(sent_, head),
                                                net::buffer(body_out_) + (sent_ > head ? sent_ - head : 0)};
    if (watching_progress_) stream_.expires_never();
    else stream_.expires_after(core_.options.idle_timeout);
    stream_.async_write_some(rest, [self = shared_from_this()](error_code ec, std::size_t n) {
      self->sent_ += n;
      if (self->cut_) ec = net::error::operation_aborted;  // a write that ended just as it was cut
      if (!ec && self->sent_ < self->head_out_.size() + self->body_out_.size()) {
        if (!self->watching_progress_) self->watch_progress();
        return self->write_rest();
      }
      if (!ec && self->streamed_) return self->next_piece();
      self->written(ec);
    });
  }

  // The bytes of the reply that the client has taken: those written less those still in the send queue.
  std::size_t taken() {
    int queued = 0;
    if (::ioctl(stream_.socket().native_handle(), TIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
    const std::size_t written = earlier_ + sent_;
    return written - std::min(written, static_cast<std::size_t>(queued));
  }

  void watch_progress() {
    watching_progress_ = true;
    taken_ = taken();
    last_taken_ = steady_clock::now();
    tick_progress();
  }

  void tick_progress() {
    progress_.expires_after(progress_tick);
    progress_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || !self->watching_progress_) return;
      const auto now = steady_clock::now();
      // A body whose maker is slow (the database) does not wait on its client.
      if (self->awaiting_maker_) self->last_taken_ = now;
      if (const std::size_t taken = self->taken(); taken != self->taken_) {
        self->taken_ = taken;
        self->last_taken_ = now;
      }
      const auto quiet = now - self->last_taken_;
      if (quiet >= self->core_.options.idle_timeout ||
          (quiet >= self->core_.options.reply_stall && self->hold_ && self->core_.budget->cut_for_room(*self->hold_))) {
        self->cut_ = true;
        error_code ignored;
        self->stream_.socket().cancel(ignored);  // the write ends, cut
        return;
      }
      self->tick_progress();
    });
  }

  void written(error_code ec) {
    if (std::exchange(watching_progress_, false)) progress_.cancel();
    if (core_.options.on_served && !ended_at_stop_) report_served(ec ? taken() : earlier_ + sent_, bool(ec));
    in_request_ = false;
    if (streamed_) std::exchange(streamed_, nullptr)->abandon();
    std::string().swap(body_out_);  // a large reply's memory goes before its hold, which others wait for
    if (hold_) core_.budget->release(*hold_);
    hold_.reset();
    if (ec || ended_at_stop_) return close();
    if (!framing_.keep_alive) return linger();
    // A server that closes answers a request that has come already (with Connection: close), and waits for none.
    if (core_.closing && buffer_.size() == 0 && !bytes_waiting()) return linger();
    await_request();
  }

  void report_served(std::size_t bytes, bool cut) {
    core_.options.on_served(ServedRequest{served_.method, served_.path, served_.route, served_.status, bytes,
                                          steady_clock::now() - served_.began, cut,
                                          served_.cause ? &*served_.cause : nullptr, request_id_, client_,
                                          served_.actor});
    served_ = Served{};
  }

  // Stops sending and drops what the client still sends, so that it reads the reply before the close.
  void linger() {
    waiting();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::min(core_.options.idle_timeout, linger_limit));
    drain_.resize(16 * 1024);
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(drain_), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > drain_limit) return self->close();
      self->drain();
    });
  }

  void close() {
    if (streamed_) std::exchange(streamed_, nullptr)->abandon();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Core& core_;
  beast::flat_buffer buffer_;
  std::optional<parsing::RequestParser> parser_;
  ReplyFraming framing_{11, false, false};  // of the request being answered
  // What the access record of the request being answered needs; a refused request keeps "-" and "-".
  struct Served {
    steady_clock::time_point began = steady_clock::now();
    std::string method = "-", path = "-";
    std::string_view route;
    int status = 0;
    std::optional<FailureCause> cause;
    std::string actor;
  } served_;
  std::string client_;      // the peer's address
  std::string request_id_;  // of the request being answered
  std::string head_out_, body_out_;         // the reply being written
  std::size_t sent_ = 0;                    // of the reply's piece being written, head and body
  std::size_t earlier_ = 0;                 // of the reply's earlier pieces
  std::shared_ptr<BodyStream> streamed_;    // the rest of a body still being made
  bool chunked_ = false;                    // ...which goes out in chunks (HTTP/1.1)
  bool awaiting_maker_ = false;             // ...whose next piece is not made yet
  net::steady_timer progress_;              // looks at a reply that waits on its client
  bool watching_progress_ = false;
  bool cut_ = false;                        // the reply is cut: its write ends
  std::size_t taken_ = 0;                   // of the reply, by the client, at the last look
  steady_clock::time_point last_taken_;     // when the client last took a byte of it
  bool queued_ = false;        // the request waits for the budget
  bool admit_waited_ = false;  // ...and did not start at once
  bool left_ = false;          // its client went while it waited
  bool awaiting_first_ = false;  // a new connection, its first bytes not read yet
  bool shed_asked_ = false;      // ...and asked to make room meanwhile
  bool serving_ = false;         // a request of it is being served (read whole, handled or answered)
  bool awaiting_next_ = false;   // a kept-alive connection, waiting for its next request's first bytes
  bool in_request_ = false;      // a request read whole, its reply not yet reported
  bool ended_at_stop_ = false;   // ...and cut as the server stopped
  const steady_clock::time_point opened_ = steady_clock::now();
  std::optional<std::list<std::weak_ptr<Session>>::iterator> listed_;  // among the core's sessions
  std::vector<char> drain_;
  std::size_t drained_ = 0;
  OpenConnections::Place place_;
  Headers header_fields_;  // of the request being read, taken with its header section
  std::optional<ReplyBudget::Hold> hold_;  // the reply's hold on the budget, until it has left
};

// Accepting fails this way when the process or the system has no descriptor or buffer left for a connection.
bool out_of_resources(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Connections go to the loops in turn; each loop is one I/O thread.
  Listener(std::vector<net::io_context*> loops, tcp::acceptor&& acceptor, Core& core)
      : loops_(std::move(loops)), acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()), core_(core) {}

  void accept() {
    if (closed_) return;
    net::io_context& loop = *loops_[next_++ % loops_.size()];
    acceptor_.async_accept(loop, [self = shared_from_this()](error_code ec, tcp::socket socket) {
      self->on_accept(ec, std::move(socket));
    });
  }

  // No connection is accepted from now on (one held for its admission is still served); on the listener's
  // executor.
  void close() {
    closed_ = true;
    error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  void on_accept(error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors: make room by closing the connection idle the longest and try again soon, once it
      // has closed. With nothing to close, or after a connection aborted early, try again a little later, so
      // that accepting never spins.
      const bool shed = out_of_resources(ec) && core_.connections->shed_longest_waiting();
      retry_.expires_after(shed ? accept_retry_after_shedding : accept_retry);
      retry_.async_wait([self = shared_from_this()](error_code e) {
        if (!e) self->accept();
      });
      return;
    }
    admit(std::move(socket));
  }

  // A new connection is served, refused, or held here (and no other accepted meanwhile: the rest wait in the
  // system's queue) while the connection that would make room for it is a new one still within its grace.
  void admit(tcp::socket socket) {
    const auto admission = core_.connections->admit();
    if (admission == OpenConnections::Admission::later) {
      held_.emplace(std::move(socket));
      retry_.expires_after(admission_retry);
      retry_.async_wait([self = shared_from_this()](error_code e) {
        if (e) return;
        tcp::socket held = std::move(*self->held_);
        self->held_.reset();
        self->admit(std::move(held));
      });
      return;
    }
    if (admission == OpenConnections::Admission::refused) {
      error_code ignored;
      socket.close(ignored);  // every open connection has a request being served, the reserve's too
      return accept();
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(std::move(socket), core_, admission == OpenConnections::Admission::reserved)
        ->start();
    accept();
  }

  std::vector<net::io_context*> loops_;
  std::size_t next_ = 0;
  bool closed_ = false;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::optional<tcp::socket> held_;  // a new connection waiting for its admission
  Core& core_;
};

}  // namespace

struct Server::Impl {
  Impl(const App& app, ServerOptions options) : core{app, std::move(options), nullptr} {}

  Core core;
  std::vector<std::unique_ptr<net::io_context>> loops;  // one per I/O thread
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::shared_ptr<Listener> listener;
  std::vector<std::thread> threads;
  uint16_t port = 0;
  bool loopback = false;
  bool started = false;
  bool stopped = false;
};

Server::Server(const App& app, ServerOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::~Server() { stop(); }

uint16_t Server::port() const { return impl_->port; }

bool Server::loopback_only() const { return impl_->loopback; }

ReplyMemory Server::reply_memory() const {
  const Core& core = impl_->core;
  ReplyMemory memory{.limit = core.options.reply_memory_limit};
  if (core.budget) {
    memory.held = core.budget->held();
    memory.waiting = core.budget->waiting();
  }
  return memory;
}

Result<void> Server::start() {
  Impl& d = *impl_;
  if (d.started) return fail("the server was started before");
  const std::string& text = d.core.options.address;
  auto address = parse_listen_address(text);
  if (!address) return fail(address.error());

  const std::size_t threads = std::max<std::size_t>(1, d.core.options.io_threads);
  for (std::size_t i = 0; i < threads; ++i) d.loops.push_back(std::make_unique<net::io_context>(1));
  error_code ec;
  tcp::endpoint endpoint;
  auto ip = net::ip::make_address(address->host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(ip, address->port);
  } else {
    tcp::resolver resolver(*d.loops[0]);
    auto results = resolver.resolve(address->host, std::to_string(address->port), ec);
    if (ec || results.empty()) {
      return fail("listen on " + text + ": cannot resolve \"" + address->host + "\"" +
                  (ec ? ": " + ec.message() : ""));
    }
    endpoint = results.begin()->endpoint();
  }

  tcp::acceptor acceptor(*d.loops[0]);
  auto failed = [&] { return fail("listen on " + text + ": " + ec.message()); };
  if (acceptor.open(endpoint.protocol(), ec)) return failed();
  if (acceptor.set_option(net::socket_base::reuse_address(true), ec)) return failed();
  if (acceptor.bind(endpoint, ec)) return failed();
  if (acceptor.listen(net::socket_base::max_listen_connections, ec)) return failed();
  d.port = acceptor.local_endpoint(ec).port();
  d.loopback = endpoint.address().is_loopback();

  d.started = true;
  d.core.connections = std::make_unique<OpenConnections>(connection_bound(d.core.options.max_connections));
  d.core.budget = std::make_unique<ReplyBudget>(d.core.options.reply_memory_limit);
  std::vector<net::io_context*> loops;
  // Each thread runs its start step, and what that step set going (a connection's first steps, which take its
  // descriptors) has its turn too, before the first connection is accepted: a flood of clients arriving at once
  // cannot take those descriptors first.
  std::latch started_threads(static_cast<std::ptrdiff_t>(d.loops.size()));
  for (auto& loop : d.loops) {
    net::post(*loop, [&start = d.core.options.on_thread_start, &loop = *loop, &started_threads] {
      if (start) start(loop.get_executor());
      net::post(loop, [&loop, &started_threads] {
        net::post(loop, [&started_threads] { started_threads.count_down(); });
      });
    });
    loops.push_back(loop.get());
    d.work.push_back(net::make_work_guard(*loop));
  }
  d.listener = std::make_shared<Listener>(std::move(loops), std::move(acceptor), d.core);
  for (auto& loop : d.loops) {
    d.threads.emplace_back([&io = *loop] {
      while (true) {
        try {
          io.run();
          return;
        } catch (...) {
          // A handler failed (out of memory, say): its connection is gone, the thread serves on.
        }
      }
    });
  }
  started_threads.wait();
  d.listener->accept();
  return {};
}

// A reply whose last bytes the client has read has its completion queued, and that completion writes the
// request's access record. Two rounds, since a completion may queue one step more; a loop busy for longer than the
// wait is left as it is.
void Server::run_due_steps() {
  if (!impl_->started || impl_->stopped) return;
  const auto& loops = impl_->loops;
  constexpr auto longest_wait = std::chrono::milliseconds(500);
  for (int round = 0; round < 2; ++round) {
    auto left = std::make_shared<std::atomic<std::size_t>>(loops.size());
    auto all_ran = std::make_shared<std::promise<void>>();
    auto ran = all_ran->get_future();
    for (auto& loop : loops) {
      net::post(*loop, [left, all_ran] {
        if (left->fetch_sub(1) == 1) all_ran->set_value();
      });
    }
    if (ran.wait_for(longest_wait) != std::future_status::ready) return;
  }
}

namespace {

// Runs `step` on each open connection's own thread.
template <class Step>
void each_session(Core& core, Step step) {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(core.sessions_mutex);
    for (const auto& weak : core.sessions)
      if (auto session = weak.lock()) open.push_back(std::move(session));
  }
  for (auto& session : open) Session::post(std::move(session), step);
}

std::size_t open_sessions(Core& core) {
  std::lock_guard lock(core.sessions_mutex);
  return core.sessions.size();
}

}  // namespace

void Server::close(std::chrono::milliseconds grace) {
  Impl& d = *impl_;
  if (!d.started || d.stopped || d.core.closing.exchange(true)) return;
  const auto deadline = steady_clock::now() + grace;
  net::post(*d.loops[0], [listener = d.listener] { listener->close(); });
  // Connections that wait for a request close as they are found so; those being served close after their reply.
  while (open_sessions(d.core) > 0 && steady_clock::now() < deadline) {
    each_session(d.core, [](Session& s) { s.close_if_idle(); });
    std::this_thread::sleep_for(std::min<steady_clock::duration>(closing_pass, deadline - steady_clock::now()));
  }
  each_session(d.core, [](Session& s) { s.cut_at_stop(); });
  run_due_steps();
}

void Server::stop() {
  Impl& d = *impl_;
  if (!d.started || d.stopped) return;
  run_due_steps();
  d.stopped = true;
  d.work.clear();
  for (auto& loop : d.loops) loop->stop();
  for (auto& t : d.threads) t.join();
  d.threads.clear();
  d.listener.reset();
  d.core.budget->drop_waiting();
  // Destroying a loop destroys its pending handlers, the coroutines of the handlers still waiting included, and
  // with them every connection; the loops' own parts (database connections) end with them.
  d.loops.clear();
}

}  // namespace selatan::web
