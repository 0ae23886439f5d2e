// One run of the nightly job.
#include "nightly/greetings.hpp"

#include "konsumen/records.hpp"
#include "platform/log/lines.hpp"
#include "platform/orm/ormer.hpp"

namespace selatan::nightly {

void greet_every_consumer(orm::Database& db, const MailSettings& mail) {
  auto konsumens = orm::Ormer(db).all<konsumen::Konsumens>();
  if (!konsumens) return log::out(konsumens.error() + "\n");
  for (const auto& k : *konsumens)
    if (!k.Konsumen.Email.empty()) send_greeting(mail, k.Konsumen.Full_name, k.Konsumen.Email);
}

}  // namespace selatan::nightly
