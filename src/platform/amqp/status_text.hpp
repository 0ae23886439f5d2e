// Texts for what rabbitmq-c reports: its status codes, a close's reply, a time limit.
#pragma once

#include <amqp.h>

#include <chrono>
#include <string>
#include <string_view>

namespace selatan::amqp::detail {

// The text of a rabbitmq-c status, whichever sign it comes with.
std::string status_text(int status);

// "406 PRECONDITION_FAILED - inequivalent arg ..." from a reply code and text.
std::string reply_text(uint16_t code, amqp_bytes_t text);

// "connection.tune-ok" for AMQP_CONNECTION_TUNE_OK_METHOD.
std::string method_name(amqp_method_number_t id);

// "30 s", or "250 ms" below a whole second.
std::string span_text(std::chrono::milliseconds span);

// A view of bytes as rabbitmq-c takes them (it does not write through them).
amqp_bytes_t bytes_of(std::string_view text);

}  // namespace selatan::amqp::detail
