// The delivery dialogue: greeting, EHLO (HELO as fallback), STARTTLS when offered, AUTH PLAIN,
// MAIL, RCPT, DATA and QUIT, each step waiting for the reply it needs.
#include <optional>
#include <string>

#include "platform/smtp/dialogue_ended.hpp"
#include "platform/smtp/reply.hpp"
#include "platform/smtp/smtp.hpp"
#include "platform/smtp/transport.hpp"
#include "platform/smtp/wire_text.hpp"

namespace selatan::smtp {

namespace {

// Runs one delivery as a straight sequence of commands over a Transport that lives for that
// delivery alone. A wrong reply code or a broken connection travels as DialogueEnded and becomes a
// failed Result at the outer function, so the steps need no status checks between them. The
// extension list from EHLO decides on TLS, authentication and the MAIL parameters.
constexpr const char* client_name = "localhost";

Reply command(Transport& transport, std::string_view line) {
  transport.send_line(line);
  return transport.read_reply();
}

Reply expect(Reply reply, int code) {
  if (reply.code != code) throw DialogueEnded(describe(reply));
  return reply;
}

// A command whose outcome no longer matters: the delivery has already failed.
void command_quietly(Transport& transport, std::string_view line) {
  // On a connection that is already broken this throws the stored text again; dropping it lets the
  // caller report its own reason.
  try {
    command(transport, line);
  } catch (const DialogueEnded&) {
  }
}

// The hosts to which credentials may go over a connection without TLS.
bool is_local_host(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// EHLO, or HELO when EHLO fails in any way; a HELO dialogue has no extension list.
std::optional<Extensions> greet(Transport& transport) {
  // A malformed reply or a wrong code leaves the connection open, so HELO gets its turn; after a
  // timeout or a close, HELO fails at once with the stored text.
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
  // PLAIN takes an empty identity, NUL, user, NUL, password; user "ab" and password "cd" make 6
  // bytes before base64.
  std::string credentials;
  credentials.reserve(relay.user.size() + relay.password.size() + 2);
  credentials += '\0';
  credentials += relay.user;
  credentials += '\0';
  credentials += relay.password;
  Reply reply = command(transport, "AUTH PLAIN " + base64(credentials));
  if (reply.code == 235) return;
  // After 334 the relay waits for more data, and "*" cancels that. The answers to both lines are
  // ignored, since the text thrown below comes from the AUTH reply.
  command_quietly(transport, "*");
  command_quietly(transport, "QUIT");
  if (reply.code == 334) throw DialogueEnded("unexpected server challenge");
  throw DialogueEnded(describe(reply));
}

void deliver(const Relay& relay, std::string_view from, std::string_view to, std::string_view message) {
  Transport transport(relay.timeout < std::chrono::seconds(1) ? std::chrono::seconds(1) : relay.timeout);
  transport.connect(relay.host, relay.port);
  expect(transport.read_reply(), 220);

  std::optional<Extensions> extensions = greet(transport);
  if (extensions && extensions->has("STARTTLS")) {
    expect(command(transport, "STARTTLS"), 220);
    transport.start_tls(relay.host);
    // The list from before TLS no longer counts and is replaced. There is no HELO fallback here: a
    // failed EHLO ends the delivery.
    extensions = Extensions::from_ehlo(expect(command(transport, std::string("EHLO ") + client_name), 250));
  }
  // After HELO there is no list, and the dialogue goes on to MAIL without AUTH.
  if (extensions) authenticate(transport, relay, *extensions);

  std::string mail = "MAIL FROM:<";
  mail.append(from);
  mail += '>';
  if (extensions && extensions->has("8BITMIME")) mail += " BODY=8BITMIME";
  if (extensions && extensions->has("SMTPUTF8")) mail += " SMTPUTF8";
  expect(command(transport, mail), 250);

  std::string rcpt = "RCPT TO:<";
  rcpt.append(to);
  rcpt += '>';
  Reply accepted = command(transport, rcpt);
  // Codes 250 to 259 accept the recipient, so 251 (will forward) passes and 550 does not.
  if (accepted.code < 250 || accepted.code > 259) throw DialogueEnded(describe(accepted));

  expect(command(transport, "DATA"), 354);
  transport.send(data_section(message));
  expect(transport.read_reply(), 250);

  // The message is already accepted here, yet another answer than 221 still fails the call, so a
  // failure doesn't prove that nothing was delivered.
  expect(command(transport, "QUIT"), 221);
  transport.close();
}

}  // namespace

Result<void> send_mail(const Relay& relay, std::string_view from, std::string_view to, std::string_view message) {
  if (has_line_break(from) || has_line_break(to)) return selatan::fail("smtp: A line must not contain CR or LF");
  if (!is_single_mailbox(from)) return selatan::fail("smtp: the sender is not a single mailbox address");
  if (!is_single_mailbox(to)) return selatan::fail("smtp: the recipient is not a single mailbox address");
  try {
    deliver(relay, from, to, message);
  } catch (const DialogueEnded& failure) {
    // This handler must come before the one for std::exception, its base class, which would
    // otherwise put a second "smtp: " in front.
    return selatan::fail(failure.what());
  } catch (const std::exception& error) {
    return selatan::fail(std::string("smtp: ") + error.what());
  }
  return {};
}

}  // namespace selatan::smtp
