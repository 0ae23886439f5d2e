// The exchange of a publication as a broker sees it, against a scripted peer on loopback: the handshake
// (PLAIN only, client properties, locale, tune values, virtual host), channel 1, the queue's flags, the
// publish and its frames, the closes and their texts, and what is (not) sent after the peer closes
// something itself or goes silent.
#include <amqp.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/amqp/publish.hpp"
#include "platform/amqp/publish_outcome.hpp"
#include "platform/amqp/open_descriptors.hpp"
#include "platform/amqp/scripted_broker.hpp"

namespace selatan::amqp {
namespace {

using testing::Fault;
using testing::publish_outcome;
using testing::open_descriptors;
using testing::Script;
using testing::ScriptedBroker;
using testing::Seen;

// The password holds a colon, an at sign and a two-byte UTF-8 letter, so a login that splits,
// escapes or shortens it shows up in the PLAIN response that the exchange test compares byte by
// byte.
Uri peer_uri(int port) {
  Uri uri;
  uri.scheme = "amqp";
  uri.host = "127.0.0.1";
  uri.port = port;
  uri.user = "ledger";
  uri.password = "pa:ss@w\xc3\xb6rd";
  uri.vhost = "back-office";
  return uri;
}

// What one publication left behind on both sides: failed is empty when it succeeded, seen is the
// peer's record, and built counts how often the body builder ran, which tells a failure before the
// message from a later one.
struct Outcome {
  std::optional<std::string> failed;
  Seen seen;
  int built = 0;
};

// Plays one publication against a fresh scripted peer and checks on every call that no descriptor
// leaks. It goes through publish_outcome and so keeps only the error text; a test that needs the
// outcome_unknown flag has to call publish itself.
Outcome run_against(const Script& script, const std::string& queue, const std::string& body, const Limits& limits = {}) {
  ScriptedBroker peer(script);
  Outcome run;
  // Counted once the peer is constructed, so that what its constructor has opened by then belongs
  // to the baseline and not to the publication.
  int descriptors = open_descriptors();
  run.failed = publish_outcome(peer_uri(peer.port()), queue, [&] {
    ++run.built;
    return body;
  }, limits);
  run.seen = peer.finish();  // the peer has closed its end too
  EXPECT_EQ(open_descriptors(), descriptors) << "a socket was left open";
  EXPECT_EQ(run.seen.problem, "");
  return run;
}

TEST(PublicationWire, SendsTheWholeExchangeInOrder) {
  Script script;
  // 4096 is the smallest frame size the protocol allows, so the 10000-byte body below has to be
  // split over several frames.
  script.frame_max = 4096;
  std::string body;
  // The letters repeat every 26 bytes, which does not divide the 4088-byte frame payload: the
  // second frame starts at offset 4088 with 'g' (4088 % 26 = 6) and the third at 8176 with 'm'
  // (8176 % 26 = 12). Swapped or repeated frames therefore change the body.
  for (int i = 0; body.size() < 10000; ++i) body.push_back(static_cast<char>('a' + i % 26));
  body.resize(10000);

  Outcome run = run_against(script, "createKonsumens", body);
  ASSERT_FALSE(run.failed.has_value()) << *run.failed;
  const Seen& seen = run.seen;

  // The explicit length is needed because the header holds NUL bytes; built from the bare literal,
  // the string would end after "AMQP".
  EXPECT_EQ(seen.protocol_header, std::string("AMQP\0\0\x09\x01", 8));
  // Only what the client sent is listed, with the channel number after the @. Body frames are not
  // in this list; their sizes are checked through body_frames further down.
  EXPECT_EQ(seen.methods, (std::vector<std::string>{
                              "connection.start-ok@0", "connection.tune-ok@0", "connection.open@0",
                              "channel.open@1", "queue.declare@1", "basic.publish@1", "(content header)",
                              "channel.close@1", "connection.close@0"}));

  // connection.start-ok: PLAIN with NUL, user, NUL, password; our properties; en_US.
  EXPECT_EQ(seen.mechanism, "PLAIN");
  // 19 bytes: a NUL, 6 for the user, a NUL, and 11 for the password, whose accented letter takes
  // two. The length must be given here too, as the string begins with a NUL.
  EXPECT_EQ(seen.response, std::string("\0ledger\0pa:ss@w\xc3\xb6rd", 19));
  EXPECT_EQ(seen.locale, "en_US");
  std::vector<std::string> keys;
  for (const auto& [key, value] : seen.client_properties) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"capabilities", "platform", "product", "version"}));
  EXPECT_EQ(seen.client_properties.at("product"), "selatan");
  EXPECT_FALSE(seen.client_properties.at("version").empty());
  EXPECT_FALSE(seen.client_properties.at("platform").empty());
  // RabbitMQ sends connection.blocked only to clients that announce this capability, so without it
  // a publication under a memory alarm would wait out its bound instead of stopping at once.
  EXPECT_EQ(seen.capabilities, (std::map<std::string, std::string>{{"basic.nack", "true"},
                                                                    {"connection.blocked", "true"},
                                                                    {"consumer_cancel_notify", "true"},
                                                                    {"publisher_confirms", "true"}}));

  EXPECT_EQ(seen.tune_channel_max, 2047);
  EXPECT_EQ(seen.tune_frame_max, 4096u);
  EXPECT_EQ(seen.tune_heartbeat, 10);
  EXPECT_EQ(seen.vhost, "back-office");

  EXPECT_EQ(seen.declared_queue, "createKonsumens");
  // The flags are part of the contract with everyone else who declares the queue: a broker refuses
  // to redeclare an existing queue with a different durable, exclusive or auto-delete setting.
  // QueueDrain declares its queues with the same flags off.
  EXPECT_FALSE(seen.passive);
  EXPECT_FALSE(seen.durable);
  EXPECT_FALSE(seen.exclusive);
  EXPECT_FALSE(seen.auto_delete);
  EXPECT_FALSE(seen.nowait);
  EXPECT_EQ(seen.declare_arguments, 0);

  EXPECT_EQ(seen.exchange, "");
  EXPECT_EQ(seen.routing_key, "createKonsumens");
  EXPECT_FALSE(seen.mandatory);
  EXPECT_FALSE(seen.immediate);
  EXPECT_EQ(seen.property_flags, AMQP_BASIC_CONTENT_TYPE_FLAG);
  EXPECT_EQ(seen.content_type, "text/plain");
  EXPECT_EQ(seen.header_body_size, 10000u);
  // Each frame spends 8 of its 4096 bytes on framing, 7 for the header and 1 for the end marker,
  // which leaves 4088 for the body: 4088 + 4088 + 1824 = 10000.
  EXPECT_EQ(seen.body_frames, (std::vector<std::size_t>{4088, 4088, 1824})) << "frames of at most 4096 bytes";
  EXPECT_TRUE(seen.body == body);

  // The size is asserted first because the lines after it index both entries. The channel has to
  // be closed before the connection that carries it.
  ASSERT_EQ(seen.closes.size(), 2u);
  EXPECT_EQ(seen.closes[0].channel, 1);
  EXPECT_EQ(seen.closes[0].code, 200);
  EXPECT_EQ(seen.closes[0].text, "");
  EXPECT_EQ(seen.closes[0].class_id, 0);
  EXPECT_EQ(seen.closes[0].method_id, 0);
  EXPECT_EQ(seen.closes[1].channel, 0);
  EXPECT_EQ(seen.closes[1].code, 200);
  EXPECT_EQ(seen.closes[1].text, "kthxbai");
}

