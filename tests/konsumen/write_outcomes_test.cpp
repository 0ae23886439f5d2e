// Consumer writes over real HTTP while the service's broker (the tests' own) is in trouble: under a memory alarm,
// frozen, stopped and started again, with a consumer draining the queues all along. Every write answered 200 has its
// messages, every write answered 500 has none, and a 504 may go either way; " [x] Sent send data" is written once
// for each message the broker took.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "platform/amqp/broker_client.hpp"
#include "platform/amqp/queue_drain.hpp"
#include "support/own_broker.hpp"
#include "support/service.hpp"

using namespace selatan;
using namespace selatan::tests;
namespace broker = selatan::amqp::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const std::vector<std::string> queues = {"createKonsumens", "sendEmailToKonsumens", "updateKonsumens"};

// Write i: a create when i is even (its nik names it), else an update of the consumer with id i.
std::string create_body(int i) {
  return "{\"nik\":\"write-" + std::to_string(i) + "\",\"Full_name\":\"Budi\",\"Legal_name\":\"Budi\","
         "\"Email\":\"budi@example.test\",\"Place_birth\":\"Jakarta\",\"Date_birth\":\"1990-05-17\","
         "\"Salary\":5000000,\"Foto_ktp\":\"k.jpg\",\"Foto_selfie\":\"s.jpg\"}";
}

struct Answer {
  int write;
  int status;  // 0: no reply
};

// Clients sending consumer writes, `clients` at a time, until `most` are answered or they are told to stop.
class Writers {
 public:
  Writers(const Service& service, int clients, int most) : most_(most) {
    for (int c = 0; c < clients; ++c)
      threads_.emplace_back([this, &service] {
        for (int i = next_++; i < most_ && !stop_; i = next_++) {
          auto reply = i % 2 == 0 ? service.request("POST", "/konsumen/", {}, create_body(i))
                                  : service.request("PUT", "/konsumen/" + std::to_string(i), {}, create_body(i));
          std::lock_guard lock(mutex_);
          answers_.push_back({i, reply ? reply->status : 0});
        }
      });
  }
  ~Writers() { finish(); }

  std::size_t answered() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }
  // Waits (at most `limit`) until `count` writes are answered, or `enough` says so of the answers.
  bool wait_for(std::size_t count, milliseconds limit, std::function<bool(const std::vector<Answer>&)> enough = {}) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        if (answers_.size() >= count || (enough && enough(answers_))) return true;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
  std::vector<Answer> finish() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  const int most_;
  std::atomic<int> next_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Answer> answers_;
  std::vector<std::thread> threads_;
};

// At most this many writes in one test: the phases end them sooner.
constexpr int kMostWrites = 3000;

// Whether a write answered after the first `before` answers was answered 200.
std::function<bool(const std::vector<Answer>&)> taken_again_after(std::size_t before) {
  return [before](const std::vector<Answer>& answers) {
    for (std::size_t i = before; i < answers.size(); ++i)
      if (answers[i].status == 200) return true;
    return false;
  };
}

bool has_status(const std::vector<Answer>& answers, int status) {
  for (const auto& a : answers)
    if (a.status == status) return true;
  return false;
}

// The writes whose messages a queue holds: the nik's number of a create's body, the id of an update's record.
std::multiset<int> writes_in(const std::vector<std::string>& bodies) {
  static const std::regex named(R"re("nik":"write-(\d+)"|^\{"Id":(\d+),)re");
  std::multiset<int> writes;
  for (const auto& body : bodies) {
    std::smatch m;
    if (std::regex_search(body, m, named)) writes.insert(std::stoi(m[1].matched ? m[1].str() : m[2].str()));
  }
  return writes;
}

int sent_lines(const std::string& err) {
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}  \[x\] Sent send data\n)");
  return static_cast<int>(std::distance(std::sregex_iterator(err.begin(), err.end(), line), std::sregex_iterator()));
}

