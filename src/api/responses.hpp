// An operation's replies for the API description, gathered status by status from everything that can answer it
// (its handler's shape, the parts of its request, the access filter, the server itself) and written as one
// OpenAPI "responses" object: each status once, its descriptions joined, a body schema per media type (several
// schemas of one media type as anyOf), and its headers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/writer.hpp"

namespace selatan::api {

class Responses {
 public:
  using Schema = std::function<void(json::Writer&)>;

  // A reply of that status ("404") whose body, of that media type, the schema writes.
  void add(std::string_view status, std::string_view description, std::string_view media, Schema schema);
  // A reply whose body is a JSON value.
  void add_json(std::string_view status, std::string_view description, Schema schema) {
    add(status, description, "application/json", std::move(schema));
  }
  // A header the replies of that status carry.
  void add_header(std::string_view status, std::string_view name, std::string_view description);

  bool has(std::string_view status) const;

  // The "responses" object's value, the statuses in order.
  void write(json::Writer& w) const;

 private:
  struct Reply {
    std::string status;
    std::vector<std::string> descriptions;
    std::vector<std::pair<std::string, std::vector<Schema>>> media;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  Reply& of(std::string_view status);

  std::vector<Reply> replies_;
};

// {"type":"string","enum":[text]}: a JSON text that is exactly this one.
void one_text_schema(json::Writer& w, std::string_view text);

}  // namespace selatan::api
