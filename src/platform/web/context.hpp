// One request and its reply as the filters and handlers see them: the request as received, the reply being built,
// and the path parameters bound by the route. Independent of the HTTP library underneath.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/web/headers.hpp"
#include "platform/web/reply.hpp"

namespace selatan::web {

struct Route;

struct Request {
  std::string method;  // exactly as received, letter case included
  std::string target;  // the request target as received
  std::string path;    // the target's path, still percent-encoded; "*" for the asterisk form
  std::string query;   // the text after "?", without it
  Headers headers;
  std::string body;    // the raw body bytes
};

// The reply under construction. Nothing goes out before the request ends, so headers set after the status still
// reach the caller; the server puts Content-Length (the body's length) and Connection itself.
class Response {
 public:
  // Records the status unless one was written before: only the first status counts. Codes outside 200..999 are
  // no final statuses and change nothing.
  void set_status(int code) {
    if (status_ == 0 && code >= 200 && code <= 999) status_ = code;
  }
  // The written status; 0 while none is written (the reply then goes out with 200).
  int status() const { return status_; }
  bool status_written() const { return status_ != 0; }

  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }

  // Appends bytes to the body.
  void write(std::string_view bytes) { body_.append(bytes); }
  // Takes a handler's or a filter's reply: its header fields replace those of the same name set before, its
  // status and its failure's cause count unless one was written before, its body follows what the body holds.
  void join(Reply reply);
  // Why the reply reports a failure, when its handler said; never sent.
  std::optional<FailureCause>& cause() { return cause_; }
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }
  // The rest of the body, still being made (Reply::stream); null for a body held whole.
  const std::shared_ptr<BodyStream>& stream() const { return stream_; }

 private:
  int status_ = 0;
  Headers headers_;
  std::string body_;
  std::shared_ptr<BodyStream> stream_;
  std::optional<FailureCause> cause_;
};

// Path parameters: the parameter's name with its colon (":id") and the decoded text of the segment it bound.
using Params = std::vector<std::pair<std::string, std::string>>;

struct Context {
  Request request;
  Response response;
  Params params;
  const Route* route = nullptr;  // the matched route, once routing has run
  std::string request_id;  // the reply's X-Request-Id: the client's own when it is usable, else a new one
  std::string client;      // the peer's address
  std::string actor;       // who the access filter let in: a credential's name or a token's subject

  // The text bound to the parameter; empty text when the route binds no such name.
  const std::string& param(std::string_view name) const;
};

}  // namespace selatan::web
