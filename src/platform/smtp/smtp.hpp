// Mail delivery to an SMTP relay: one message per call, in a dialogue of its own
// (EHLO/HELO, STARTTLS when offered, AUTH PLAIN, MAIL, RCPT, DATA, QUIT).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace selatan::smtp {

// Where and as whom mail is delivered. `host` is also the TLS server name.
struct Relay {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  // Bound on the name lookup, on connecting, on the TLS handshake, on each write and on each
  // whole reply, however many lines it has; less than one second counts as one second.
  std::chrono::seconds timeout{30};
};

// Delivers `message` (the bytes after DATA, line ends CR LF or bare LF) from `from` to `to`.
// Succeeds once the relay has answered 250 to the end of the data (what QUIT then meets no longer matters), else
// fails with the failure's exact text. An address
// with a line break, or one that is not a single mailbox (wire_text.hpp), fails before any connection.
// Never throws, never blocks longer than a few `relay.timeout`s, never puts the password in a text.
Result<void> send_mail(const Relay& relay, std::string_view from, std::string_view to, std::string_view message);

}  // namespace selatan::smtp
