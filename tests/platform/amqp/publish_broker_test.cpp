// Queue publications against the real broker (AMQP_URL): each message read back with basic.get, the
// queue's flags checked by declaring it again, and the refusals: a queue that exists as durable, a wrong
// password, an unknown virtual host, a broker that is not there. No test leaves a socket open.
#include <amqp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/amqp/publish.hpp"
#include "platform/amqp/publish_outcome.hpp"
#include "platform/amqp/broker_client.hpp"
#include "platform/amqp/open_descriptors.hpp"

namespace selatan::amqp {
using testing::publish_outcome;
namespace {

using testing::declare_queue;
using testing::delete_queue;
using testing::get_message;
using testing::open_descriptors;
using testing::QueueFlags;

// Far above what a refusal takes on loopback, far below the 30 s limits that a refusal must not wait
// out: a guard against waiting, not a measure of speed.
constexpr auto kMuchLessThanTheLimits = std::chrono::seconds(10);

class BrokerPublication : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    auto broker = testing::test_broker(&why);
    ASSERT_TRUE(broker.has_value()) << why;
    broker_ = *broker;
  }

  void TearDown() override {
    for (const auto& queue : queues_) delete_queue(broker_, queue);
  }

  // A queue name of this test alone, absent from the broker.
  std::string fresh_queue(const std::string& purpose) {
    static std::atomic<int> counter{0};
    std::string name = "selatan.test." + purpose + "." + std::to_string(::getpid()) + "." + std::to_string(++counter);
    delete_queue(broker_, name);
    queues_.push_back(name);
    return name;
  }

  // Publishes and counts the calls of the body builder.
  std::optional<std::string> publish_counting(const Uri& uri, const std::string& queue, const std::string& body,
                                              int& built) {
    return publish_outcome(uri, queue, [&] {
      ++built;
      return body;
    });
  }

  Uri broker_;
  std::vector<std::string> queues_;
};

TEST_F(BrokerPublication, DeliversTheBodyByteForByteAsATransientTextPlainMessage) {
  std::string large;
  for (int i = 0; large.size() < 300000; ++i) large += "line " + std::to_string(i) + " <&> \xe2\x80\xa8\n";
  const std::vector<std::string> bodies = {
      "{ \"Email\" :\"ani@example.com\",\n  \"Full_name\": \"Ani <&>\", \"Unknown\": [1, 2.50, null] }",
      "",
      std::string("nul\0inside and \xff\xfe bytes", 24),
      large,  // larger than the broker's frame size: several body frames
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE("body of " + std::to_string(body.size()) + " bytes");
    std::string queue = fresh_queue("body");
    int descriptors = open_descriptors();
    int built = 0;
    auto failed = publish_counting(broker_, queue, body, built);
    ASSERT_FALSE(failed.has_value()) << *failed;
    EXPECT_EQ(built, 1);
    EXPECT_EQ(open_descriptors(), descriptors);

    auto message = get_message(broker_, queue);
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(message->body == body) << "the body differs";
    EXPECT_EQ(message->property_flags, AMQP_BASIC_CONTENT_TYPE_FLAG) << "content type and nothing else";
    EXPECT_EQ(message->content_type, "text/plain");
    EXPECT_EQ(message->delivery_mode, 0);
    EXPECT_FALSE(get_message(broker_, queue).has_value()) << "exactly one message";
  }
}

