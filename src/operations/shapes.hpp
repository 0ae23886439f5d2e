// The replies of the operations routes, for the API description.
#pragma once

#include "api/reply_shapes.hpp"

namespace selatan::operations {

namespace detail {

// An object of the named members, each of the given JSON type.
inline void object_schema(json::Writer& w, std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  // For the member "status" of type "string", the result is an object schema whose "properties"
  // holds "status" with the schema of a string. No member is marked as required.
  w.begin_object();
  w.key("type");
  w.string("object");
  w.key("properties");
  w.begin_object();
  for (const auto& [name, type] : members) {
    w.key(name);
    api::type_schema(w, type);
  }
  w.end_object();
  w.end_object();
}

// The states inside "checks" are not described further, only that it is an object.
inline void readiness_schema(json::Writer& w) { object_schema(w, {{"ready", "boolean"}, {"checks", "object"}}); }

}  // namespace detail

struct Health {
  void responses(api::Responses& r) const {
    r.add_json("200", "the process serves", [](json::Writer& s) { detail::object_schema(s, {{"status", "string"}}); });
  }
};

struct Readiness {
  void responses(api::Responses& r) const {
    r.add_json("200", "the database answers", detail::readiness_schema);
    r.add_json("503", "a check failed or timed out: each check and its state", detail::readiness_schema);
  }
};

struct MetricsText {
  void responses(api::Responses& r) const {
    r.add("200", "the metrics in the Prometheus text format", "text/plain",
          [](json::Writer& s) { api::type_schema(s, "string"); });
  }
};

struct Description {
  void responses(api::Responses& r) const {
    r.add_json("200", "this API description, an OpenAPI 3.0 document",
               [](json::Writer& s) { detail::object_schema(s, {{"openapi", "string"}}); });
  }
};

// The API page and its files, which the description leaves out: they are the page about the API, not the API.
struct PageFiles {
  void responses(api::Responses& r) const {
    r.add("200", "the page, or one of its files", "text/html", [](json::Writer& s) { api::type_schema(s, "string"); });
  }
};

}  // namespace selatan::operations
