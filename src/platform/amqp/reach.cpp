// The broker reached and left again.
#include "platform/amqp/reach.hpp"

#include "platform/amqp/connection.hpp"

namespace selatan::amqp {

Result<void> reach(const Uri& uri, const Limits& limits) {
  detail::Connection connection;
  if (auto opened = connection.open(uri, limits); !opened) return opened;
  connection.close();
  return {};
}

}  // namespace selatan::amqp
