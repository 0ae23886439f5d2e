// The queue publishers of the consumer writes.
#include "controllers/KonsumensMessages.hpp"

#include <optional>

#include "controllers/IdParam.hpp"
#include "controllers/KonsumensController.hpp"
#include "models/Konsumen.hpp"
#include "platform/amqp/publish.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/record.hpp"
#include "platform/log/lines.hpp"
#include "structs/GetKonsumen.hpp"

namespace selatan::controllers {
namespace {

// Written at start-up only, read by every publication afterwards.
std::optional<amqp::Uri> broker;

// Without a broker this gives "Error" before anything is published. The body is passed on as a
// callable and is not built here.
std::string publication(const std::string& queue, const std::function<std::string()>& body) {
  if (!broker) return "Error";
  auto sent = amqp::publish(*broker, queue, body);
  // Empty text from failOnError means the message went out; any other text is returned as the
  // result.
  if (std::string result = failOnError(!sent.ok(), "Error"); !result.empty()) return result;
  log::standard(" [x] Sent send data\n");
  return "success";
}

}  // namespace

// No lock guards the broker, so a call during a publication on another thread would be a data
// race.
void SetBroker(amqp::Uri b) { broker = std::move(b); }

std::string failOnError(bool error, const std::string& text) { return error ? text : std::string(); }

std::string CreateKonsumensMessage(KonsumensController& c) {
  return publication("createKonsumens", [&] { return c.Body(); });
}

std::string EmailKonsumensMessage(KonsumensController& c) {
  return publication("sendEmailToKonsumens", [&] { return c.Body(); });
}

std::string UpdateKonsumensMessage(KonsumensController& c) {
  return publication("updateKonsumens", [&] { return update_message(c.Param(":id"), c.Body()); });
}

// Decodes the body into the request structure, then copies over just what an update carries.
std::string update_message(std::string_view id_text, std::string_view body) {
  structs::GetKonsumen request;
  json::decode(body, request);
  models::Konsumens k;
  // The id comes from the path alone; "42" gives 42, and "abc" gives 0.
  k.Id = ParseId(id_text);
  // Only this member is moved from, so request.Date_birth can still be read below.
  k.Konsumen = std::move(request.Konsumen);
  // A date that does not parse leaves the field as the record was constructed.
  if (auto day = parse_date(request.Date_birth)) k.Date_birth = *day;
  return json::encode(k);
}

}  // namespace selatan::controllers
