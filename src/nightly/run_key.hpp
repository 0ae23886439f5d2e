// A nightly run's key in the database: its job and the instant its schedule names. The run's row in
// "nightly_runs" and its pages' rows in "nightly_run_pages" carry it as their first two columns.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <date/date.h>

#include "platform/orm/connection.hpp"
#include "platform/orm/values.hpp"
#include "platform/text/whole_number.hpp"

namespace selatan::nightly {

inline constexpr std::string_view runs_table = "nightly_runs";
inline constexpr std::string_view pages_table = "nightly_run_pages";
inline constexpr std::string_view retries_table = "nightly_run_retries";

struct RunKey {
  std::string job;
  std::chrono::sys_seconds activation;
};

// The key as a statement's first two parameters ($1 job, $2 scheduled_at), followed by `more`.
inline orm::Params key_params(const RunKey& run, orm::Params more = {}) {
  orm::Params params{orm::Param{run.job, orm::oid::text},
                     orm::Param{date::format("%FT%TZ", run.activation), orm::oid::timestamptz}};
  params.insert(params.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return params;
}

// A count or id of the runs' tables as the database writes it.
inline std::int64_t stored_number(std::string_view text) { return text::whole_number(text).value_or(0); }

}  // namespace selatan::nightly
