// The nightly schedule and the wait for a stop signal.
#include "app/GetData.hpp"

#include "app/NotifyDailyNightNotif.hpp"
#include "app/StopSignal.hpp"
#include "platform/cron/scheduler.hpp"

namespace selatan::app {

void GetData(const date::time_zone* zone, const std::string& schedule, const MailSettings& mail) {
  cron::Scheduler scheduler(zone);
  // Stopped whichever way this function is left; a run in progress is not awaited.
  struct StopOnLeave {
    cron::Scheduler& s;
    ~StopOnLeave() { s.stop(); }
  } stop_on_leave{scheduler};
  scheduler.add(schedule, [mail] { NotifyDailyNightNotif(mail); });
  scheduler.start();
  wait_for_stop_signal();
}

}  // namespace selatan::app
