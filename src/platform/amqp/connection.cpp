// A publication's connection after the handshake: channel 1, queue.declare, basic.publish, the closes,
// and how a close sent by the broker or a lost transport changes what is still to be closed.
#include "platform/amqp/connection.hpp"

#include "platform/amqp/status_text.hpp"

namespace selatan::amqp::detail {

// Carries a connection through its steps, sending methods over the rabbitmq-c state and reporting
// each step as an Outcome. The rpc helper and the two frame loops sort what comes back, and hand a
// broker's close, a block or a library error to the on_ handlers, which build the error text and
// clear open_ and channel_open_. Those two flags then decide what close_channel and close still
// send. The channel must be open before the queue is declared, and the name that declaring gives
// is the routing key to publish with.
Connection::Connection() : state_(amqp_new_connection()) {}

// The channel goes first because close clears both flags, after which close_channel would send
// nothing. Whatever was closed or lost earlier has its flag down already and is skipped.
Connection::~Connection() {
  close_channel();
  close();
  if (state_ != nullptr) amqp_destroy_connection(state_);  // also closes the socket
}

std::string Connection::on_channel_close(const amqp_method_t& method, std::string_view what) {
  const auto* closing = static_cast<const amqp_channel_close_t*>(method.decoded);
  // The text is copied out here because the decoded method lies in memory that the release below
  // may recycle.
  std::string text = std::string(what) + ": the broker at " + endpoint_ + " closed the channel: " +
                     reply_text(closing->reply_code, closing->reply_text);
  channel_open_ = false;
  amqp_channel_close_ok_t ok{};
  // The protocol wants a channel.close answered. With the answer sent, open_ stays true and
  // connection.close can still follow; if sending fails, the connection counts as lost too.
  if (amqp_send_method(state_, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) open_ = false;
  amqp_maybe_release_buffers(state_);
  return text;
}

std::string Connection::on_connection_close(const amqp_method_t& method, std::string_view what) {
  const auto* closing = static_cast<const amqp_connection_close_t*>(method.decoded);
  std::string text = std::string(what) + ": the broker at " + endpoint_ + " closed the connection: " +
                     reply_text(closing->reply_code, closing->reply_text);
  // A connection's close takes its channels with it, so both flags fall. The result of sending
  // close-ok is ignored, since nothing follows it either way.
  open_ = false;
  channel_open_ = false;
  amqp_connection_close_ok_t ok{};
  (void)amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  amqp_maybe_release_buffers(state_);
  return text;
}

std::string Connection::on_blocked(const amqp_method_t& method, std::string_view what) {
  const auto* blocked = static_cast<const amqp_connection_blocked_t*>(method.decoded);
  std::string text = std::string(what) + ": the broker at " + endpoint_ + " blocked the connection";
  // The reason is a counted byte string without a terminating NUL, so its length has to be passed
  // along.
  if (blocked->reason.len > 0) {
    text += " (" + std::string(static_cast<const char*>(blocked->reason.bytes), blocked->reason.len) + ")";
  }
  // The transport still stands, but with both flags down the destructor sends no close whose
  // answer it would then wait for.
  open_ = false;
  channel_open_ = false;
  amqp_maybe_release_buffers(state_);
  return text;
}

std::string Connection::on_library_error(int status, std::string_view what) {
  // The transport is gone or out of step: nothing more is sent on it.
  open_ = false;
  channel_open_ = false;
  return std::string(what) + " with the broker at " + endpoint_ + " failed: " + status_text(status);
}

Outcome Connection::rpc(amqp_channel_t channel, amqp_method_number_t request, void* arguments,
                        amqp_method_number_t expected_reply, std::string_view what, amqp_method_t* reply) {
  // rabbitmq-c reads the accepted replies up to a zero, so the list must end with one.
  amqp_method_number_t replies[] = {expected_reply, 0};
  amqp_rpc_reply_t answer = amqp_simple_rpc(state_, channel, request, replies, arguments);
  switch (answer.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      // Only the method's id and pointer are copied. What decoded points to stays with the
      // connection, so a caller reads it before releasing the buffers.
      if (reply != nullptr) *reply = answer.reply;
      return {};
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (answer.reply.id == AMQP_CHANNEL_CLOSE_METHOD) return fail(on_channel_close(answer.reply, what));
      if (answer.reply.id == AMQP_CONNECTION_CLOSE_METHOD) return fail(on_connection_close(answer.reply, what));
      return fail(on_library_error(AMQP_STATUS_WRONG_METHOD, what));
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return fail(on_library_error(answer.library_error, what));
    default:
      return fail(on_library_error(AMQP_STATUS_UNEXPECTED_STATE, what));
  }
}

Outcome Connection::open_channel() {
  amqp_channel_open_t request{};
  request.out_of_band = amqp_empty_bytes;
  if (auto step = rpc(kChannel, AMQP_CHANNEL_OPEN_METHOD, &request, AMQP_CHANNEL_OPEN_OK_METHOD, "channel.open"); !step) {
    return step;
  }
  amqp_maybe_release_buffers(state_);
  // Set only after open-ok: a failed open leaves no channel to close.
  channel_open_ = true;
  return {};
}

Outcome Connection::declare_queue(std::string_view queue, std::string& declared_name) {
  // AMQP sends the name as a short string with a one-byte length: 255 bytes pass, 256 fail here
  // before anything is sent, leaving channel and connection open.
  if (queue.size() > 255) return fail("the queue name is longer than 255 bytes");
  amqp_queue_declare_t request{};
  request.ticket = 0;
  request.queue = bytes_of(queue);
  request.passive = 0;
  request.durable = 0;
  request.exclusive = 0;
  request.auto_delete = 0;
  request.nowait = 0;
  request.arguments = amqp_empty_table;
  amqp_method_t reply{};
  if (auto step = rpc(kChannel, AMQP_QUEUE_DECLARE_METHOD, &request, AMQP_QUEUE_DECLARE_OK_METHOD,
                        "queue.declare", &reply); !step) {
    return step;
  }
  const auto* declared = static_cast<const amqp_queue_declare_ok_t*>(reply.decoded);
  // For an empty queue name the broker makes one up, so the name is taken from the reply, and
  // copied before the buffers are released.
  declared_name.assign(static_cast<const char*>(declared->queue.bytes), declared->queue.len);
  amqp_maybe_release_buffers(state_);
  return {};
}

Outcome Connection::look_for_broker_close() {
  for (;;) {
    // A zero wait takes only frames that have already arrived. The loop drains them one by one,
    // and the timeout that ends it means that nothing stands in the way.
    timeval now{0, 0};
    amqp_frame_t frame{};
    int status = amqp_simple_wait_frame_noblock(state_, &frame, &now);
    if (status == AMQP_STATUS_TIMEOUT) return {};
    if (status != AMQP_STATUS_OK) return fail(on_library_error(status, "basic.publish"));
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    if (frame.channel == kChannel && frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
      return fail(on_channel_close(frame.payload.method, "basic.publish"));
    }
    if (frame.channel == 0 && frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      return fail(on_connection_close(frame.payload.method, "basic.publish"));
    }
    if (frame.channel == 0 && frame.payload.method.id == AMQP_CONNECTION_BLOCKED_METHOD) {
      return fail(on_blocked(frame.payload.method, "basic.publish"));
    }
    // Anything else (connection.unblocked, for one) does not stop the publish.
  }
}

Outcome Connection::publish(std::string_view routing_key, std::string_view body) {
  if (auto open = look_for_broker_close(); !open) return open;
  amqp_basic_properties_t properties{};
  // Only properties whose flag is set go out with the message.
  properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
  properties.content_type = amqp_cstring_bytes("text/plain");
  // The empty exchange name is the default exchange, which routes by queue name. With mandatory 0,
  // a message that matches no queue is dropped without notice.
  int status = amqp_basic_publish(state_, kChannel, amqp_empty_bytes, bytes_of(routing_key), 0, 0, &properties,
                                  bytes_of(body));
  if (status == AMQP_STATUS_OK) return {};
  if (status == AMQP_STATUS_NO_MEMORY || status == AMQP_STATUS_TABLE_TOO_BIG || status == AMQP_STATUS_TIMER_FAILURE) {
    // Nothing went out: the channel and the connection are still in step and get closed as usual.
    return fail("basic.publish with the broker at " + endpoint_ + " failed: " + status_text(status));
  }
  // The message may have gone out in part, so the stream can't be used for closes any more.
  return fail(on_library_error(status, "basic.publish"));
}

Outcome Connection::close_channel_after_publish(std::chrono::milliseconds bound) {
  const std::string unknown(kOutcomeUnknown);
  amqp_channel_close_t request{};
  request.reply_code = AMQP_REPLY_SUCCESS;
  request.reply_text = amqp_empty_bytes;
  request.class_id = 0;
  request.method_id = 0;
  // Sent without rpc, so that the wait for the answer can be held to the bound.
  int sent = amqp_send_method(state_, kChannel, AMQP_CHANNEL_CLOSE_METHOD, &request);
  if (sent != AMQP_STATUS_OK) return fail_unknown(unknown + on_library_error(sent, "channel.close"));
  Deadline deadline(bound);
  for (;;) {
    // Taken anew on each pass, so unrelated frames don't lengthen the wait. With 14500 ms left
    // this gives 14 s and 500000 us.
    timeval left = to_timeval(deadline.left());
    amqp_frame_t frame{};
    int status = deadline.passed() ? AMQP_STATUS_TIMEOUT : amqp_simple_wait_frame_noblock(state_, &frame, &left);
    if (status == AMQP_STATUS_TIMEOUT && !deadline.passed()) continue;  // rabbitmq-c's clock rounds down
    if (status == AMQP_STATUS_TIMEOUT) {
      // Taken as lost, like any broker silent that long: nothing more is sent to it.
      open_ = false;
      channel_open_ = false;
      return fail_unknown(unknown + "the broker at " + endpoint_ + " sent no channel.close-ok within " +
                          span_text(deadline.span()) + " of the message");
    }
    if (status != AMQP_STATUS_OK) return fail_unknown(unknown + on_library_error(status, "channel.close"));
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    const amqp_method_t& method = frame.payload.method;
    if (frame.channel == kChannel && method.id == AMQP_CHANNEL_CLOSE_OK_METHOD) {
      // Only the channel is done; open_ stays true, so close still says goodbye to the broker.
      channel_open_ = false;
      amqp_maybe_release_buffers(state_);
      return {};
    }
    if (frame.channel == kChannel && method.id == AMQP_CHANNEL_CLOSE_METHOD) {
      return fail_unknown(unknown + on_channel_close(method, "channel.close"));
    }
    if (frame.channel == 0 && method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      return fail_unknown(unknown + on_connection_close(method, "channel.close"));
    }
    if (frame.channel == 0 && method.id == AMQP_CONNECTION_BLOCKED_METHOD) {
      return fail_unknown(unknown + on_blocked(method, "channel.close"));
    }
  }
}

void Connection::close_channel() {
  if (channel_open_ && open_) {
    amqp_channel_close_t request{};
    request.reply_code = AMQP_REPLY_SUCCESS;
    request.reply_text = amqp_empty_bytes;
    request.class_id = 0;
    request.method_id = 0;
    (void)rpc(kChannel, AMQP_CHANNEL_CLOSE_METHOD, &request, AMQP_CHANNEL_CLOSE_OK_METHOD, "channel.close");
    amqp_maybe_release_buffers(state_);
  }
  // Cleared even when the exchange failed, so a second call, such as the destructor's, sends
  // nothing.
  channel_open_ = false;
}

// Runs on channel 0, which carries the connection's own methods. Calling it again is harmless, as
// open_ is down after the first call.
void Connection::close() {
  if (open_) {
    amqp_connection_close_t request{};
    request.reply_code = AMQP_REPLY_SUCCESS;
    request.reply_text = amqp_cstring_bytes("kthxbai");
    request.class_id = 0;
    request.method_id = 0;
    (void)rpc(0, AMQP_CONNECTION_CLOSE_METHOD, &request, AMQP_CONNECTION_CLOSE_OK_METHOD, "connection.close");
    amqp_maybe_release_buffers(state_);
  }
  open_ = false;
  channel_open_ = false;
}

}  // namespace selatan::amqp::detail
