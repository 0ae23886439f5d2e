// The service's nightly schedule as a process: runs at the schedule's next minute, once across two instances,
// stops at once on a signal.
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/smtp/relay_process.hpp"
#include "support/database.hpp"
#include "support/process.hpp"

using namespace selatan::tests;
using selatan::smtp::testing::RelayProcess;
using namespace std::chrono_literals;

namespace {

// A database with its tables and two consumers, and the settings that point the service at the relay.
std::map<std::string, std::string> prepare(FreshDatabase& db, const RelayProcess& relay) {
  auto env = db.service_env();
  env["SMTP_HOST"] = relay.host();
  env["SMTP_PORT"] = relay.port();
  env["NOTIFY_SCHEDULE"] = "* * * * *";
  run({service_binary(), "orm", "syncdb"}, env);
  for (auto name : {"Budi", "Siti"})
    db.sql(std::string("INSERT INTO konsumens (full_name, email, date_birth, created_date, updated_date) VALUES ('") +
           name + "', '" + name + "@example.test', '1990-05-17', now(), now())");
  return env;
}

}  // namespace

TEST(NightlyService, MailsEveryConsumerAtTheNextWholeMinuteAndStopsOnTerminate) {
  FreshDatabase db;
  RelayProcess relay;
  auto env = prepare(db, relay);
  Child service({service_binary()}, env);
  ASSERT_TRUE(service.wait_for_out("Email sent successfully.\nEmail sent successfully.\n", 75s)) << service.out();
  service.signal(SIGTERM);
  auto result = service.finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(relay.sessions(), 2);
  EXPECT_EQ(result.err, "");
}

// Two instances on one database and one relay: one mails every consumer, the other says the run is taken.
TEST(NightlyService, TwoInstancesMailEveryConsumerOnce) {
  FreshDatabase db;
  RelayProcess relay;
  auto env = prepare(db, relay);
  env["INSTANCE_NAME"] = "first";
  Child first({service_binary()}, env);
  env["INSTANCE_NAME"] = "second";
  Child second({service_binary()}, env);
  const std::string taken_by = "runs on instance ";
  auto until = std::chrono::steady_clock::now() + 75s;
  while ((first.out().find(taken_by) == std::string::npos && second.out().find(taken_by) == std::string::npos) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  const bool second_stood_aside = second.out().find(taken_by) != std::string::npos;
  Child& ran = second_stood_aside ? first : second;
  Child& other = second_stood_aside ? second : first;
  ASSERT_TRUE(ran.wait_for_out("Email sent successfully.\nEmail sent successfully.\n", 10s)) << ran.out();
  EXPECT_NE(other.out().find(taken_by + (second_stood_aside ? "first" : "second") + ", not here.\n"),
            std::string::npos)
      << other.out();
  EXPECT_EQ(other.out().find("Email sent"), std::string::npos) << other.out();
  for (Child* c : {&first, &second}) {
    c->signal(SIGTERM);
    EXPECT_EQ(c->finish().status, 0);
  }
  EXPECT_EQ(relay.sessions(), 2);
}

TEST(NightlyService, AStopSignalDuringARunEndsTheProcessAtOnce) {
  FreshDatabase db;
  RelayProcess relay({"--stall", "end"});
  auto env = prepare(db, relay);
  env["SMTP_TIMEOUT"] = "60";
  Child service({service_binary()}, env);
  // Wait until the first mail's data has gone out and the relay holds back its answer.
  auto until = std::chrono::steady_clock::now() + 75s;
  while (relay.sessions() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(relay.sessions(), 1);
  std::this_thread::sleep_for(300ms);
  auto stop = std::chrono::steady_clock::now();
  service.signal(SIGINT);
  auto result = service.finish(10s);
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 5s);  // a hang guard, far below the relay timeout
  EXPECT_EQ(result.out.find("Email sent successfully."), std::string::npos);
}
