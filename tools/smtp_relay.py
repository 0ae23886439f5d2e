#!/usr/bin/python3
r"""A small SMTP relay on loopback for selatan's tests and local runs.

It speaks the server side of a mail dialogue (greeting, EHLO/HELO, optional STARTTLS,
AUTH PLAIN without TLS, MAIL, RCPT, DATA, QUIT), keeps every mail it accepts, and can be told
to misbehave at any step. Standard library only.

  /usr/bin/python3 tools/smtp_relay.py [--port 2525] [--print] [--store DIR] [flags]

The first line on standard output is "listening on PORT" (so --port 0 picks a free port).

--store DIR writes DIR/log.txt, one line per event: "<session> <event> [<detail>]" where the
event is connect, command (the line as received, without its line end), tls, tls-failed,
stalled, message (its number and envelope), closed-by-client or closed-by-relay; and for the
n-th accepted mail DIR/message-n.wire (the bytes after the DATA reply up to and including the
closing ".\r\n", exactly as received) and DIR/message-n.eml (the mail with dot-stuffing undone).
--print writes every accepted mail to standard output.

Steps that can be scripted: greeting ehlo helo starttls auth mail rcpt data end quit
(end is the reply to the data's closing ".").
Replies to commands that came in one piece (PIPELINING) go out together, logged as "pipelined N". With --reply STEP=CODE[:TEXT] the step answers
CODE and TEXT; "|" in TEXT splits it into the lines of a multi-line reply. --raw STEP=LINE sends
LINE as the reply's only line, unparsed. --stall STEP never answers that step (the connection
stays open until the client leaves). --drop STEP closes the connection instead of answering.
--delay MS answers MS milliseconds late, as a relay far away would: once for each round trip, so the
replies to commands that came together (PIPELINING) go out together after one delay. --line-delay MS
sends the lines of a multi-line reply MS milliseconds apart (--ext lines make the EHLO reply long).
--refuse STEP=CODE[:TEXT] answers the rcpt, data or end step so for a recipient the first
--refuse-times times (default: always) it reaches that step, only for recipients containing
--refuse-match TEXT when given. --max-connections N greets a connection beyond N open at once with
421 and closes it. Offer PIPELINING with --ext PIPELINING; a session takes any number of mails, with
RSET between them. DATA without an accepted recipient is answered 554. With --store, DIR/accepted.txt
holds a line per accepted mail: the system's monotonic clock in seconds and the recipients.
"""

import argparse
import collections
import copy
import base64
import binascii
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time

STEPS = ("greeting", "ehlo", "helo", "starttls", "auth", "mail", "rcpt", "data", "end", "rset", "quit")

DEFAULT_REPLIES = {
    "greeting": (220, ["localhost ESMTP selatan test relay"]),
    "helo": (250, ["localhost"]),
    "starttls": (220, ["2.0.0 Ready to start TLS"]),
    "auth": (235, ["2.7.0 Authentication successful"]),
    "mail": (250, ["2.1.0 Ok"]),
    "rcpt": (250, ["2.1.5 Ok"]),
    "data": (354, ["End data with <CR><LF>.<CR><LF>"]),
    "end": (250, ["2.0.0 Ok: queued"]),
    "rset": (250, ["2.0.0 Ok"]),
    "quit": (221, ["2.0.0 Bye"]),
}

MAX_LINE = 65536
MAX_MESSAGE = 32 * 1024 * 1024


class EndSession(Exception):
    """The session is over: the client left, or the relay dropped or stalled it."""


def step_value(text, what):
    step, sep, value = text.partition("=")
    if not sep or step not in STEPS:
        raise argparse.ArgumentTypeError(f"{what} wants STEP=VALUE with STEP one of {', '.join(STEPS)}")
    return step, value


def parse_reply(text):
    step, value = step_value(text, "--reply")
    code, _, message = value.partition(":")
    if len(code) != 3 or not code.isdigit():
        raise argparse.ArgumentTypeError("--reply wants STEP=CODE[:TEXT] with a three-digit CODE")
    return step, (int(code), message.split("|"))


def parse_raw(text):
    return step_value(text, "--raw")


def parse_step(text):
    if text not in STEPS:
        raise argparse.ArgumentTypeError(f"STEP is one of {', '.join(STEPS)}")
    return text


def arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default 0: any free port)")
    parser.add_argument("--store", metavar="DIR", help="folder for log.txt and the accepted mails")
    parser.add_argument("--print", action="store_true", help="print every accepted mail on standard output")
    parser.add_argument("--tls-cert", metavar="PEM", help="certificate (chain) offered through STARTTLS")
    parser.add_argument("--tls-key", metavar="PEM", help="private key of --tls-cert")
    parser.add_argument("--user", help="accept AUTH PLAIN only for this user (default: any)")
    parser.add_argument("--password", help="accept AUTH PLAIN only with this password (default: any)")
    parser.add_argument("--no-auth", action="store_true", help="leave AUTH out of the EHLO reply")
    parser.add_argument("--ext", action="append", default=[], metavar="LINE",
                        help="one more EHLO extension line, as written (e.g. 8BITMIME, SMTPUTF8, 'auth PLAIN')")
    parser.add_argument("--reply", action="append", default=[], type=parse_reply, metavar="STEP=CODE[:TEXT]")
    parser.add_argument("--raw", action="append", default=[], type=parse_raw, metavar="STEP=LINE")
    parser.add_argument("--stall", action="append", default=[], type=parse_step, metavar="STEP")
    parser.add_argument("--drop", action="append", default=[], type=parse_step, metavar="STEP")
    parser.add_argument("--delay", type=int, default=0, metavar="MS",
                        help="answer every step this many milliseconds late (default 0)")
    parser.add_argument("--line-delay", type=int, default=0, metavar="MS",
                        help="send the lines of a multi-line reply this many milliseconds apart (default 0)")
    parser.add_argument("--refuse", action="append", default=[], type=parse_reply, metavar="STEP=CODE[:TEXT]",
                        help="refuse a recipient at rcpt, data or end (see --refuse-times, --refuse-match)")
    parser.add_argument("--refuse-times", type=int, metavar="N",
                        help="refuse each recipient only the first N times it reaches a --refuse step")
    parser.add_argument("--refuse-match", metavar="TEXT", help="refuse only recipients containing TEXT")
    parser.add_argument("--max-connections", type=int, metavar="N",
                        help="greet a connection beyond N open at once with 421 and close it")
    parser.add_argument("--only-session", type=int, metavar="N",
                        help="misbehave (--reply, --raw, --stall, --drop) only in the N-th connection")
    options = parser.parse_args()
    if bool(options.tls_cert) != bool(options.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    for step, _ in options.refuse:
        if step not in ("rcpt", "data", "end"):
            parser.error("--refuse takes the rcpt, data or end step")
    return options


class Journal:
    """The log file, the stored mails and the printed mails, shared by all sessions."""

    def __init__(self, folder, print_mails):
        self.lock = threading.Lock()
        self.folder = folder
        self.print_mails = print_mails
        self.sessions = 0
        self.messages = 0
        self.log = None
        self.accepted = None
        self.open_sessions = 0
        self.refusals = collections.Counter()
        if folder:
            os.makedirs(folder, exist_ok=True)
            self.log = open(os.path.join(folder, "log.txt"), "ab")
            self.accepted = open(os.path.join(folder, "accepted.txt"), "ab")

    def new_session(self):
        with self.lock:
            self.sessions += 1
            return self.sessions

    def enter(self, limit):
        """Counts a new open session; False when `limit` are open already."""
        with self.lock:
            if limit is not None and self.open_sessions >= limit:
                return False
            self.open_sessions += 1
            return True

    def leave(self):
        with self.lock:
            self.open_sessions -= 1

    def refuse(self, recipients, limit):
        """Whether a --refuse step refuses these recipients now; counts the refusal."""
        with self.lock:
            if limit is not None and all(self.refusals[r] >= limit for r in recipients):
                return False
            for r in recipients:
                self.refusals[r] += 1
            return True

    def event(self, session, name, detail=b""):
        if self.log is None:
            return
        if isinstance(detail, str):
            detail = detail.encode()
        line = f"{session} {name}".encode() + (b" " + detail if detail else b"") + b"\n"
        with self.lock:
            self.log.write(line)
            self.log.flush()

    def message(self, session, sender, recipients, wire, content):
        with self.lock:
            self.messages += 1
            number = self.messages
            if self.accepted is not None:
                self.accepted.write(f"{time.monotonic():.6f} ".encode() + b",".join(recipients) + b"\n")
                self.accepted.flush()
            if self.folder:
                for suffix, data in (("wire", wire), ("eml", content)):
                    with open(os.path.join(self.folder, f"message-{number}.{suffix}"), "wb") as out:
                        out.write(data)
            if self.print_mails:
                envelope = f"from <{sender.decode(errors='replace')}> to " + ", ".join(
                    f"<{r.decode(errors='replace')}>" for r in recipients)
                sys.stdout.write(f"=== mail {number} {envelope}\n")
                sys.stdout.write(content.decode("utf-8", errors="replace").replace("\r\n", "\n"))
                sys.stdout.write(f"=== end of mail {number}\n")
                sys.stdout.flush()
        detail = f"{number} from=<".encode() + sender + b"> to=" + b",".join(b"<" + r + b">" for r in recipients)
        self.event(session, "message", detail)
        return number


class Session(socketserver.BaseRequestHandler):
    """One client connection, from greeting to QUIT or disconnection."""

    def setup(self):
        self.journal = self.server.journal
        self.number = self.journal.new_session()
        self.options = self.server.options
        if self.options.only_session not in (None, self.number):
            self.options = self.server.well_behaved
        self.connection = self.request
        self.incoming = bytearray()
        self.outgoing = bytearray()
        self.replies = 0
        self.encrypted = False
        self.reset()

    def reset(self):
        self.sender = None
        self.recipients = []

    def handle(self):
        self.journal.event(self.number, "connect")
        if not self.journal.enter(self.server.options.max_connections):
            self.journal.event(self.number, "closed-by-relay", "(too many connections)")
            try:
                self.connection.sendall(b"421 4.7.0 Too many connections, try again later\r\n")
                self.connection.close()
            except OSError:
                pass
            return
        try:
            self.answer("greeting")
            while True:
                self.command(self.read_line(log=True))
        except EndSession:
            pass
        except (OSError, ssl.SSLError) as error:
            self.journal.event(self.number, "closed-by-client", f"({error.__class__.__name__})")
        finally:
            self.journal.leave()
            try:
                self.connection.close()
            except OSError:
                pass

    # Reading and answering.

    def flush(self):
        """Sends the replies not yet sent, after the round trip's delay."""
        if not self.outgoing:
            return
        if self.options.delay:
            time.sleep(self.options.delay / 1000)
        if self.replies > 1:
            self.journal.event(self.number, "pipelined", str(self.replies))
        self.replies = 0
        self.connection.sendall(bytes(self.outgoing))
        self.outgoing.clear()

    def next_line(self):
        """The next line as received (with its line end), b"" once the client has left; the replies to what
        came before go out first whenever no whole line is waiting."""
        while True:
            end = self.incoming.find(b"\n")
            if end >= 0 or len(self.incoming) >= MAX_LINE:
                end = end + 1 if end >= 0 else MAX_LINE
                line = bytes(self.incoming[:end])
                del self.incoming[:end]
                return line
            self.flush()
            data = self.connection.recv(65536)
            if not data:
                return b""
            self.incoming += data

    def read_line(self, log):
        line = self.next_line()
        if not line:
            self.journal.event(self.number, "closed-by-client")
            raise EndSession()
        text = line[:-2] if line.endswith(b"\r\n") else line.rstrip(b"\n")
        if log:
            self.journal.event(self.number, "command", text)
        return text

    def send(self, code, lines):
        self.replies += 1
        for index, text in enumerate(lines):
            mark = " " if index == len(lines) - 1 else "-"
            self.outgoing += f"{code:03d}{mark}".encode() + text.encode() + b"\r\n"
            if self.options.line_delay and index < len(lines) - 1:
                self.flush()
                time.sleep(self.options.line_delay / 1000)

    def answer(self, step, default=None):
        """Sends the reply of `step` (scripted or default); returns its code."""
        if step in self.options.stall:
            self.flush()
            self.journal.event(self.number, "stalled", step)
            self.incoming.clear()
            while self.connection.recv(65536):
                pass
            self.journal.event(self.number, "closed-by-client")
            raise EndSession()
        if step in self.options.drop:
            self.flush()
            self.journal.event(self.number, "closed-by-relay", f"(dropped at {step})")
            self.connection.shutdown(socket.SHUT_RDWR)
            raise EndSession()
        raw = dict(self.options.reply_raw).get(step)
        if raw is not None:
            self.outgoing += raw.encode() + b"\r\n"
            self.replies += 1
            return int(raw[:3]) if raw[:3].isdigit() else 0
        refusal = dict(self.options.refuse).get(step)
        if refusal is not None:
            recipients = self.recipients if step != "rcpt" else [self.candidate]
            match = self.options.refuse_match
            if (recipients and all(match is None or match.encode() in r for r in recipients)
                    and self.journal.refuse(recipients, self.options.refuse_times)):
                self.journal.event(self.number, "refused", f"{step} {refusal[0]}")
                self.send(*refusal)
                return refusal[0]
        code, lines = dict(self.options.reply).get(step) or default or DEFAULT_REPLIES[step]
        self.send(code, lines)
        return code

    # The commands.

    def command(self, text):
        verb, _, argument = text.partition(b" ")
        verb = verb.upper()
        if verb == b"EHLO":
            self.reset()
            self.answer("ehlo", (250, self.ehlo_lines(argument)))
        elif verb == b"HELO":
            self.reset()
            self.answer("helo")
        elif verb == b"STARTTLS" and not self.encrypted:
            if self.answer("starttls") == 220:
                self.start_tls()
        elif verb == b"AUTH":
            self.auth(argument)
        elif verb == b"MAIL" and text[:10].upper() == b"MAIL FROM:":
            if self.answer("mail") == 250:
                self.sender = text[10:].split(b" ")[0].strip(b"<>")
                self.recipients = []
        elif verb == b"RCPT" and text[:8].upper() == b"RCPT TO:":
            self.candidate = text[8:].split(b" ")[0].strip(b"<>")
            if 250 <= self.answer("rcpt") <= 259:
                self.recipients.append(self.candidate)
        elif verb == b"DATA":
            if not self.recipients and not self.scripted("data"):
                self.send(554, ["5.5.1 Error: no valid recipients"])
            elif self.answer("data") == 354:
                self.data()
        elif verb == b"RSET":
            self.reset()
            self.answer("rset")
        elif verb == b"NOOP":
            self.send(250, ["2.0.0 Ok"])
        elif verb == b"QUIT":
            code = self.answer("quit")
            self.flush()
            if code == 221:
                self.journal.event(self.number, "closed-by-relay")
                raise EndSession()
        else:
            self.send(500, ["5.5.2 Error: command not recognized"])

    def ehlo_lines(self, argument):
        lines = [f"localhost greets {argument.decode(errors='replace')}"]
        if self.server.tls_context is not None and not self.encrypted:
            lines.append("STARTTLS")
        if not self.options.no_auth:
            lines.append("AUTH PLAIN")
        return lines + self.options.ext

    def start_tls(self):
        self.flush()
        self.incoming.clear()
        if self.server.tls_context is None:
            self.journal.event(self.number, "tls-failed", "(no certificate given)")
            self.connection.close()
            raise EndSession()
        try:
            self.connection = self.server.tls_context.wrap_socket(self.connection, server_side=True)
        except (OSError, ssl.SSLError) as error:
            self.journal.event(self.number, "tls-failed", str(error))
            raise EndSession()
        self.encrypted = True
        self.reset()
        self.journal.event(self.number, "tls")

    def scripted(self, step):
        return (step in self.options.stall or step in self.options.drop
                or step in dict(self.options.reply) or step in dict(self.options.reply_raw))

    def auth(self, argument):
        mechanism, _, response = argument.partition(b" ")
        if mechanism.upper() != b"PLAIN":
            self.send(504, ["5.5.4 Unrecognized authentication type"])
            return
        scripted = self.scripted("auth")
        if scripted:
            if self.answer("auth") != 334:
                return
            response = b""
        if not response:
            # A challenge: the client's next line answers it, "*" cancels.
            if not scripted:
                self.send(334, [""])
            response = self.read_line(log=True)
            if response == b"*":
                self.send(501, ["5.7.0 Authentication aborted"])
                return
        if self.credentials_match(response):
            self.send(235, ["2.7.0 Authentication successful"])
        else:
            self.send(535, ["5.7.8 Authentication credentials invalid"])

    def credentials_match(self, encoded):
        try:
            _, user, password = base64.b64decode(encoded, validate=True).split(b"\0", 2)
        except (binascii.Error, ValueError):
            return False
        if self.options.user is not None and user != self.options.user.encode():
            return False
        if self.options.password is not None and password != self.options.password.encode():
            return False
        return True

    def data(self):
        wire = bytearray()
        content = bytearray()
        while True:
            line = self.next_line()
            if not line:
                self.journal.event(self.number, "closed-by-client")
                raise EndSession()
            wire += line
            if len(wire) > MAX_MESSAGE:
                self.send(552, ["5.3.4 Message too big"])
                self.flush()
                self.journal.event(self.number, "closed-by-relay", "(message too big)")
                raise EndSession()
            if line in (b".\r\n", b".\n"):
                break
            content += line[1:] if line.startswith(b".") else line
        if self.answer("end") == 250:
            self.journal.message(self.number, self.sender or b"", self.recipients, bytes(wire), bytes(content))
        self.reset()


class Relay(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 1024  # many clients may connect at once

    def __init__(self, options):
        self.address_family = socket.AF_INET6 if ":" in options.host else socket.AF_INET
        self.options = options
        self.journal = Journal(options.store, options.print)
        self.tls_context = None
        if options.tls_cert:
            self.tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls_context.load_cert_chain(options.tls_cert, options.tls_key)
        self.well_behaved = copy.copy(options)
        self.well_behaved.reply, self.well_behaved.reply_raw = [], []
        self.well_behaved.stall, self.well_behaved.drop = set(), set()
        self.well_behaved.refuse = []
        super().__init__((options.host, options.port), Session)


def main():
    options = arguments()
    options.reply_raw = options.raw
    options.stall = set(options.stall)
    options.drop = set(options.drop)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with Relay(options) as relay:
        sys.stdout.write(f"listening on {relay.server_address[1]}\n")
        sys.stdout.flush()
        try:
            relay.serve_forever()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
