// The greeting mail.
#include "nightly/greeting_mail.hpp"

#include <cstdio>

#include "platform/log/lines.hpp"
#include "platform/text/control.hpp"

namespace selatan::nightly {
namespace {

// The name as it may stand in the Subject line and the greeting line: each control character (CR and LF, which
// would end the line and let the name start headers or a body of its own, and every other C0 control and DEL)
// becomes a blank. An ordinary name is unchanged, byte for byte.
std::string one_line(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (text::is_control(c)) c = ' ';
  }
  return out;
}

}  // namespace

std::string greeting_message(std::string_view from, std::string_view full_name, std::string_view email) {
  std::string name = full_name.empty() ? std::string("Konsumen") : one_line(full_name);
  std::string m;
  m.reserve(from.size() + email.size() + 2 * name.size() + 64);
  m.append("From: ").append(from).append("\r\n");
  m.append("To: ").append(email).append("\r\n");
  m.append("Subject: Good Night, ").append(name).append("\r\n");
  m.append("\r\nHi, Good Night ").append(name).append("\r\n");
  return m;
}

bool send_greeting(const MailSettings& mail, std::string_view full_name, std::string_view email) {
  auto sent = smtp::send_mail(mail.relay, mail.from, email, greeting_message(mail.from, full_name, email));
  log::out(sent ? std::string("Email sent successfully.\n") : sent.error() + "\n");
  return sent.ok();
}

smtp::Delivery deliver_greeting(smtp::Session& session, const MailSettings& mail, std::string_view full_name,
                                std::string_view email) {
  return session.send(mail.from, email, greeting_message(mail.from, full_name, email));
}

std::string outcome_line(const smtp::Delivery& delivery) {
  return delivery.accepted ? std::string("Email sent successfully.\n") : delivery.text + "\n";
}

std::string retry_line(const smtp::Delivery& delivery, int tries, std::chrono::milliseconds waits) {
  char wait[32];
  std::snprintf(wait, sizeof wait, "%.3g", static_cast<double>(waits.count()) / 1000.0);
  return delivery.text + " (try " + std::to_string(tries) + "; tried again in " + wait + " s)\n";
}

}  // namespace selatan::nightly
