// The client properties table of connection.start-ok.
#include "platform/amqp/client_properties.hpp"

namespace selatan::amqp::detail {
namespace {

// Wraps the text without copying it, so the text must outlive every use of the table.
amqp_bytes_t bytes_of(const char* text) { return amqp_cstring_bytes(text); }

amqp_table_entry_t text_entry(const char* key, const char* value) {
  amqp_table_entry_t entry{};
  entry.key = bytes_of(key);
  entry.value.kind = AMQP_FIELD_KIND_UTF8;
  entry.value.value.bytes = bytes_of(value);
  return entry;
}

amqp_table_entry_t true_entry(const char* key) {
  amqp_table_entry_t entry{};
  entry.key = bytes_of(key);
  entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  entry.value.value.boolean = 1;
  return entry;
}

}  // namespace

// The finished table points into this object: to entries_, to capabilities_ and to the characters
// of platform_. It is good only while the object lives and stays where it is, and platform_ must
// not change after its entry is made.
ClientProperties::ClientProperties() : platform_(std::string("C++ / rabbitmq-c ") + amqp_version()) {
  capabilities_[0] = true_entry("connection.blocked");
  capabilities_[1] = true_entry("consumer_cancel_notify");
  capabilities_[2] = true_entry("basic.nack");
  capabilities_[3] = true_entry("publisher_confirms");

  entries_[0] = text_entry("product", kProduct);
  entries_[1] = text_entry("version", kVersion);
  entries_[2] = text_entry("platform", platform_.c_str());
  entries_[3].key = bytes_of("capabilities");
  entries_[3].value.kind = AMQP_FIELD_KIND_TABLE;
  // Must equal the number of capabilities filled in above, as the library reads exactly this many
  // entries.
  entries_[3].value.value.table.num_entries = 4;
  entries_[3].value.value.table.entries = capabilities_;

  table_.num_entries = 4;
  table_.entries = entries_;
}

}  // namespace selatan::amqp::detail
