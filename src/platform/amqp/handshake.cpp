// Opening a connection: the transport, then the AMQP handshake up to connection.open-ok within its own
// limit. PLAIN is the only mechanism; the tune values follow the broker's proposal (channel-max 2047 when
// it proposes 0, heartbeat 10 s or the broker's when lower and not 0).
#include <amqp.h>
#include <string.h>

#include <algorithm>

#include "platform/amqp/client_properties.hpp"
#include "platform/amqp/connection.hpp"
#include "platform/amqp/status_text.hpp"

namespace selatan::amqp::detail {
namespace {

// Sent in connection.tune-ok when the broker proposes 0, which in AMQP means that it sets no
// limit.
constexpr uint16_t kChannelMaxWhenUnlimited = 2047;
// An upper bound in practice: tune() accepts a shorter interval from the broker but replaces a
// longer one, or 0, with this.
constexpr uint16_t kHeartbeatSeconds = 10;
// Our own frames never exceed this even when the broker allows larger ones.
constexpr uint32_t kLargestOwnFrame = 1024 * 1024;

// Compares whole words of the blank-separated list, because a plain substring search would also
// find PLAIN inside AMQPLAIN. For "AMQPLAIN PLAIN" the first blank is at 8, the first word does
// not match, nine characters are dropped, and the remaining "PLAIN" does.
bool offers_plain(amqp_bytes_t mechanisms) {
  std::string_view list(static_cast<const char*>(mechanisms.bytes), mechanisms.len);
  while (!list.empty()) {
    std::size_t blank = list.find(' ');
    if (list.substr(0, blank) == "PLAIN") return true;
    // Without a further blank this was the last word, and blank + 1 would wrap around to 0 and
    // remove nothing, so the loop would not end.
    if (blank == std::string_view::npos) break;
    list.remove_prefix(blank + 1);
  }
  return false;
}

}  // namespace

// Must succeed before open_channel() is called. open_ is set only at the end of handshake(), so
// after a failure here the destructor just frees the state.
Outcome Connection::open(const Uri& uri, const Limits& limits) {
  // Set first, because the error texts of the later steps name the endpoint.
  endpoint_ = endpoint(uri);
  if (state_ == nullptr) return fail("out of memory for an AMQP connection");
  // PLAIN separates its fields with NUL characters, so one inside the user name or password would
  // shift the boundary between them.
  if (uri.user.find('\0') != std::string::npos || uri.password.find('\0') != std::string::npos) {
    return fail("the user name or the password contains a NUL character, which PLAIN cannot carry");
  }
  if (auto step = connect_transport(uri, limits); !step) return step;
  // The deadline is created only after the transport stands, so a slow connect takes nothing from
  // the handshake's time. The handshake's three exchanges share this one deadline.
  return handshake(uri, Deadline(limits.handshake));
}

// Waits for one particular method on channel 0. `when_closed` is the caller's explanation for a
// connection that drops without a close method, since what that suggests depends on the stage
// reached. On success `method` points into the library's buffers, so the caller must read it
// before releasing them.
Outcome Connection::await_handshake_method(amqp_method_number_t expected, const Deadline& deadline,
                                           std::string_view when_closed, amqp_method_t& method) {
  for (;;) {
    // Worked out afresh in each round, so heartbeats or other skipped frames cannot stretch the
    // handshake beyond its limit.
    timeval left = to_timeval(deadline.left());
    amqp_frame_t frame{};
    // The time left is taken before passed() is asked, so a wait that does start has a positive
    // limit. Once the deadline has passed, the library is not called at all.
    int status = deadline.passed() ? AMQP_STATUS_TIMEOUT : amqp_simple_wait_frame_noblock(state_, &frame, &left);
    if (status == AMQP_STATUS_TIMEOUT) {
      return fail("the AMQP handshake with " + endpoint_ + " did not end within " + span_text(deadline.span()));
    }
    // Handled apart from other failures: a peer that simply hangs up is often refusing something,
    // and the caller's text says what.
    if (status == AMQP_STATUS_CONNECTION_CLOSED || status == AMQP_STATUS_SOCKET_ERROR) {
      return fail(std::string(when_closed));
    }
    if (status != AMQP_STATUS_OK) {
      return fail("the AMQP handshake with " + endpoint_ + " failed: " + status_text(status));
    }
    if (frame.frame_type == AMQP_FRAME_HEARTBEAT) continue;
    if (frame.frame_type != AMQP_FRAME_METHOD || frame.channel != 0) {
      return fail("the AMQP handshake with " + endpoint_ + " failed: the broker sent an unexpected frame");
    }
    // A proper close carries the broker's reason, so it is reported with its code and text and
    // answered with close-ok, in place of the generic "instead of" message below.
    if (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD && expected != AMQP_CONNECTION_CLOSE_METHOD) {
      return fail(on_connection_close(frame.payload.method, "the AMQP handshake"));
    }
    if (frame.payload.method.id != expected) {
      return fail("the AMQP handshake with " + endpoint_ + " failed: the broker sent " +
             method_name(frame.payload.method.id) + " instead of " + method_name(expected));
    }
    method = frame.payload.method;
    return {};
  }
}

// Leaves the flags alone, since open_ is still false throughout the handshake.
Failure Connection::sending_failed(std::string_view what, int status) const {
  return fail("the AMQP handshake with " + endpoint_ + " failed sending " + std::string(what) + ": " +
              status_text(status));
}

// The order is fixed by the protocol: the broker sends tune only after the login, and accepts
// connection.open only after tune-ok.
Outcome Connection::handshake(const Uri& uri, const Deadline& deadline) {
  if (auto step = log_in(uri, deadline); !step) return step;
  // The agreed heartbeat lies between 1 and 10 seconds, never 0, so the silence limit below is
  // never zero either: 10 gives 15000 ms and 4 gives 6000 ms.
  auto heartbeat = tune(deadline, uri);
  if (!heartbeat) return fail(heartbeat.error());
  if (auto step = open_virtual_host(uri, deadline); !step) return step;
  // From here on the destructor owes the broker a connection.close.
  open_ = true;

  // From here on a broker that stays silent for one and a half heartbeat intervals is taken as lost:
  // every later request gives up after that long without its answer.
  timeval silence = to_timeval(std::chrono::milliseconds(*heartbeat * 1500));
  (void)amqp_set_rpc_timeout(state_, &silence);
  return {};
}

Outcome Connection::log_in(const Uri& uri, const Deadline& deadline) {
  int status = amqp_send_header(state_);
  if (status != AMQP_STATUS_OK) return sending_failed("the protocol header", status);

  amqp_method_t method{};
  if (auto step = await_handshake_method(
          AMQP_CONNECTION_START_METHOD, deadline,
          "the peer at " + endpoint_ + " closed the connection before connection.start: is it an AMQP 0-9-1 broker?",
          method);
      !step) {
    return step;
  }
  // `start` points into the library's buffers, which is why they are released only at the end,
  // after the mechanisms have been checked and perhaps quoted in an error.
  const auto* start = static_cast<const amqp_connection_start_t*>(method.decoded);
  if (start->version_major != 0 || start->version_minor != 9) {
    return fail("the broker at " + endpoint_ + " speaks AMQP " + std::to_string(start->version_major) + "-" +
                std::to_string(start->version_minor) + ", not 0-9-1");
  }
  if (!offers_plain(start->mechanisms)) {
    return fail("the broker at " + endpoint_ + " does not offer the PLAIN mechanism (it offers: " +
                std::string(static_cast<const char*>(start->mechanisms.bytes), start->mechanisms.len) + ")");
  }

  // Must live until amqp_send_method returns, because the table in start_ok points into this
  // object.
  ClientProperties properties;
  std::string response;
  // Reserving the full size up front keeps the string from reallocating while it grows, which
  // would leave pieces of the password in freed memory that the wipe below cannot reach. The two
  // extra bytes are the NULs: a user and password of five characters each give 12 bytes.
  response.reserve(uri.user.size() + uri.password.size() + 2);
  response.push_back('\0');
  response += uri.user;
  response.push_back('\0');
  response += uri.password;
  amqp_connection_start_ok_t start_ok{};
  start_ok.client_properties = properties.table();
  start_ok.mechanism = amqp_cstring_bytes("PLAIN");
  start_ok.response = bytes_of(response);
  start_ok.locale = amqp_cstring_bytes("en_US");
  status = amqp_send_method(state_, 0, AMQP_CONNECTION_START_OK_METHOD, &start_ok);
  // Wiped before the status is looked at, so the failure path is covered as well. explicit_bzero
  // is used because a plain memset on a string that is not read again may be optimised away.
  explicit_bzero(response.data(), response.size());
  if (status != AMQP_STATUS_OK) return sending_failed("connection.start-ok", status);
  amqp_maybe_release_buffers(state_);
  return {};
}

// Answers the broker's proposal and returns the heartbeat in seconds. A connection dropped at this
// stage is reported as a refused login, since connection.start-ok was the last thing sent.
Result<uint16_t> Connection::tune(const Deadline& deadline, const Uri& uri) {
  amqp_method_t method{};
  if (auto step = await_handshake_method(
          AMQP_CONNECTION_TUNE_METHOD, deadline,
          "the broker at " + endpoint_ + " refused the login of user '" + uri.user + "' (it closed the connection)",
          method);
      !step) {
    return fail(step.error());
  }
  const auto* tune = static_cast<const amqp_connection_tune_t*>(method.decoded);
  amqp_connection_tune_ok_t tune_ok{};
  tune_ok.channel_max = tune->channel_max == 0 ? kChannelMaxWhenUnlimited : tune->channel_max;
  tune_ok.frame_max = tune->frame_max;
  // A proposal of 60 or 0 gives 10, and a proposal of 5 gives 5.
  tune_ok.heartbeat = tune->heartbeat != 0 && tune->heartbeat < kHeartbeatSeconds ? tune->heartbeat : kHeartbeatSeconds;
  if (tune_ok.frame_max != 0 && tune_ok.frame_max < AMQP_FRAME_MIN_SIZE) {
    return fail("the broker at " + endpoint_ + " proposes frames of " + std::to_string(tune_ok.frame_max) +
                " bytes, below the protocol's minimum of " + std::to_string(AMQP_FRAME_MIN_SIZE));
  }
  // This is the limit given to the library for its own frames, while tune-ok repeats the broker's
  // value unchanged. A proposal of 4194304 is thus confirmed as such, but the library is set to
  // 1048576. For 0, no limit, the library's default size is used.
  uint32_t own_frame_max =
      tune_ok.frame_max == 0 ? AMQP_DEFAULT_FRAME_SIZE : std::min(tune_ok.frame_max, kLargestOwnFrame);
  // `tune` must not be read after this; what is needed from it is already in tune_ok.
  amqp_maybe_release_buffers(state_);
  int status = amqp_tune_connection(state_, tune_ok.channel_max, static_cast<int>(own_frame_max), tune_ok.heartbeat);
  if (status != AMQP_STATUS_OK) {
    return fail("the AMQP handshake with " + endpoint_ + " failed: " + status_text(status));
  }
  status = amqp_send_method(state_, 0, AMQP_CONNECTION_TUNE_OK_METHOD, &tune_ok);
  if (status != AMQP_STATUS_OK) return sending_failed("connection.tune-ok", status);
  return tune_ok.heartbeat;
}

Outcome Connection::open_virtual_host(const Uri& uri, const Deadline& deadline) {
  amqp_connection_open_t open{};
  open.virtual_host = bytes_of(uri.vhost);
  open.capabilities = amqp_empty_bytes;
  open.insist = 0;
  int status = amqp_send_method(state_, 0, AMQP_CONNECTION_OPEN_METHOD, &open);
  if (status != AMQP_STATUS_OK) return sending_failed("connection.open", status);
  amqp_method_t method{};
  // A broker may refuse a virtual host with connection.close, reported with its reason, or by
  // hanging up, which gives the text passed here.
  if (auto step = await_handshake_method(
          AMQP_CONNECTION_OPEN_OK_METHOD, deadline,
          "the broker at " + endpoint_ + " closed the connection instead of opening the virtual host '" + uri.vhost + "'",
          method);
      !step) {
    return step;
  }
  amqp_maybe_release_buffers(state_);
  return {};
}

}  // namespace selatan::amqp::detail
