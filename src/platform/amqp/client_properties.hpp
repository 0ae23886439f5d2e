// The client properties this service announces in connection.start-ok: product, version, platform and
// the capabilities connection.blocked, consumer_cancel_notify, basic.nack and publisher_confirms.
#pragma once

#include <amqp.h>

#include <string>

namespace selatan::amqp::detail {

inline constexpr const char* kProduct = "selatan";
inline constexpr const char* kVersion = "1.0";

// Owns the entries that its table points into; neither copied nor moved.
class ClientProperties {
public:
  ClientProperties();
  ClientProperties(const ClientProperties&) = delete;
  ClientProperties& operator=(const ClientProperties&) = delete;

  const amqp_table_t& table() const { return table_; }

private:
  std::string platform_;
  amqp_table_entry_t capabilities_[4];
  amqp_table_entry_t entries_[4];
  amqp_table_t table_;
};

}  // namespace selatan::amqp::detail