class KonsumenWriteOutcomes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto found = OwnBroker::find(&why);
    ASSERT_TRUE(found) << why;
    broker_.emplace(*found);
    ASSERT_TRUE(broker_->restore());
    for (const auto& q : queues) broker::delete_queue(broker_->uri(), q);
    drain_.emplace(broker_->uri(), queues);
    ASSERT_TRUE(drain_->consuming(seconds(10)));
    service_.emplace(ServiceOptions{.env = {{"AMQP_URL", broker_->url()}}});
  }
  void TearDown() override {
    if (broker_) {
      EXPECT_TRUE(broker_->restore());
    }
    service_.reset();
    drain_.reset();
    if (broker_)
      for (const auto& q : queues) broker::delete_queue(broker_->uri(), q);
  }

  // Every 200 has its messages (both for a create), every 500 or 503 none; 504 either way. The log line is written
  // once for each message taken, so no more often than the queues hold them.
  void check(const std::vector<Answer>& answers) {
    ASSERT_TRUE(drain_->settled(seconds(1), seconds(15)));
    auto created = writes_in(drain_->taken("createKonsumens"));
    auto mailed = writes_in(drain_->taken("sendEmailToKonsumens"));
    auto updated = writes_in(drain_->taken("updateKonsumens"));
    std::map<int, int> statuses;
    int messages_of_200 = 0;
    for (const auto& a : answers) {
      ++statuses[a.status];
      const bool create = a.write % 2 == 0;
      const int held = create ? static_cast<int>(created.count(a.write) + mailed.count(a.write))
                              : static_cast<int>(updated.count(a.write));
      SCOPED_TRACE("write " + std::to_string(a.write) + " answered " + std::to_string(a.status));
      EXPECT_NE(a.status, 0) << "every write is answered";
      EXPECT_LE(held, create ? 2 : 1) << "no message twice";
      if (a.status == 200) {
        EXPECT_EQ(held, create ? 2 : 1) << "a write answered 200 has its messages";
        messages_of_200 += held;
      }
      if (a.status == 500 || a.status == 503) {
        EXPECT_EQ(held, 0) << "a write answered 500 has no message";
      }
      if (create) {
        EXPECT_LE(mailed.count(a.write), created.count(a.write)) << "mail only for a created consumer";
      }
    }
    std::string tally;
    for (auto [status, count] : statuses) tally += " " + std::to_string(status) + ": " + std::to_string(count);
    RecordProperty("replies", tally);
    std::cout << "replies:" << tally << "\n";

    service_->process().signal(SIGTERM);
    auto result = service_->process().finish();
    const int in_queues = static_cast<int>(created.size() + mailed.size() + updated.size());
    EXPECT_GE(sent_lines(result.err), messages_of_200);
    EXPECT_LE(sent_lines(result.err), in_queues) << "a line only for a message the broker took";
    err_ = result.err;
  }

  std::optional<OwnBroker> broker_;
  std::optional<broker::QueueDrain> drain_;
  std::optional<Service> service_;
  std::string err_;
};

}  // namespace

// A memory alarm: the broker blocks every connection that publishes. Writes stop at once, 504 once their message
// went out; once the alarm is over writes are 200 again.
TEST_F(KonsumenWriteOutcomes, UnderAMemoryAlarmWritesAnswer504AtOnceAndNoneClaimsAMessageItLacks) {
  Writers writers(*service_, 8, kMostWrites);
  ASSERT_TRUE(writers.wait_for(60, seconds(10)));
  ASSERT_TRUE(broker_->memory_alarm(true));
  ASSERT_TRUE(writers.wait_for(kMostWrites, seconds(10), [](const auto& answers) {
    int unknown = 0;
    for (const auto& a : answers) unknown += a.status == 504;
    return unknown >= 20;
  })) << "writes under the alarm are answered at once";
  ASSERT_TRUE(broker_->memory_alarm(false));
  const std::size_t before = writers.answered();
  ASSERT_TRUE(writers.wait_for(kMostWrites, seconds(10), taken_again_after(before)));
  auto answers = writers.finish();
  EXPECT_TRUE(has_status(answers, 504));
  check(answers);
  EXPECT_NE(err_.find("failed: broker: the publication's outcome is unknown: "), std::string::npos) << err_;
  EXPECT_NE(err_.find("blocked the connection"), std::string::npos) << err_;
}

// Frozen for 3 s, well within the bound on the broker's answer: the writes in flight wait and are then taken.
TEST_F(KonsumenWriteOutcomes, AfterAShortFreezeEveryWriteAnswered200HasItsMessages) {
  Writers writers(*service_, 8, kMostWrites);
  ASSERT_TRUE(writers.wait_for(60, seconds(10)));
  ASSERT_TRUE(broker_->freeze());
  std::this_thread::sleep_for(seconds(3));
  const std::size_t before = writers.answered();
  ASSERT_TRUE(broker_->thaw());
  ASSERT_TRUE(writers.wait_for(kMostWrites, seconds(10), taken_again_after(before + 100)));
  auto answers = writers.finish();
  EXPECT_TRUE(has_status(answers, 200));
  check(answers);
}

// Stopped while writes go on, then started again: the writes in flight at the stop are 504 when their message had
// gone out, the writes while it is down 500 with nothing published, and the writes after its start 200.
TEST_F(KonsumenWriteOutcomes, ABrokerStoppedAndStartedAgainNeverHasA500sMessageNorLacksA200s) {
  Writers writers(*service_, 8, kMostWrites);
  ASSERT_TRUE(writers.wait_for(60, seconds(10)));
  ASSERT_TRUE(broker_->stop());
  ASSERT_TRUE(writers.wait_for(kMostWrites, seconds(10), [](const auto& answers) {
    int refused = 0;
    for (const auto& a : answers) refused += a.status == 500;
    return refused >= 20;
  }));
  ASSERT_TRUE(broker_->start());
  const std::size_t before = writers.answered();
  ASSERT_TRUE(drain_->consuming(seconds(10)));
  ASSERT_TRUE(writers.wait_for(kMostWrites, seconds(10), taken_again_after(before)))
      << "writes are taken again once the broker is back";
  auto answers = writers.finish();
  EXPECT_TRUE(has_status(answers, 500));
  check(answers);
}
