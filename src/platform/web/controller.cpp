// The JSON reply, the plain error reply and the plain method handlers of the controller base.
#include "platform/web/controller.hpp"

#include <string>

#include "platform/json/writer.hpp"
#include "platform/time/time.hpp"
#include "platform/web/replies.hpp"

namespace selatan::web {

// Writes JSON straight into the response body between two steps: begin_json notes the body's
// length, and end_json either sets the headers and status or cuts the body back to that length.
// The noted length lets a half-written value be removed without losing bytes the action wrote
// earlier. The method handlers are virtual defaults that answer 405 until a derived controller
// overrides them.
void Controller::ServeJSON() {
  // Encoded straight into the body: a listing's text is never held twice.
  serve_json([&](json::Writer& w) {
    if (auto slot = Data.find("json"); slot != Data.end()) slot->second.write(w);
    else w.null();
  });
}

std::size_t Controller::begin_json() { return ctx_->response.body().size(); }

void Controller::end_json(std::size_t before, std::exception_ptr failure) {
  Response& out = ctx_->response;
  std::string& body = out.body();
  if (failure) {
    body.resize(before);
    // Only TimeRangeError becomes a reply; another exception leaves this function with the body
    // already cut back and no JSON headers set.
    try {
      std::rethrow_exception(failure);
    } catch (const TimeRangeError& e) {
      plain_error(out, 500, e.what());
    }
    return;
  }
  out.headers().set("Content-Type", "application/json; charset=utf-8");
  out.headers().set("Content-Length", std::to_string(body.size() - before));
  // An action that called SetStatus(201) beforehand keeps 201.
  out.set_status(200);
}

void Controller::ServeError(int status, std::string_view message) { plain_error(ctx_->response, status, message); }

void Controller::Get() { ServeError(405, "Method Not Allowed"); }
void Controller::Post() { ServeError(405, "Method Not Allowed"); }
void Controller::Put() { ServeError(405, "Method Not Allowed"); }
void Controller::Delete() { ServeError(405, "Method Not Allowed"); }
void Controller::Patch() { ServeError(405, "Method Not Allowed"); }
void Controller::Head() { ServeError(405, "Method Not Allowed"); }
void Controller::Options() { ServeError(405, "Method Not Allowed"); }

}  // namespace selatan::web
