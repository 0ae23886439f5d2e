// The base of every controller. A fresh controller serves one request: the framework hands it the request's
// context, then calls the route's action, a member of the derived controller. The members an action uses are
// named like the actions themselves.
#pragma once

#include <exception>
#include <map>
#include <string>
#include <string_view>

#include "platform/web/context.hpp"
#include "platform/web/handler.hpp"
#include "platform/web/json_value.hpp"

namespace selatan::web {

class Controller {
 public:
  Controller() = default;
  virtual ~Controller() = default;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Called by the framework before the action runs.
  void Init(Context& context) { ctx_ = &context; }

  // The per-request data map. Its entry "json" is the json slot that ServeJSON sends.
  std::map<std::string, Json, std::less<>> Data;

  // The text of the path segment the parameter bound, by its name with the colon (":id"); empty text for a name
  // the route does not bind.
  const std::string& Param(std::string_view name) const { return ctx_->param(name); }
  // The raw request body.
  const std::string& Body() const { return ctx_->request.body; }
  // The first value of a request header; empty text when absent.
  std::string_view Header(std::string_view name) const { return ctx_->request.headers.get(name); }
  const Headers& RequestHeaders() const { return ctx_->request.headers; }
  const Request& Req() const { return ctx_->request; }
  std::string_view RunMode() const { return ctx_->run_mode; }

  // The response writer: only the first status written counts.
  Response& Output() { return ctx_->response; }
  void SetStatus(int code) { ctx_->response.set_status(code); }
  void SetHeader(std::string_view name, std::string_view value) { ctx_->response.headers().set(name, value); }
  // Appends raw bytes to the reply body (the caller sets its own Content-Type); status 200 unless one was written.
  void Write(std::string_view bytes) { ctx_->response.write(bytes); }

  // The JSON reply: Content-Type "application/json; charset=utf-8", the json slot encoded compact in run mode
  // "prod" and indented by two blanks otherwise, Content-Length, status 200 unless one was written. A point in
  // time that cannot be encoded turns it into the plain error reply 500 with the encoder's message.
  void ServeJSON();
  // The same reply for a list that is written element by element as its elements arrive, so that the list is
  // never held whole: the bytes ServeJSON sends with the list in the json slot, null when there is no element.
  // each_element(emit) calls emit(element) for every element in order. When each_element throws, the reply is
  // left as it was and the exception goes on to the caller.
  template <class EachElement>
  void ServeJSONList(EachElement&& each_element) {
    serve_json([&](json::Writer& w) {
      bool any = false;
      each_element([&](const auto& element) {
        if (!any) w.begin_array();
        any = true;
        json::write(w, element);
      });
      if (any) w.end_array();
      else w.null();
    });
  }
  // The JSON reply of a record R whose fields are all lists, each list written from its source as its elements
  // arrive (as in ServeJSONList, one source per field, in field order): the bytes ServeJSON sends with the record
  // in the json slot, or null when any list is empty. Every source runs.
  template <record::Described R, class... Sources>
  void ServeJSONLists(Sources&&... sources) {
    serve_json([&](json::Writer& w) {
      const std::size_t start = w.size();
      if (json::write_lists<R>(w, sources...)) return;
      w.cut(start);
      w.null();
    });
  }
  // The plain error reply: text/plain, nosniff, the status, the message and a line feed.
  void ServeError(int status, std::string_view message);

  // The plain method handlers: each answers 405 "Method Not Allowed".
  virtual void Get();
  virtual void Post();
  virtual void Put();
  virtual void Delete();
  virtual void Patch();
  virtual void Head();
  virtual void Options();

 private:
  template <class WriteValue>
  void serve_json(WriteValue&& write_value) {
    const std::size_t before = begin_json();
    try {
      json::Writer w(ctx_->response.body(), ctx_->run_mode != "prod");
      write_value(w);
    } catch (...) {
      end_json(before, std::current_exception());
      return;
    }
    end_json(before, nullptr);
  }
  // The reply's headers and the body's length before the value; then its end: the length, or for a value that
  // failed, the body cut back and the plain error reply (a point in time that cannot be encoded) or the
  // exception rethrown.
  std::size_t begin_json();
  void end_json(std::size_t before, std::exception_ptr failure);

  Context* ctx_ = nullptr;
};

// A handler that serves the route with a fresh controller of kind C running the action, on a context of its own
// whose reply becomes the handler's.
template <class C>
Handler controller_action(void (C::*action)()) {
  return [action](Context& ctx) -> boost::asio::awaitable<Reply> {
    Context own;
    own.request = ctx.request;
    own.params = ctx.params;
    own.run_mode = ctx.run_mode;
    own.route = ctx.route;
    C controller;
    controller.Init(own);
    (controller.*action)();
    Response& out = own.response;
    co_return Reply{out.status_written() ? out.status() : 200, out.headers(), std::move(out.body())};
  };
}

}  // namespace selatan::web
