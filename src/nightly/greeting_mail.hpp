// The nightly greeting mail: composing one message and delivering it through the relay.
#pragma once

#include <string>
#include <string_view>

#include <chrono>

#include "platform/smtp/session.hpp"
#include "platform/smtp/smtp.hpp"

namespace selatan::nightly {

// Where greetings go out and from whom.
struct MailSettings {
  smtp::Relay relay;
  std::string from;  // envelope sender and From line
};

// The message bytes for a consumer: From, To and Subject lines, an empty line, the greeting line. Control
// characters of the name (CR and LF among them) become blanks, so the name never ends or starts a line.
std::string greeting_message(std::string_view from, std::string_view full_name, std::string_view email);

// Composes and delivers one greeting; prints "Email sent successfully." or the error's text on stdout, and tells
// whether it went. An address that is not a single mailbox is not sent: its failure line is printed and no
// connection is made.
bool send_greeting(const MailSettings& mail, std::string_view full_name, std::string_view email);

// Composes one greeting and sends it in `session`; prints nothing.
smtp::Delivery deliver_greeting(smtp::Session& session, const MailSettings& mail, std::string_view full_name,
                                std::string_view email);

// The line of a greeting's final outcome, for stdout: "Email sent successfully." or the failure's text.
std::string outcome_line(const smtp::Delivery& delivery);
// The line of a try that will be repeated, for stderr: the failure's text, the try's number and the wait.
std::string retry_line(const smtp::Delivery& delivery, int tries, std::chrono::milliseconds waits);

}  // namespace selatan::nightly
