// The queue publications of the consumer writes.
#include "konsumen/messages.hpp"

#include "platform/amqp/publish.hpp"
#include "platform/json/record.hpp"
#include "platform/log/lines.hpp"

namespace selatan::konsumen {

// Logs only a publication that went out, but reports success and failure alike to counted_. That
// callback is empty by default and calling an empty std::function throws, hence the test before
// the call.
Result<void> Messages::publish(std::string_view queue, const std::function<std::string()>& body) const {
  Result<void> sent = amqp::publish(broker_, queue, body);
  if (sent) log::standard(" [x] Sent send data\n");
  if (counted_) counted_(sent.ok());
  return sent;
}

Result<void> Messages::created(std::string_view body) const {
  return publish("createKonsumens", [&] { return std::string(body); });
}

Result<void> Messages::to_mail(std::string_view body) const {
  return publish("sendEmailToKonsumens", [&] { return std::string(body); });
}

// Encodes before publishing: a record that cannot be encoded returns its failure at once, with
// nothing sent and counted_ not told.
Result<void> Messages::updated(const Konsumens& konsumen) const {
  Result<std::string> body = json::encode(konsumen);
  if (!body) return body.failure();
  return publish("updateKonsumens", [&] { return *body; });
}

Konsumens updated_konsumen(int64_t id, const WriteBody& body) {
  Konsumens k;
  k.Id = id;
  k.Konsumen = body.Konsumen;
  // The birth date lies outside the Konsumen group, so the group's copy above does not bring it
  // along.
  if (auto day = parse_date(body.Date_birth)) k.Date_birth = *day;
  return k;
}

}  // namespace selatan::konsumen
