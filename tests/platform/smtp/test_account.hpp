// The account, addresses and message the SMTP tests deliver with, and the dialogue lines
// the relay sees from them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/smtp/relay_process.hpp"
#include "platform/smtp/smtp.hpp"

namespace selatan::smtp::testing {

inline const std::string user = "0123456789abcd";
inline const std::string password = "fedcba98765432";
inline const std::string sender = "sender@example.test";
inline const std::string recipient = "konsumen@example.test";
inline const std::string greeting_mail =
    "From: sender@example.test\r\nTo: konsumen@example.test\r\nSubject: Good Night, Budi\r\n\r\n"
    "Hi, Good Night Budi\r\n";

// What the relay must see of the dialogue, line by line.
inline const std::string ehlo = "EHLO localhost";
inline const std::string helo = "HELO localhost";
inline const std::string auth = "AUTH PLAIN ADAxMjM0NTY3ODlhYmNkAGZlZGNiYTk4NzY1NDMy";  // "\0" user "\0" password
inline const std::string mail_from = "MAIL FROM:<sender@example.test>";
inline const std::string rcpt_to = "RCPT TO:<konsumen@example.test>";

// Relay flags that accept AUTH PLAIN only for the test account.
inline std::vector<std::string> account_flags() { return {"--user", user, "--password", password}; }

// The settings to deliver through `relay`, by default under the address it listens on.
inline Relay relay_settings(const RelayProcess& relay, std::chrono::seconds timeout = std::chrono::seconds(2),
                            std::string host = "") {
  return Relay{host.empty() ? relay.host() : host, relay.port(), user, password, timeout};
}

// What send_mail reports: nothing once the mail is delivered, else the failure's text.
inline std::optional<std::string> send_outcome(const Relay& relay, std::string_view from, std::string_view to,
                                               std::string_view message) {
  auto sent = send_mail(relay, from, to, message);
  if (sent) return std::nullopt;
  return sent.error();
}

}  // namespace selatan::smtp::testing
