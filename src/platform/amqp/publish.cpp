// The queue publication: connect, channel 1, declare the queue, build the body, publish one message and
// wait for the close-ok of the channel.close after it; the connection's destructor closes what is still open on
// every other way out.
#include "platform/amqp/publish.hpp"

#include <exception>

#include "platform/amqp/connection.hpp"

namespace selatan::amqp {

Result<void> publish(const Uri& uri, std::string_view queue,
                     const std::function<std::string()>& body, const Limits& limits) {
  detail::Connection connection;
  if (auto step = connection.open(uri, limits); !step) return step;
  if (auto step = connection.open_channel(); !step) return step;
  std::string routing_key;
  if (auto step = connection.declare_queue(queue, routing_key); !step) return step;

  std::string message;
  try {
    if (body) message = body();
  } catch (const std::exception& error) {
    return fail(std::string("building the message body failed: ") + error.what());
  } catch (...) {
    return fail("building the message body failed");
  }

  if (auto step = connection.publish(routing_key, message); !step) return step;
  if (auto taken = connection.close_channel_after_publish(limits.taken); !taken) return taken;
  connection.close();  // the message is the broker's already, whatever becomes of this close
  return {};
}

}  // namespace selatan::amqp
