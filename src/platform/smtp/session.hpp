// A dialogue with the relay that sends one mail after another in one session: opened (greeting, EHLO/HELO,
// STARTTLS when offered, AUTH PLAIN) on its first mail, RSET between mails, QUIT once it has sent its share.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/smtp/smtp.hpp"

namespace selatan::smtp {

class Transport;

// What became of one mail.
struct Delivery {
  bool accepted = false;  // the relay answered 250 after the end of its data
  // Not accepted, and certainly not taken either, for a reason that may pass: a 4xx reply, a dialogue that could
  // not be opened or broke before the mail's data went. A 5xx, a local refusal or a mail whose data went without
  // an answer is final.
  bool may_retry = false;
  std::string text;  // the failure's exact text; empty when accepted
};

class Session {
 public:
  // `mails` (at least one): how many mails one session sends before it ends with QUIT and the next mail opens a
  // new one. Above one, the mail's MAIL, RCPT and DATA (and the RSET before them) go in one write when the
  // relay offers PIPELINING. At one, each mail is the whole single dialogue of send_mail.
  Session(Relay relay, int mails);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends one mail (the bytes after DATA, line ends CR LF or bare LF), opening a session first when none is open.
  // A session that broke under an earlier mail is left, and the mail goes on in a new one. Never throws, never
  // blocks longer than a few `relay.timeout`s, never puts the password in a text.
  Delivery send(std::string_view from, std::string_view to, std::string_view message);

  // Ends an open session with QUIT (its reply read, whatever it is); nothing when none is open.
  void end() noexcept;

 private:
  struct Open;
  void open();
  Delivery deliver(std::string_view from, std::string_view to, std::string_view message);
  void close() noexcept;

  const Relay relay_;
  const int mails_;
  std::unique_ptr<Open> open_;
  bool attempt_broke_ = false;  // the last try's dialogue broke before its data went
};

}  // namespace selatan::smtp