TEST_F(BrokerPublication, DeclaresTheQueueNeitherDurableNorExclusiveNorAutoDeleted) {
  std::string queue = fresh_queue("flags");
  auto failed = publish_outcome(broker_, queue, [] { return std::string("first"); });
  ASSERT_FALSE(failed.has_value()) << *failed;

  // Still there after the publication's connection closed, so not exclusive to it.
  auto passive = declare_queue(broker_, queue, {.passive = true});
  ASSERT_FALSE(passive.refusal.has_value()) << *passive.refusal;
  EXPECT_EQ(passive.messages, 1u);

  // Declaring it again with the same flags and no arguments is accepted; any other flag is not.
  auto same = declare_queue(broker_, queue, {});
  EXPECT_FALSE(same.refusal.has_value()) << *same.refusal;
  auto durable = declare_queue(broker_, queue, {.durable = true});
  ASSERT_TRUE(durable.refusal.has_value());
  EXPECT_NE(durable.refusal->find("durable"), std::string::npos) << *durable.refusal;
  auto auto_delete = declare_queue(broker_, queue, {.auto_delete = true});
  ASSERT_TRUE(auto_delete.refusal.has_value());
  EXPECT_NE(auto_delete.refusal->find("auto_delete"), std::string::npos) << *auto_delete.refusal;

  // A second publication finds the queue as it left it.
  failed = publish_outcome(broker_, queue, [] { return std::string("second"); });
  ASSERT_FALSE(failed.has_value()) << *failed;
  EXPECT_EQ(get_message(broker_, queue)->body, "first");
  EXPECT_EQ(get_message(broker_, queue)->body, "second");
}

TEST_F(BrokerPublication, FailsAndPublishesNothingWhenTheQueueExistsAsDurable) {
  std::string queue = fresh_queue("durable");
  auto made = declare_queue(broker_, queue, {.durable = true});
  ASSERT_FALSE(made.refusal.has_value()) << *made.refusal;

  int descriptors = open_descriptors();
  int built = 0;
  auto failed = publish_counting(broker_, queue, "never", built);
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->find("406 PRECONDITION_FAILED"), std::string::npos) << *failed;
  EXPECT_NE(failed->find("queue.declare"), std::string::npos) << *failed;
  EXPECT_EQ(built, 0) << "the body is built only once the queue is declared";
  EXPECT_EQ(open_descriptors(), descriptors);

  auto passive = declare_queue(broker_, queue, {.passive = true, .durable = true});
  ASSERT_FALSE(passive.refusal.has_value()) << *passive.refusal;
  EXPECT_EQ(passive.messages, 0u);
}

// Refusals before the queue: each an error soon, nothing built, nothing left open.
TEST_F(BrokerPublication, RefusedLoginsVirtualHostsAndAbsentBrokersFailSoon) {
  // A port on which nothing listens: bound once, then released.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
  int free_port = ntohs(address.sin_port);
  ::close(probe);

  struct Case {
    std::string name;
    Uri uri;
    std::string says;
  };
  Uri wrong_password = broker_;
  wrong_password.password = "Wr0ng-Passw0rd";
  Uri unknown_vhost = broker_;
  unknown_vhost.vhost = "selatan-no-such-vhost-" + std::to_string(::getpid());
  Uri down = broker_;
  down.port = free_port;
  Uri tls_to_plain = broker_;
  tls_to_plain.scheme = "amqps";
  tls_to_plain.tls = true;
  const std::vector<Case> cases = {
      {"wrong password", wrong_password, "refused the login of user '" + broker_.user + "'"},
      {"unknown virtual host", unknown_vhost, "530 NOT_ALLOWED"},
      {"broker down", down, "Connection refused"},
      {"TLS to a plain listener", tls_to_plain, "over TLS"},
  };
  std::string queue = fresh_queue("refused");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int descriptors = open_descriptors();
    int built = 0;
    auto started = std::chrono::steady_clock::now();
    auto failed = publish_counting(c.uri, queue, "never", built);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(failed.has_value());
    EXPECT_NE(failed->find(c.says), std::string::npos) << *failed;
    EXPECT_EQ(failed->find("Wr0ng"), std::string::npos) << *failed;
    EXPECT_LT(took, kMuchLessThanTheLimits);
    EXPECT_EQ(built, 0);
    EXPECT_EQ(open_descriptors(), descriptors);
  }
  auto passive = declare_queue(broker_, queue, {.passive = true});
  EXPECT_TRUE(passive.refusal.has_value()) << "no publication declared the queue";
}

}  // namespace
}  // namespace selatan::amqp
