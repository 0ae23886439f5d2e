// JSON replies in the application's style: compact in run mode "prod", indented by two blanks otherwise. Every
// one carries Content-Type "application/json; charset=utf-8"; a point in time that cannot be encoded turns it
// into the plain error reply 500 with the encoder's message.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "platform/json/record.hpp"
#include "platform/result/result.hpp"
#include "platform/web/reply.hpp"

namespace selatan::web {

class JsonReplies {
 public:
  explicit JsonReplies(bool indent = false) : indent_(indent) {}
  static JsonReplies for_run_mode(std::string_view run_mode) { return JsonReplies(run_mode != "prod"); }

  // Any value the JSON writer writes: a described record, a list of them, an integer, a text, a point in time.
  template <class T>
  Reply value(const T& v, int status = 200) const {
    return write([&](json::Writer& w) { json::write(w, v); }, status);
  }
  Reply text(std::string_view text, int status = 200) const {
    return write([&](json::Writer& w) { w.string(text); }, status);
  }

  // A list written element by element as its source hands them over, never held whole: source(emit) calls
  // emit(element) for every element in order and gives a Result<void>. The same bytes as value() of the list,
  // null when there is no element; the source's failure instead when it fails.
  template <class Source>
  Result<Reply> list(Source&& source) const {
    Result<void> outcome;
    Reply reply = write([&](json::Writer& w) {
      bool any = false;
      outcome = source([&](const auto& element) {
        if (!any) w.begin_array();
        any = true;
        json::write(w, element);
      });
      if (!outcome) return;
      if (any) w.end_array();
      else w.null();
    });
    if (!outcome) return fail(outcome.error());
    return reply;
  }

  // A record R whose fields are all lists, each written from its own source (one per field, in field order, as
  // in list()): the same bytes as value() of the record, or null when any list is empty. The sources run in
  // order; once one fails, the others do not run and its failure is the outcome.
  template <record::Described R, class... Sources>
  Result<Reply> lists(Sources&&... sources) const {
    std::optional<Failure> failed;
    auto guarded = [&](auto& source) {
      return [&](auto&& emit) {
        if (failed) return;
        if (Result<void> outcome = source(emit); !outcome) failed = fail(outcome.error());
      };
    };
    Reply reply = write(
        [&](json::Writer& w) {
          const std::size_t start = w.size();
          auto write_all = [&](auto... each) { return json::write_lists<R>(w, each...); };
          if (write_all(guarded(sources)...)) return;
          w.cut(start);
          w.null();
        },
        200);
    if (failed) return *std::move(failed);
    return reply;
  }

 private:
  template <class WriteValue>
  Reply write(WriteValue&& write_value, int status = 200) const {
    Reply reply;
    try {
      json::Writer w(reply.body, indent_);
      write_value(w);
    } catch (const TimeRangeError& e) {
      return time_out_of_range(e);
    }
    reply.status = status;
    reply.headers.set("Content-Type", "application/json; charset=utf-8");
    return reply;
  }
  static Reply time_out_of_range(const TimeRangeError& e);

  bool indent_;
};

}  // namespace selatan::web
