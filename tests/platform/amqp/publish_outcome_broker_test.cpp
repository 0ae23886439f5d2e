// Publications against a broker of the tests' own in trouble: frozen once the queue is declared, and under a memory
// alarm. A publication whose message went out unanswered has an unknown outcome; one that never sent its message
// is a plain failure and leaves nothing in the queue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/amqp/broker_client.hpp"
#include "platform/amqp/publish.hpp"
#include "support/own_broker.hpp"

namespace selatan::amqp {
namespace {

using selatan::tests::OwnBroker;
using std::chrono::milliseconds;
using std::chrono::seconds;

class TroubledBrokerPublication : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto found = OwnBroker::find(&why);
    ASSERT_TRUE(found) << why;
    broker_.emplace(*found);
    ASSERT_TRUE(broker_->restore());
  }
  void TearDown() override {
    if (!broker_) return;
    EXPECT_TRUE(broker_->restore());
    for (const auto& queue : queues_) testing::delete_queue(broker_->uri(), queue);
  }
  std::string fresh_queue(const std::string& purpose) {
    static std::atomic<int> counter{0};
    std::string name = "selatan.troubled." + purpose + "." + std::to_string(::getpid()) + "." + std::to_string(++counter);
    testing::delete_queue(broker_->uri(), name);
    queues_.push_back(name);
    return name;
  }

  std::optional<OwnBroker> broker_;
  std::vector<std::string> queues_;
};

// The broker frozen between queue.declare-ok and the message: the message goes out, no close-ok comes within the
// bound, and the outcome is unknown. A publication begun while it is frozen never gets to send its message: a plain
// failure, and its queue holds nothing once the broker is back.
TEST_F(TroubledBrokerPublication, AFrozenBrokerLeavesTheOutcomeUnknownOnlyOnceTheMessageWentOut) {
  std::string after_declare = fresh_queue("frozen-after-declare");
  std::string while_frozen = fresh_queue("while-frozen");
  const Limits limits{seconds(5), seconds(1), seconds(1)};
  bool froze = false;
  auto sent = publish(broker_->uri(), after_declare, [&] {
    froze = broker_->freeze();
    return std::string("sent to a frozen broker");
  }, limits);
  ASSERT_TRUE(froze);
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.failure().outcome_unknown) << sent.error();
  EXPECT_EQ(sent.error(), std::string(kOutcomeUnknown) + "the broker at " + endpoint(broker_->uri()) +
                              " sent no channel.close-ok within 1 s of the message");

  bool built = false;
  auto refused = publish(broker_->uri(), while_frozen, [&] {
    built = true;
    return std::string("never sent");
  }, limits);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.failure().outcome_unknown) << refused.error();
  EXPECT_NE(refused.error().find("did not end within 1 s"), std::string::npos) << refused.error();
  EXPECT_FALSE(built);

  ASSERT_TRUE(broker_->thaw());
  auto declared = testing::declare_queue(broker_->uri(), while_frozen, {.passive = true});
  EXPECT_TRUE(declared.refusal.has_value() || declared.messages == 0) << "a plain failure published nothing";
  // Once awake the broker may well take the first message: its outcome was unknown, not failed.
  auto ok = publish(broker_->uri(), while_frozen, [] { return std::string("after the thaw"); });
  ASSERT_TRUE(ok.ok()) << ok.error();
  auto message = testing::get_message(broker_->uri(), while_frozen);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->body, "after the thaw");
}

// Under a memory alarm the broker blocks a connection that publishes and reads no more from it: the publication
// stops at once with an unknown outcome instead of waiting out its bound, and succeeds again once the alarm is over.
TEST_F(TroubledBrokerPublication, AMemoryAlarmStopsThePublicationAtOnceWithAnUnknownOutcome) {
  std::string queue = fresh_queue("alarm");
  const Limits limits{seconds(5), seconds(5), seconds(20)};
  ASSERT_TRUE(broker_->memory_alarm(true));
  std::optional<Result<void>> blocked;
  std::chrono::steady_clock::duration took{};
  // The alarm takes effect within a moment of the command; publications until then go through.
  const auto until = std::chrono::steady_clock::now() + seconds(10);
  while (!blocked && std::chrono::steady_clock::now() < until) {
    auto started = std::chrono::steady_clock::now();
    auto sent = publish(broker_->uri(), queue, [] { return std::string("under the alarm"); }, limits);
    took = std::chrono::steady_clock::now() - started;
    if (!sent) blocked = std::move(sent);
  }
  ASSERT_TRUE(blocked) << "no publication was blocked";
  EXPECT_TRUE(blocked->failure().outcome_unknown) << blocked->error();
  EXPECT_EQ(blocked->error().rfind(std::string(kOutcomeUnknown), 0), 0u) << blocked->error();
  EXPECT_NE(blocked->error().find("blocked the connection"), std::string::npos) << blocked->error();
  EXPECT_LT(took, limits.taken) << "the wait ends on connection.blocked, not at its bound";

  ASSERT_TRUE(broker_->memory_alarm(false));
  std::string after = fresh_queue("after-alarm");
  auto sent = publish(broker_->uri(), after, [] { return std::string("after the alarm"); }, limits);
  ASSERT_TRUE(sent.ok()) << sent.error();
  auto message = testing::get_message(broker_->uri(), after);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->body, "after the alarm");
}

}  // namespace
}  // namespace selatan::amqp
