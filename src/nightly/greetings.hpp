// The nightly job: every consumer with an e-mail address gets a greeting, one mail after another, from exactly
// one of the instances that fire for an activation.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "nightly/greeting_mail.hpp"
#include "nightly/run_claims.hpp"
#include "platform/orm/database.hpp"
#include "platform/result/result.hpp"

namespace date {
class time_zone;
}

namespace selatan::nightly {

inline constexpr std::string_view greeting_job = "greeting";

// One run: reads every consumer, then mails each one that has an address. A failed read prints its text on
// stdout and mails nobody.
RunTally greet_every_consumer(orm::Database& db, const MailSettings& mail);

// What became of an activation on this instance: it ran here and did this, or another instance holds it.
struct HeldElsewhere {
  std::string holder;
};
using Activation = std::variant<RunTally, HeldElsewhere>;

// One activation on this instance: claimed first, then run and its end recorded when the claim is ours; when
// another instance holds it, one line says which. A claim that fails prints the database's text, mails nobody
// and gives that failure. `zone` is the schedule's, for the line.
Result<Activation> greet_once_per_activation(orm::Database& db, const MailSettings& mail, std::string_view instance,
                                             std::chrono::sys_seconds activation, const date::time_zone* zone);

}  // namespace selatan::nightly
