// The greeting mail.
#include "app/Email.hpp"

#include "platform/log/lines.hpp"

namespace selatan::app {

// Builds the mail as one text: three header lines, the empty line that ends the headers, and a
// single body line. An empty full name becomes "Konsumen" in both subject and body.
std::string greeting_message(std::string_view from, std::string_view full_name, std::string_view email) {
  std::string name(full_name.empty() ? "Konsumen" : full_name);
  std::string m;
  // The name appears twice; the fixed text takes 56 bytes, so 64 covers it.
  m.reserve(from.size() + email.size() + 2 * name.size() + 64);
  m.append("From: ").append(from).append("\r\n");
  m.append("To: ").append(email).append("\r\n");
  m.append("Subject: Good Night, ").append(name).append("\r\n");
  m.append("\r\nHi, Good Night ").append(name).append("\r\n");
  return m;
}

// The outcome goes only to the log, so a caller cannot tell a failed mail from a sent one.
void Email(const MailSettings& mail, std::string_view full_name, std::string_view email) {
  auto error = smtp::send_mail(mail.relay, mail.from, email, greeting_message(mail.from, full_name, email));
  log::out(error ? *error + "\n" : std::string("Email sent successfully.\n"));
}

}  // namespace selatan::app
