// The queue publication: connect, channel 1, declare the queue, build the body, publish one message;
// the connection's destructor then closes the channel and the connection, on every way out.
#include "platform/amqp/publish.hpp"

#include <exception>

#include "platform/amqp/connection.hpp"

namespace selatan::amqp {

std::optional<std::string> publish(const Uri& uri, std::string_view queue,
                                   const std::function<std::string()>& body, const Limits& limits) {
  detail::Connection connection;
  if (auto failed = connection.open(uri, limits)) return failed;
  if (auto failed = connection.open_channel()) return failed;
  std::string routing_key;
  if (auto failed = connection.declare_queue(queue, routing_key)) return failed;

  std::string message;
  try {
    if (body) message = body();
  } catch (const std::exception& error) {
    return std::string("building the message body failed: ") + error.what();
  } catch (...) {
    return std::string("building the message body failed");
  }

  if (auto failed = connection.publish(routing_key, message)) return failed;
  connection.close_channel();
  connection.close();
  return std::nullopt;
}

}  // namespace selatan::amqp
