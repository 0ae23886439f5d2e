// Texts for rabbitmq-c's status codes, close replies and time limits.
#include "platform/amqp/status_text.hpp"

#include <string_view>

#include "platform/text/ascii_case.hpp"

namespace selatan::amqp::detail {

// The library's codes are negative, but some of its calls return them negated, so a positive value
// is turned round first.
std::string status_text(int status) {
  return amqp_error_string2(status > 0 ? -status : status);
}

// Without a text only the number is given, with no trailing blank.
std::string reply_text(uint16_t code, amqp_bytes_t text) {
  std::string out = std::to_string(code);
  if (text.len > 0) {
    out += ' ';
    out.append(static_cast<const char*>(text.bytes), text.len);
  }
  return out;
}

std::string method_name(amqp_method_number_t id) {
  std::string_view constant = amqp_method_name(id);  // "AMQP_CONNECTION_TUNE_OK_METHOD"
  constexpr std::string_view prefix = "AMQP_", suffix = "_METHOD";
  // The length check keeps the subtraction below from wrapping around.
  if (constant.size() <= prefix.size() + suffix.size() || constant.substr(0, prefix.size()) != prefix) {
    return "method " + std::to_string(id);
  }
  // Cutting 5 characters in front and 7 behind leaves "CONNECTION_TUNE_OK". The first underscore
  // ends the class name and becomes a dot, later ones become hyphens: "connection.tune-ok".
  constant = constant.substr(prefix.size(), constant.size() - prefix.size() - suffix.size());
  std::string name;
  bool class_done = false;
  for (char c : constant) {
    if (c == '_') {
      name.push_back(class_done ? '-' : '.');
      class_done = true;
    } else {
      name.push_back(text::ascii_lower(c));
    }
  }
  return name;
}

// 1500 gives "1500 ms", since only whole seconds are shortened.
std::string span_text(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
  return std::to_string(span.count()) + " ms";
}

// Nothing is copied, so the text must outlive every use of the result.
amqp_bytes_t bytes_of(std::string_view text) {
  amqp_bytes_t bytes;
  bytes.len = text.size();
  bytes.bytes = const_cast<char*>(text.data());
  return bytes;
}

}  // namespace selatan::amqp::detail
