// The nightly job: every consumer with an e-mail address gets a greeting, one mail after another.
#pragma once

#include "nightly/greeting_mail.hpp"
#include "platform/orm/database.hpp"

namespace selatan::nightly {

// One run: reads every consumer, then mails each one that has an address. A failed read prints its text on
// stdout and mails nobody.
void greet_every_consumer(orm::Database& db, const MailSettings& mail);

}  // namespace selatan::nightly
