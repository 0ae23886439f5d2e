// The service's JSON writer: streams compact or indented JSON into a string, with the escaping every reply and
// queue message uses: \" \\ \n \r \t, other control bytes as \u00xx, < > & as \u003c \u003e \u0026,
// U+2028 and U+2029 escaped, and every byte that is not valid UTF-8 as \ufffd.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/time.hpp"

namespace selatan::json {

class Writer {
 public:
  explicit Writer(std::string& out, bool indent = false) : out_(out), indent_(indent) {}

  void null();
  void boolean(bool v);
  void integer(int64_t v);
  void number(double v);
  void string(std::string_view v);
  // A point in time as an RFC 3339 string. One that cannot be written (a year outside 0..9999) writes nothing and
  // is kept as the writer's failure: the text is then no encoding of the value.
  void time(const Time& t);
  // The first value that could not be written, if any.
  const std::optional<Failure>& failure() const { return failure_; }

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  // Appends the escaped body of a JSON string (without quotes).
  static void escape(std::string& out, std::string_view v);

  // The text written so far, and room for more: a long array reserves once instead of growing by doubling.
  std::size_t size() const { return out_.size(); }
  void reserve(std::size_t total) { out_.reserve(total); }
  // A place in the text to come back to: rewind() drops what was written after it, as if it never was. Valid while
  // the containers open at the mark are still open.
  struct Mark {
    std::size_t size;
    std::size_t depth;
    uint32_t count;  // members of the innermost open container
    bool after_key;
  };
  Mark mark() const { return {out_.size(), counts_.size(), counts_.empty() ? 0 : counts_.back(), after_key_}; }
  void rewind(const Mark& m) {
    out_.resize(m.size);
    counts_.resize(m.depth);
    if (!counts_.empty()) counts_.back() = m.count;
    after_key_ = m.after_key;
  }

 private:
  void before_value();
  void newline(std::size_t depth);

  std::string& out_;
  bool indent_;
  bool after_key_ = false;
  std::vector<uint32_t> counts_;  // members written so far, per open container
  std::optional<Failure> failure_;
};

}  // namespace selatan::json
