// The delivery dialogue: greeting, EHLO (HELO as fallback), STARTTLS when offered, AUTH PLAIN, then for each mail
// MAIL, RCPT, DATA and its data (RSET before every mail but the first, all but the data in one write when the
// relay pipelines), each step waiting for the reply it needs, and QUIT after the session's last mail.
#include "platform/smtp/session.hpp"

#include <optional>
#include <string>

#include "platform/smtp/dialogue_ended.hpp"
#include "platform/smtp/reply.hpp"
#include "platform/smtp/transport.hpp"
#include "platform/smtp/wire_text.hpp"

namespace selatan::smtp {

namespace {

constexpr const char* client_name = "localhost";

Reply command(Transport& transport, std::string_view line) {
  transport.send_line(line);
  return transport.read_reply();
}

bool passes(const Reply& reply) { return reply.code >= 400 && reply.code < 500; }

Reply expect(Reply reply, int code) {
  if (reply.code != code) throw DialogueEnded(describe(reply), passes(reply));
  return reply;
}

// A command whose outcome no longer matters: the delivery has already failed.
void command_quietly(Transport& transport, std::string_view line) {
  try {
    command(transport, line);
  } catch (const DialogueEnded&) {
  }
}

// The hosts to which credentials may go over a connection without TLS.
bool is_local_host(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// EHLO, or HELO when EHLO fails in any way; a HELO dialogue has no extension list.
std::optional<Extensions> greet(Transport& transport) {
  try {
    return Extensions::from_ehlo(expect(command(transport, std::string("EHLO ") + client_name), 250));
  } catch (const DialogueEnded&) {
  }
  expect(command(transport, std::string("HELO ") + client_name), 250);
  return std::nullopt;
}

void authenticate(Transport& transport, const Relay& relay, const Extensions& extensions) {
  if (!extensions.has("AUTH")) throw DialogueEnded("smtp: server doesn't support AUTH");
  if (!transport.encrypted() && !is_local_host(relay.host)) {
    command_quietly(transport, "QUIT");
    throw DialogueEnded("unencrypted connection");
  }
  std::string credentials;
  credentials.reserve(relay.user.size() + relay.password.size() + 2);
  credentials += '\0';
  credentials += relay.user;
  credentials += '\0';
  credentials += relay.password;
  Reply reply = command(transport, "AUTH PLAIN " + base64(credentials));
  if (reply.code == 235) return;
  command_quietly(transport, "*");
  command_quietly(transport, "QUIT");
  if (reply.code == 334) throw DialogueEnded("unexpected server challenge");
  throw DialogueEnded(describe(reply), passes(reply));
}

bool recipient_taken(const Reply& reply) { return reply.code >= 250 && reply.code <= 259; }

// One try of one mail, and whether the dialogue broke under it before its data went.
struct Attempt {
  Delivery delivery;
  bool broke_before_data = false;
};

Delivery refusal(const Reply& reply) { return Delivery{.accepted = false, .may_retry = passes(reply), .text = describe(reply)}; }

}  // namespace

struct Session::Open {
  explicit Open(std::chrono::seconds timeout) : transport(timeout) {}
  Transport transport;
  std::optional<Extensions> extensions;
  bool pipelining = false;
  int mails = 0;  // begun in this session
};

Session::Session(Relay relay, int mails) : relay_(std::move(relay)), mails_(mails < 1 ? 1 : mails) {}

Session::~Session() { close(); }

void Session::close() noexcept { open_.reset(); }

void Session::open() {
  open_ = std::make_unique<Open>(relay_.timeout < std::chrono::seconds(1) ? std::chrono::seconds(1) : relay_.timeout);
  Transport& transport = open_->transport;
  transport.connect(relay_.host, relay_.port);
  expect(transport.read_reply(), 220);

  std::optional<Extensions> extensions = greet(transport);
  if (extensions && extensions->has("STARTTLS")) {
    expect(command(transport, "STARTTLS"), 220);
    transport.start_tls(relay_.host);
    extensions = Extensions::from_ehlo(expect(command(transport, std::string("EHLO ") + client_name), 250));
  }
  if (extensions) authenticate(transport, relay_, *extensions);
  open_->pipelining = mails_ > 1 && extensions && extensions->has("PIPELINING");
  open_->extensions = std::move(extensions);
}

void Session::end() noexcept {
  if (!open_) return;
  try {
    command(open_->transport, "QUIT");
  } catch (...) {
  }
  close();
}

Delivery Session::send(std::string_view from, std::string_view to, std::string_view message) {
  if (has_line_break(from) || has_line_break(to))
    return Delivery{.text = "smtp: A line must not contain CR or LF"};
  if (!is_single_mailbox(from)) return Delivery{.text = "smtp: the sender is not a single mailbox address"};
  if (!is_single_mailbox(to)) return Delivery{.text = "smtp: the recipient is not a single mailbox address"};
  const bool reused = open_ != nullptr;
  Delivery delivery = deliver(from, to, message);
  // A session kept from earlier mails may have ended meanwhile (the relay's idle timeout): a new one is opened.
  if (reused && !open_ && delivery.may_retry && attempt_broke_) delivery = deliver(from, to, message);
  // A session that has sent its share ends: with QUIT after a mail the relay took, else as it stands.
  if (open_ && open_->mails >= mails_) {
    if (delivery.accepted) end();
    close();
  }
  return delivery;
}

Delivery Session::deliver(std::string_view from, std::string_view to, std::string_view message) {
  attempt_broke_ = false;
  bool data_went = false;
  try {
    if (!open_) open();
    Open& o = *open_;
    Transport& transport = o.transport;
    const bool reset_first = o.mails > 0;
    ++o.mails;

    std::string mail = "MAIL FROM:<";
    mail.append(from);
    mail += '>';
    if (o.extensions && o.extensions->has("8BITMIME")) mail += " BODY=8BITMIME";
    if (o.extensions && o.extensions->has("SMTPUTF8")) mail += " SMTPUTF8";
    std::string rcpt = "RCPT TO:<";
    rcpt.append(to);
    rcpt += '>';

    if (o.pipelining) {
      std::string group;
      if (reset_first) group += "RSET\r\n";
      group.append(mail).append("\r\n").append(rcpt).append("\r\nDATA\r\n");
      transport.send(group);
      // Every reply of the group is read, in order, unless one says the relay closes; the first refusal is the
      // mail's.
      std::optional<Reply> refused;
      bool closing = false;
      auto take = [&](auto taken) {
        if (closing) return;
        Reply reply = transport.read_reply();
        closing = reply.code == 421;
        // The relay waits for data that will not come: the connection is left, so that it takes nothing.
        if (refused && reply.code == 354) closing = true;
        if (!refused && !taken(reply)) refused = std::move(reply);
      };
      if (reset_first) take([](const Reply& r) { return r.code == 250; });
      take([](const Reply& r) { return r.code == 250; });
      take(recipient_taken);
      take([](const Reply& r) { return r.code == 354; });
      if (refused) {
        if (closing) close();
        return refusal(*refused);
      }
    } else {
      if (reset_first) {
        if (Reply reply = command(transport, "RSET"); reply.code != 250) {
          close();
          return refusal(reply);
        }
      }
      if (Reply reply = command(transport, mail); reply.code != 250) return refusal(reply);
      if (Reply reply = command(transport, rcpt); !recipient_taken(reply)) return refusal(reply);
      if (Reply reply = command(transport, "DATA"); reply.code != 354) return refusal(reply);
    }
    data_went = true;
    transport.send(data_section(message));
    Reply end = transport.read_reply();
    if (end.code != 250) {
      if (end.code == 421) close();
      return refusal(end);
    }
    return Delivery{.accepted = true};
  } catch (const DialogueEnded& failure) {
    close();
    attempt_broke_ = !data_went;
    return Delivery{.accepted = false, .may_retry = failure.passing && !data_went, .text = failure.what()};
  } catch (const std::exception& error) {
    close();
    return Delivery{.accepted = false, .may_retry = false, .text = std::string("smtp: ") + error.what()};
  }
}

}  // namespace selatan::smtp
