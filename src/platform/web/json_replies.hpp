// JSON replies in the application's style: compact in run mode "prod", indented by two blanks otherwise. Every
// one carries Content-Type "application/json; charset=utf-8"; a point in time that cannot be encoded turns it
// into the plain error reply 500 with the encoder's message.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/json/record.hpp"
#include "platform/asio/asio.hpp"
#include "platform/result/result.hpp"
#include "platform/web/listing_making.hpp"
#include "platform/web/reply.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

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
  // emit.start_over() to hand them over again from the first. The same bytes as value() of the list, null when
  // there is no element; the source's failure instead when it fails.
  //
  // A list whose text stays within the window is held whole and sent with its length, exactly as value() would
  // send it. A longer one goes out as it is made (web::BodyStream): the reply's head and its first window leave
  // while the source still runs, and emit.full() / emit.when_room() tell the source when to hold its elements
  // until the client has taken what waits. The source then outlives the handler's call: it must own what it
  // reads (capture by value, or refer to objects that live as long as the server). A failure after the reply
  // has begun cuts it (the client sees an incomplete body), and is kept as the reply's cause.
  // `headers` go with the reply, whole or made as it goes out (not with a failure).
  template <class Source>
  boost::asio::awaitable<Result<Reply>> list(Source source, Headers headers = {}) const {
    auto making =
        std::make_shared<listing::Making>(co_await boost::asio::this_coro::executor, window_, std::move(headers));
    boost::asio::co_spawn(making->executor, listing::make_list(making, std::move(source), indent_),
                          boost::asio::detached);
    co_return co_await making->reply();
  }

  // A record R whose fields are all lists, each written from its own source (one per field, in field order, as
  // in list()): the same bytes as value() of the record, or null when any list is empty. The sources run in
  // order; once one fails, the others do not run and its failure is the outcome. Held whole within the window,
  // as list() is; a longer one goes out as it is made only when every source after the one being written can
  // say beforehand whether it has an element (a member exists(), a coroutine giving Result<bool>): those are
  // asked when the window fills, and the reply is null when one has none. (A list that a concurrent write
  // empties between that question and its reading is then sent as [].)
  template <record::Described R, class... Sources>
  boost::asio::awaitable<Result<Reply>> lists(Headers headers, Sources... sources) const {
    static_assert(std::tuple_size_v<decltype(R::fields())> == sizeof...(Sources), "one source per list");
    auto making =
        std::make_shared<listing::Making>(co_await boost::asio::this_coro::executor, window_, std::move(headers));
    std::tuple<Sources...> all(std::move(sources)...);
    boost::asio::co_spawn(making->executor, listing::make_lists<R>(making, std::move(all), indent_),
                          boost::asio::detached);
    co_return co_await making->reply();
  }

  // A listing longer than this goes out as it is made.
  static constexpr std::size_t default_window = std::size_t{1} << 20;
  JsonReplies with_window(std::size_t window) const {
    JsonReplies copy = *this;
    copy.window_ = window;
    return copy;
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

  // The plain error reply 500 with the encoder's text.
  static Reply time_out_of_range(const Failure& failure);

  bool indent_;
  std::size_t window_ = default_window;
};

}  // namespace selatan::web
