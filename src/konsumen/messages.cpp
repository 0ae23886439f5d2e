// The queue publications of the consumer writes.
#include "konsumen/messages.hpp"

#include "platform/amqp/publish.hpp"
#include "platform/json/record.hpp"
#include "platform/log/lines.hpp"

namespace selatan::konsumen {

Result<void> Messages::publish(std::string_view queue, const std::function<std::string()>& body) const {
  Result<void> sent = amqp::publish(broker_, queue, body);
  if (sent) log::standard(" [x] Sent send data\n");
  // Told of failures as well as successes, so one created() reports up to two publications; the
  // test skips an empty function, which would throw when called.
  if (counted_) counted_(sent.ok());
  return sent;
}

Result<void> Messages::created(std::string_view body) const {
  // Returning here keeps the mail message from going out for a consumer whose hand-over was not
  // confirmed.
  if (Result<void> created = publish("createKonsumens", [&] { return std::string(body); }); !created) return created;
  Result<void> mailed = publish("sendEmailToKonsumens", [&] { return std::string(body); });
  if (mailed) return mailed;
  // The consumer is handed over already: the write is not undone, so it did not simply fail.
  return fail_unknown("the write is half done: its createKonsumens message was published, its "
                      "sendEmailToKonsumens message failed: " + mailed.error());
}

Result<void> Messages::updated(const Konsumens& konsumen) const {
  // Encoding comes first, so a record that cannot be encoded fails with nothing published and
  // counted_ not told.
  Result<std::string> body = json::encode(konsumen);
  if (!body) return body.failure();
  return publish("updateKonsumens", [&] { return *body; });
}

Konsumens updated_konsumen(int64_t id, const WriteBody& body) {
  Konsumens k;
  k.Id = id;
  k.Konsumen = body.Konsumen;
  // Text that does not parse, such as "31-12-1990", leaves the zero time and reports no failure.
  if (auto day = parse_date(body.Date_birth)) k.Date_birth = *day;
  return k;
}

}  // namespace selatan::konsumen