// The peer answers the declaration with another name than the one asked for, so the test passes
// only if the routing key is taken from queue.declare-ok and not from the caller's argument.
TEST(PublicationWire, RoutesByTheNameTheDeclarationReturned) {
  Script script;
  script.declared_name = "amq.gen-JzTY20BRgKO-HjmUJj0wLg";
  Outcome run = run_against(script, "", "to a named queue");
  ASSERT_FALSE(run.failed.has_value()) << *run.failed;
  EXPECT_EQ(run.seen.declared_queue, "");
  EXPECT_EQ(run.seen.routing_key, "amq.gen-JzTY20BRgKO-HjmUJj0wLg");
}

// Each limit follows its own rule. A proposed channel maximum is accepted as it is, even above
// 2047, and only 0 is replaced by 2047. The frame size is echoed unchanged, 0 included. The
// heartbeat is the lower of the proposal and 10, where 0 does not count as lower: 60 gives 10, 5
// stays 5, and 0 gives 10.
TEST(PublicationWire, TunesByTheBrokersProposal) {
  struct Case {
    uint16_t channel_max;
    uint32_t frame_max;
    uint16_t heartbeat;
    uint16_t want_channel_max;
    uint32_t want_frame_max;
    uint16_t want_heartbeat;
  };
  const std::vector<Case> cases = {
      {2047, 131072, 60, 2047, 131072, 10},
      {0, 0, 0, 2047, 0, 10},  // no limits proposed; heartbeat 0 is not lower
      {65535, 8192, 5, 65535, 8192, 5},
      {4000, 262144, 10, 4000, 262144, 10},
      {1, 4096, 1, 1, 4096, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("proposed " + std::to_string(c.channel_max) + "/" + std::to_string(c.frame_max) + "/" +
                 std::to_string(c.heartbeat));
    Script script;
    script.channel_max = c.channel_max;
    script.frame_max = c.frame_max;
    script.heartbeat = c.heartbeat;
    Outcome run = run_against(script, "q", "tuned");
    ASSERT_FALSE(run.failed.has_value()) << *run.failed;
    EXPECT_EQ(run.seen.tune_channel_max, c.want_channel_max);
    EXPECT_EQ(run.seen.tune_frame_max, c.want_frame_max);
    EXPECT_EQ(run.seen.tune_heartbeat, c.want_heartbeat);
    EXPECT_EQ(run.seen.body, "tuned");
  }
}

// The check falls between start-ok and tune-ok: the login has already gone out when the proposal
// of 512 arrives, and after that the client sends nothing more, not even a close.
TEST(PublicationWire, RefusesFramesBelowTheProtocolMinimumBeforeTuneOk) {
  Script script;
  script.frame_max = 512;
  Outcome run = run_against(script, "q", "never");
  ASSERT_TRUE(run.failed.has_value());
  EXPECT_NE(run.failed->find("below the protocol's minimum of 4096"), std::string::npos) << *run.failed;
  EXPECT_EQ(run.seen.methods, (std::vector<std::string>{"connection.start-ok@0"}));
}

// The offer contains the letters PLAIN inside AMQPLAIN, so a plain substring search would wrongly
// find the mechanism; the list has to be compared word by word. The password must not be sent in
// this case, hence the check that no start-ok went out.
TEST(PublicationWire, SendsNoLoginWhenTheBrokerDoesNotOfferPlain) {
  Script script;
  script.mechanisms = "AMQPLAIN EXTERNAL";
  Outcome run = run_against(script, "q", "never");
  ASSERT_TRUE(run.failed.has_value());
  EXPECT_NE(run.failed->find("does not offer the PLAIN mechanism (it offers: AMQPLAIN EXTERNAL)"), std::string::npos)
      << *run.failed;
  EXPECT_TRUE(run.seen.methods.empty()) << "no connection.start-ok";
  EXPECT_EQ(run.built, 0);
}

// Whatever the peer closes itself is not closed again; what stays open is closed in order.
TEST(PublicationWire, ClosesOnlyWhatThePeerLeftOpen) {
  // The field says is a fragment looked for in the error text, while methods must match the peer's
  // record exactly.
  struct Case {
    std::string name;
    Fault fault;
    std::string says;
    std::vector<std::string> methods;
    std::vector<uint16_t> close_codes;  // of the closes the client sent
  };
  // A connection.close from the peer is answered with close-ok and ends the exchange, so the
  // client sends no close of its own. A channel.close from the peer leaves the connection open:
  // the client answers it on channel 1 and then closes the connection with code 200. In the last
  // case no basic.publish appears, so the waiting close must be noticed before the message is
  // written.
  const std::vector<Case> cases = {
      {"virtual host refused", Fault::close_connection_on_open, "530 NOT_ALLOWED - vhost back-office not found",
       {"connection.start-ok@0", "connection.tune-ok@0", "connection.open@0", "connection.close-ok@0"}, {}},
      {"channel refused", Fault::close_connection_on_channel_open, "channel.open: the broker at 127.0.0.1:",
       {"connection.start-ok@0", "connection.tune-ok@0", "connection.open@0", "channel.open@1",
        "connection.close-ok@0"},
       {}},
      {"queue refused", Fault::close_channel_on_declare, "queue.declare: the broker at 127.0.0.1:",
       {"connection.start-ok@0", "connection.tune-ok@0", "connection.open@0", "channel.open@1", "queue.declare@1",
        "channel.close-ok@1", "connection.close@0"},
       {200}},
      {"channel closed before the publish", Fault::close_channel_after_declare_ok, "basic.publish: the broker at",
       {"connection.start-ok@0", "connection.tune-ok@0", "connection.open@0", "channel.open@1", "queue.declare@1",
        "channel.close-ok@1", "connection.close@0"},
       {200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.fault = c.fault;
    Outcome run = run_against(script, "updateKonsumens", "never published");
    ASSERT_TRUE(run.failed.has_value());
    EXPECT_NE(run.failed->find(c.says), std::string::npos) << *run.failed;
    EXPECT_EQ(run.seen.methods, c.methods);
    std::vector<uint16_t> codes;
    for (const auto& close : run.seen.closes) codes.push_back(close.code);
    EXPECT_EQ(codes, c.close_codes);
    EXPECT_EQ(run.seen.body, "");
  }
}

// The message counts as taken only once the channel.close after it is answered. A message that went out with no
// close-ok after it has an unknown outcome; connection.blocked ends the wait at once, and before the message it
// stops the publication with nothing published. Nothing more is sent to a broker that blocked or went silent.
TEST(PublicationWire, TellsAnUnknownOutcomeWhenTheCloseAfterTheMessageIsNotAnswered) {
  const std::vector<std::string> opening = {"connection.start-ok@0", "connection.tune-ok@0", "connection.open@0",
                                            "channel.open@1", "queue.declare@1"};
  // Works on a copy of the opening, so each case gets the common five methods followed by its own.
  auto then = [&](std::vector<std::string> rest) {
    std::vector<std::string> methods = opening;
    methods.insert(methods.end(), rest.begin(), rest.end());
    return methods;
  };
  struct Case {
    std::string name;
    Fault fault;
    bool unknown;
    std::string says;
    std::vector<std::string> methods;
    std::string body;  // as the peer got it
    bool at_once;      // without waiting out its bound
  };
  // In every case with an unknown outcome the message and the channel.close behind it have gone
  // out. Only the first case stops before basic.publish, which is why its failure is a plain one
  // and the peer's body stays empty.
  const std::vector<Case> cases = {
      {"blocked before the message", Fault::blocked_after_declare_ok, false,
       "basic.publish: the broker at 127.0.0.1:", then({}), "", true},
      {"blocked on the message", Fault::blocked_on_publish, true,
       "channel.close: the broker at 127.0.0.1:", then({"basic.publish@1", "(content header)", "channel.close@1"}),
       "maybe published", true},
      {"silent after the message", Fault::silent_after_publish, true, "sent no channel.close-ok within 1 s",
       then({"basic.publish@1", "(content header)", "channel.close@1"}), "maybe published", false},
      {"connection closed after the message", Fault::close_connection_after_publish, true,
       "320 CONNECTION_FORCED", then({"basic.publish@1", "(content header)", "channel.close@1", "connection.close-ok@0"}),
       "maybe published", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.fault = c.fault;
    auto started = std::chrono::steady_clock::now();
    ScriptedBroker peer(script);
    // A bound that the cases ending at once would plainly not reach; the silent peer's is short.
    const std::chrono::milliseconds bound = c.at_once ? std::chrono::seconds(20) : std::chrono::seconds(1);
    // Calls publish directly because publish_outcome would drop the outcome_unknown flag. The
    // third limit bounds the wait for the answer after the message; the first two are wide enough
    // that they do not decide any case.
    auto sent = publish(peer_uri(peer.port()), "createKonsumens", [] { return std::string("maybe published"); },
                        Limits{std::chrono::seconds(30), std::chrono::seconds(30), bound});
    auto took = std::chrono::steady_clock::now() - started;
    const Seen& seen = peer.finish();
    EXPECT_EQ(seen.problem, "");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.failure().outcome_unknown, c.unknown) << sent.error();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The prefix must be there when the outcome is unknown and absent when it is not, which keeps
    // the text and the flag in agreement.
    EXPECT_EQ(sent.error().rfind(std::string(kOutcomeUnknown), 0) == 0, c.unknown) << sent.error();
    EXPECT_NE(sent.error().find(c.says), std::string::npos) << sent.error();
    if (c.fault == Fault::blocked_after_declare_ok || c.fault == Fault::blocked_on_publish) {
      EXPECT_NE(sent.error().find("blocked the connection (low on memory)"), std::string::npos) << sent.error();
    }
    EXPECT_EQ(seen.methods, c.methods);
    EXPECT_EQ(seen.body, c.body);
    if (c.at_once) {
      EXPECT_LT(took, bound) << "the wait ends at once, not at its bound";
    } else {
      EXPECT_GE(took, bound) << "the bound was waited out";
    }
  }
}

TEST(PublicationWire, GivesUpOnAPeerThatNeverAnswersTheHandshake) {
  Script script;
  script.fault = Fault::silent_from_start;
  // The first limit covers the TCP connection, which this peer accepts, and the second the
  // handshake, so it is the 300 ms that run out. The third keeps its default.
  Outcome run = run_against(script, "q", "never", Limits{std::chrono::seconds(30), std::chrono::milliseconds(300)});
  ASSERT_TRUE(run.failed.has_value());
  EXPECT_NE(run.failed->find("did not end within 300 ms"), std::string::npos) << *run.failed;
  EXPECT_EQ(run.seen.protocol_header, std::string("AMQP\0\0\x09\x01", 8));
  EXPECT_EQ(run.built, 0);
}

// After the handshake a broker silent for one and a half heartbeats (here 1 s) is taken as lost, and
// nothing more is sent to it: no close.
TEST(PublicationWire, TakesABrokerSilentAfterTheHandshakeAsLost) {
  Script script;
  // The client takes the lower heartbeat, so the proposal of 1 brings the loss down to about 1.5
  // s; with its own 10 it would take 15 s.
  script.heartbeat = 1;
  script.fault = Fault::silent_on_channel_open;
  Outcome run = run_against(script, "q", "never");
  ASSERT_TRUE(run.failed.has_value());
  EXPECT_NE(run.failed->find("channel.open with the broker at"), std::string::npos) << *run.failed;
  EXPECT_EQ(run.seen.methods, (std::vector<std::string>{"connection.start-ok@0", "connection.tune-ok@0",
                                                        "connection.open@0", "channel.open@1"}));
  EXPECT_TRUE(run.seen.closes.empty());
}

TEST(PublicationWire, GivesUpOnATcpConnectionThatIsNeverAccepted) {
  // A listener whose backlog is full drops further connection requests unanswered.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind picks a free one; getsockname then writes the chosen port
  // back for the fillers and the publication to use.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  std::vector<int> fillers;
  // With a backlog of 0 Linux still queues one connection, so three attempts are more than enough
  // to fill it.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a connect whose request is dropped would otherwise hang the test
    // itself.
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  ::usleep(100000);

  // Taken after the listener and the fillers are open, so that only the publication's own socket
  // can change the count.
  int descriptors = open_descriptors();
  auto failed = publish_outcome(peer_uri(ntohs(address.sin_port)), "q", [] { return std::string("never"); },
                        Limits{std::chrono::milliseconds(300), std::chrono::seconds(30)});
  EXPECT_EQ(open_descriptors(), descriptors);
  // Closed ahead of the assertion below, which leaves the test on failure and would skip the
  // cleanup.
  for (int filler : fillers) ::close(filler);
  ::close(listener);
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->find("no TCP connection within 300 ms"), std::string::npos) << *failed;
}

TEST(PublicationWire, ReportsABodyBuilderThatThrowsAndStillClosesInOrder) {
  ScriptedBroker peer(Script{});
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void. The builder runs after queue.declare, so its exception must become an error text while
  // both the channel and the connection are still closed properly, without a basic.publish.
  auto failed = publish_outcome(peer_uri(peer.port()), "q", []() -> std::string { throw std::runtime_error("no body today"); });
  const Seen& seen = peer.finish();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, "building the message body failed: no body today");
  EXPECT_EQ(seen.methods, (std::vector<std::string>{"connection.start-ok@0", "connection.tune-ok@0",
                                                    "connection.open@0", "channel.open@1", "queue.declare@1",
                                                    "channel.close@1", "connection.close@0"}));
}

}  // namespace
}  // namespace selatan::amqp
