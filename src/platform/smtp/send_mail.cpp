// One mail in a dialogue of its own: a session that sends that one mail.
#include "platform/smtp/session.hpp"
#include "platform/smtp/smtp.hpp"

namespace selatan::smtp {

Result<void> send_mail(const Relay& relay, std::string_view from, std::string_view to, std::string_view message) {
  Session session(relay, 1);
  Delivery delivery = session.send(from, to, message);
  if (!delivery.accepted) return selatan::fail(delivery.text);
  return {};
}

}  // namespace selatan::smtp
