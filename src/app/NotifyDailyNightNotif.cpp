// One run of the nightly job.
#include "app/NotifyDailyNightNotif.hpp"

#include "models/Konsumen.hpp"
#include "platform/log/lines.hpp"
#include "platform/orm/ormer.hpp"

namespace selatan::app {

// Loads the whole consumer list first, then mails each one that has an address. A failed read is
// logged and leaves the list empty, so the loop sends nothing.
void NotifyDailyNightNotif(const MailSettings& mail) {
  std::vector<models::Konsumens> konsumens;
  try {
    konsumens = orm::Ormer("default").all<models::Konsumens>("konsumens");
  } catch (const orm::Error& e) {
    log::out(std::string(e.what()) + "\n");
  }
  for (const auto& k : konsumens)
    if (!k.Konsumen.Email.empty()) Email(mail, k.Konsumen.Full_name, k.Konsumen.Email);
}

}  // namespace selatan::app
