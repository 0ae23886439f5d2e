// The making of a JSON listing for JsonReplies::list and lists: the listing's text is written by a coroutine of
// its own as its source hands the elements over, held whole while it fits its window, else handed to the server
// as a BodyStream that goes out while the rows still come; the maker then holds its source (emit.full(),
// emit.when_room()) while a window waits on the client.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/json/record.hpp"
#include "platform/asio/asio.hpp"
#include "platform/result/result.hpp"
#include "platform/web/plain_error.hpp"
#include "platform/web/reply.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace selatan::web::listing {

// What a listing's maker and its handler share: the text being made, and the handler's wait for the reply,
// which is the whole listing or, once the window fills, the head of one that goes out as it is made.
struct Making {
  Making(boost::asio::any_io_executor ex, std::size_t window, Headers extra)
      : executor(std::move(ex)), stream(std::make_shared<BodyStream>(window)), headers(std::move(extra)),
        decided_(executor) {
    decided_.expires_at(std::chrono::steady_clock::time_point::max());
  }
  boost::asio::any_io_executor executor;
  std::shared_ptr<BodyStream> stream;
  Headers headers;  // the reply's own, beside its Content-Type
  bool out = false;  // the reply has gone to the server: its bytes are no longer ours to rewind

  std::string& text() { return stream->pending(); }
  // Whether the text has outgrown the window while the reply is still held.
  bool overflowing() const { return !out && stream->pending().size() > stream->window(); }
  // The reply goes out as it is made from here on.
  void go_out() {
    out = true;
    Reply reply = typed_reply(200, std::string(), json_content_type);
    reply.stream = stream;
    decide(with_headers(std::move(reply)));
  }
  Reply with_headers(Reply reply) const {
    for (const auto& field : headers.fields()) reply.headers.set(field.name, field.value);
    return reply;
  }
  void decide(Result<Reply> reply) {
    outcome_.emplace(std::move(reply));
    decided_.cancel();
  }
  boost::asio::awaitable<Result<Reply>> reply() {
    while (!outcome_) {
      boost::system::error_code ignored;
      co_await decided_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    co_return std::move(*outcome_);
  }
  // The listing is made: the whole reply, or the end of one that went out.
  void finish(const json::Writer& w, Result<void> outcome) {
    if (!out) {
      if (w.failure()) return decide(plain_error(500, w.failure()->text));
      if (!outcome) return decide(outcome.failure());
      return decide(with_headers(typed_reply(200, std::move(stream->pending()), json_content_type)));
    }
    if (w.failure()) return stream->fail(FailureCause{FailureKind::database, w.failure()->text});
    if (!outcome) return stream->fail(FailureCause{FailureKind::database, outcome.error()});
    if (broke_after_out) return stream->fail(FailureCause{FailureKind::database, std::string(broke_text)});
    stream->more();
    stream->end();
  }
  // The source's rows came again from the first after the reply had begun: it cannot be mended.
  bool broke_after_out = false;
  static constexpr std::string_view broke_text =
      "the database connection broke after the reply had begun, so its rows were read again";

 private:
  std::optional<Result<Reply>> outcome_;
  boost::asio::steady_timer decided_;
};

// Hands a listing's elements to the writer, and tells the source when the reply's window is full.
// start_over() drops those written so far, when the source has to read its rows again (a database connection
// broke under it).
template <class Write, class StartOver>
struct Emit {
  Write write;
  StartOver start_over;
  Making* making;
  template <class Element>
  void operator()(const Element& element) {
    if (making->stream->gone() || making->broke_after_out) return;
    write(element);
    if (making->out) making->stream->more();
  }
  bool full() const { return making->out && making->stream->full(); }
  // wake() once the client has taken what waits; posted, so that the source goes on from its own turn.
  void when_room(std::function<void()> wake) const {
    making->stream->when_room([ex = making->executor, wake = std::move(wake)]() mutable {
      boost::asio::post(ex, std::move(wake));
    });
  }
};
template <class Write, class StartOver>
Emit<Write, StartOver> emitter(Making& making, Write write, StartOver start_over) {
  return {std::move(write), std::move(start_over), &making};
}

// Runs a source on an emitter; what it throws is a failure with its text.
template <class Source, class E>
boost::asio::awaitable<Result<void>> run_source(Source& source, E& emit) {
  try {
    co_return co_await source(emit);
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

template <class Source>
constexpr bool tells_emptiness = requires(Source& s) { s.exists(); };
template <std::size_t From, class Tuple>
constexpr bool can_tell_emptiness() {
  return []<std::size_t... J>(std::index_sequence<J...>) {
    return (tells_emptiness<std::tuple_element_t<From + J, Tuple>> && ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple> - From>{});
}

template <std::size_t J, class Tuple>
boost::asio::awaitable<Result<void>> ask_each(Tuple& sources, bool& all_hold) {
  if constexpr (J == std::tuple_size_v<Tuple>) {
    co_return Result<void>{};
  } else {
    Result<bool> holds = co_await std::get<J>(sources).exists();
    if (!holds) co_return holds.failure();
    if (!*holds) {
      all_hold = false;
      co_return Result<void>{};
    }
    co_return co_await ask_each<J + 1>(sources, all_hold);
  }
}

struct ListsState {
  explicit ListsState(const boost::asio::any_io_executor& executor) : answered(executor) {
    answered.expires_at(std::chrono::steady_clock::time_point::max());
  }
  bool empty_list = false;  // a list had no element, or a later one says it has none: the reply is null
  bool said_empty = false;  // ...because a later list said so when asked
  bool asking = false;      // the later lists were asked whether they hold an element
  bool waiting = false;     // ...and have not answered yet
  boost::asio::steady_timer answered;
  // Until the later lists have answered: the question refers to the sources and this state.
  boost::asio::awaitable<void> answer() {
    while (waiting) {
      boost::system::error_code ignored;
      co_await answered.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
  }
};

// The window filled while a list was written: the reply goes out as it is made once every later list says it
// has an element (null when one has none); it stays held when one cannot say.
template <std::size_t From, class Tuple>
void ask_later_lists(Making& making, Tuple& sources, ListsState& state) {
  if constexpr (From == std::tuple_size_v<Tuple>) {
    making.go_out();
  } else if constexpr (can_tell_emptiness<From, Tuple>()) {
    state.asking = true;
    state.waiting = true;
    boost::asio::co_spawn(
        making.executor,
        [&making, &sources, &state]() -> boost::asio::awaitable<void> {
          bool all_hold = true;
          Result<void> asked = co_await ask_each<From>(sources, all_hold);
          state.waiting = false;
          state.answered.cancel();
          // A question that fails leaves the reply held; the list itself tells its failure when read.
          if (!asked || making.stream->gone()) co_return;
          if (all_hold) making.go_out();
          else state.empty_list = state.said_empty = true;
        },
        boost::asio::detached);
  } else {
    state.asking = true;  // held whole, as before
  }
}

// The lists from the I-th on, each under its field's name; a failed source ends the walk.
template <record::Described R, std::size_t I, class Tuple>
boost::asio::awaitable<Result<void>> write_lists(Making& making, json::Writer& w, Tuple& sources,
                                                        ListsState& state) {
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
        making,
        [&](const typename List::value_type& element) {
          if (state.empty_list && !making.out) return;  // the reply is null: the rest of the rows are dropped
          json::write(w, element);
          ++count;
          if (making.overflowing() && !state.asking) ask_later_lists<I + 1>(making, sources, state);
        },
        [&] {
          if (making.out) {
            making.broke_after_out = true;
            return;
          }
          w.rewind(first);
          count = 0;
        });
    Result<void> outcome = co_await run_source(std::get<I>(sources), emit);
    co_await state.answer();
    if (!outcome) co_return outcome;
    w.end_array();
    if (count == 0 && !making.out) state.empty_list = true;
    // A later list said it has no element: the reply is null, and the later lists are not read again.
    if (state.said_empty) co_return Result<void>{};
    co_return co_await write_lists<R, I + 1>(making, w, sources, state);
  }
}

template <class Source>
boost::asio::awaitable<void> make_list(std::shared_ptr<Making> making, Source source, bool indent) {
  MakerStops stops{making->stream};
  json::Writer w(making->text(), indent);
  bool any = false;
  const json::Writer::Mark before = w.mark();
  auto emit = emitter(
      *making,
      [&](const auto& element) {
        if (!any) w.begin_array();
        any = true;
        json::write(w, element);
        if (making->overflowing()) making->go_out();
      },
      [&] {
        if (making->out) {
          making->broke_after_out = true;
          return;
        }
        w.rewind(before);
        any = false;
      });
  Result<void> outcome = co_await run_source(source, emit);
  if (outcome && !w.failure()) {
    if (any) w.end_array();
    else w.null();
  }
  making->finish(w, std::move(outcome));
}

template <record::Described R, class Tuple>
boost::asio::awaitable<void> make_lists(std::shared_ptr<Making> making, Tuple sources, bool indent) {
  MakerStops stops{making->stream};
  json::Writer w(making->text(), indent);
  const json::Writer::Mark empty = w.mark();
  w.begin_object();
  ListsState state(making->executor);
  Result<void> outcome = co_await write_lists<R, 0>(*making, w, sources, state);
  if (outcome && !w.failure()) {
    if (state.empty_list && !making->out) {
      w.rewind(empty);
      w.null();
    } else {
      w.end_object();
    }
  }
  making->finish(w, std::move(outcome));
}

}  // namespace selatan::web::listing
