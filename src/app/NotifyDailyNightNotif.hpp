// The nightly job: every consumer with an e-mail address gets a greeting, one mail after another.
#pragma once

#include "app/Email.hpp"

namespace selatan::app {

void NotifyDailyNightNotif(const MailSettings& mail);

}  // namespace selatan::app
