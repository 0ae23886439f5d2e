// JSON replies in the application's style: compact in run mode "prod", indented by two blanks otherwise. Every
// one carries Content-Type "application/json; charset=utf-8"; a point in time that cannot be encoded turns it
// into the plain error reply 500 with the encoder's message.
#pragma once

#include <optional>
#include <tuple>
#include <string_view>
#include <utility>

#include "platform/json/record.hpp"
#include "platform/asio/asio.hpp"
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

  // A list written element by element as its source hands them over, never held whole: source(emit) is a
  // coroutine that calls emit(element) for every element in order and gives a Result<void>; it may call
  // emit.start_over() to hand them over again from the first. The same bytes as
  // value() of the list, null when there is no element; the source's failure instead when it fails.
  template <class Source>
  boost::asio::awaitable<Result<Reply>> list(Source source) const {
    Reply reply;
    json::Writer w(reply.body, indent_);
    bool any = false;
    const json::Writer::Mark before = w.mark();
    auto emit = emitter(
        [&](const auto& element) {
          if (!any) w.begin_array();
          any = true;
          json::write(w, element);
        },
        [&] {
          w.rewind(before);
          any = false;
        });
    Result<void> outcome = co_await source(emit);
    if (w.failure()) co_return time_out_of_range(*w.failure());
    if (!outcome) co_return outcome.failure();
    if (any) w.end_array();
    else w.null();
    co_return json_reply(std::move(reply), 200);
  }

  // A record R whose fields are all lists, each written from its own source (one per field, in field order, as
  // in list()): the same bytes as value() of the record, or null when any list is empty. The sources run in
  // order; once one fails, the others do not run and its failure is the outcome.
  template <record::Described R, class... Sources>
  boost::asio::awaitable<Result<Reply>> lists(Sources... sources) const {
    static_assert(std::tuple_size_v<decltype(R::fields())> == sizeof...(Sources), "one source per list");
    Reply reply;
    json::Writer w(reply.body, indent_);
    bool every_list_holds = true;
    const json::Writer::Mark empty = w.mark();
    w.begin_object();
    std::tuple<Sources&...> each(sources...);
    Result<void> outcome = co_await write_lists<R, 0>(w, each, every_list_holds);
    if (w.failure()) co_return time_out_of_range(*w.failure());
    if (!outcome) co_return outcome.failure();
    w.end_object();
    if (!every_list_holds) {
      w.rewind(empty);
      w.null();
    }
    co_return json_reply(std::move(reply), 200);
  }

 private:
  template <class WriteValue>
  Reply write(WriteValue&& write_value, int status = 200) const {
    Reply reply;
    json::Writer w(reply.body, indent_);
    write_value(w);
    if (w.failure()) return time_out_of_range(*w.failure());
    return json_reply(std::move(reply), status);
  }
  static Reply json_reply(Reply reply, int status) {
    return typed_reply(status, std::move(reply.body), json_content_type);
  }
  // The lists from the I-th on, each under its field's name; a failed source ends the walk.
  template <record::Described R, std::size_t I, class Tuple>
  static boost::asio::awaitable<Result<void>> write_lists(json::Writer& w, Tuple& sources, bool& every_list_holds) {
    if constexpr (I == std::tuple_size_v<Tuple>) {
      co_return Result<void>{};
    } else {
      constexpr auto entry = std::get<I>(R::fields());
      using List = std::remove_cvref_t<decltype(std::declval<R&>().*(entry.member))>;
      std::size_t count = 0;
      w.key(entry.name);
      w.begin_array();
      const json::Writer::Mark first = w.mark();
      auto emit = emitter(
          [&](const typename List::value_type& element) {
            json::write(w, element);
            ++count;
          },
          [&] {
            w.rewind(first);
            count = 0;
          });
      Result<void> outcome = co_await std::get<I>(sources)(emit);
      if (!outcome) co_return outcome;
      w.end_array();
      every_list_holds &= count > 0;
      co_return co_await write_lists<R, I + 1>(w, sources, every_list_holds);
    }
  }
  // The plain error reply 500 with the encoder's text.
  static Reply time_out_of_range(const Failure& failure);

  // Hands a listing's elements to the writer; start_over() drops those written so far, when the source has to
  // read its rows again (a database connection broke under it).
  template <class Write, class StartOver>
  struct Emit {
    Write write;
    StartOver start_over;
    template <class Element>
    void operator()(const Element& element) {
      write(element);
    }
  };
  template <class Write, class StartOver>
  static Emit<Write, StartOver> emitter(Write write, StartOver start_over) {
    return {std::move(write), std::move(start_over)};
  }

  bool indent_;
};

}  // namespace selatan::web
