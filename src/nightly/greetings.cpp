// One run of the nightly job, and its claim among the instances.
#include "nightly/greetings.hpp"

#include <date/tz.h>

#include <string>
#include <vector>

#include "konsumen/records.hpp"
#include "platform/log/lines.hpp"
#include "platform/orm/each_record.hpp"

namespace selatan::nightly {

RunTally greet_every_consumer(orm::Database& db, const MailSettings& mail) {
  RunTally tally;
  // The whole read ends before the first mail, so that a read that fails midway mails nobody; only what the
  // mails need is kept, in row order.
  struct Addressee {
    std::string full_name;
    std::string email;
  };
  std::vector<Addressee> addressees;
  auto read = orm::each_record<konsumen::Konsumens>(db, [&](const konsumen::Konsumens& k) {
    if (!k.Konsumen.Email.empty()) addressees.push_back(Addressee{k.Konsumen.Full_name, k.Konsumen.Email});
  });
  if (!read) {
    log::out(read.error() + "\n");
    tally.read = false;
    return tally;
  }
  for (const auto& a : addressees) {
    if (send_greeting(mail, a.full_name, a.email)) ++tally.sent;
    else ++tally.failed;
  }
  return tally;
}

Result<Activation> greet_once_per_activation(orm::Database& db, const MailSettings& mail, std::string_view instance,
                                             std::chrono::sys_seconds activation, const date::time_zone* zone) {
  auto claim = claim_run(db, greeting_job, activation, instance);
  if (!claim) {
    log::out(claim.error() + "\n");
    return claim.failure();
  }
  if (!claim->ours) {
    log::out("Nightly greeting of " + date::format("%F %R %Z", date::make_zoned(zone, activation)) +
             " runs on instance " + claim->holder + ", not here.\n");
    return Activation{HeldElsewhere{claim->holder}};
  }
  const RunTally tally = greet_every_consumer(db, mail);
  if (auto recorded = record_run_end(db, greeting_job, activation, tally); !recorded)
    log::out(recorded.error() + "\n");
  return Activation{tally};
}

}  // namespace selatan::nightly
