// Gathering and writing an operation's replies.
#include "api/responses.hpp"

#include <algorithm>

#include "api/schemas.hpp"

namespace selatan::api {

// Collects replies under their status and writes them out as one JSON object. add() and
// add_header() both reach their entry through of(), which appends an empty one for a new status,
// so several sources can add to the same status in any order. write() changes nothing gathered and
// sorts only its own list.
Responses::Reply& Responses::of(std::string_view status) {
  for (auto& r : replies_)
    if (r.status == status) return r;
  replies_.push_back(Reply{std::string(status), {}, {}, {}});
  return replies_.back();
}

void Responses::add(std::string_view status, std::string_view description, std::string_view media, Schema schema) {
  Reply& r = of(status);
  // The same description given twice for a status is kept once, though its schema is still added
  // below.
  if (std::find(r.descriptions.begin(), r.descriptions.end(), description) == r.descriptions.end())
    r.descriptions.emplace_back(description);
  for (auto& [name, schemas] : r.media) {
    if (name == media) {
      // Schemas are functions and cannot be compared, so equal ones are not merged; two under one
      // media type become an anyOf.
      schemas.push_back(std::move(schema));
      return;
    }
  }
  r.media.emplace_back(std::string(media), std::vector<Schema>{std::move(schema)});
}

void Responses::add_header(std::string_view status, std::string_view name, std::string_view description) {
  of(status).headers.emplace_back(std::string(name), std::string(description));
}

bool Responses::has(std::string_view status) const {
  return std::any_of(replies_.begin(), replies_.end(), [&](const Reply& r) { return r.status == status; });
}

void Responses::write(json::Writer& w) const {
  std::vector<const Reply*> in_order;
  for (const auto& r : replies_) in_order.push_back(&r);
  // Sorts pointers, leaving replies_ as it was. Statuses compare as text, which for three-digit
  // codes is numeric order: "200", "404", "500".
  std::sort(in_order.begin(), in_order.end(), [](const Reply* a, const Reply* b) { return a->status < b->status; });
  w.begin_object();
  for (const Reply* r : in_order) {
    w.key(r->status);
    w.begin_object();
    std::string description;
    // Descriptions "A" and "B" become "A; or B"; the first gets no separator because the text is
    // still empty.
    for (const auto& d : r->descriptions) description += (description.empty() ? "" : "; or ") + d;
    w.key("description");
    w.string(description);
    if (!r->headers.empty()) {
      w.key("headers");
      w.begin_object();
      for (const auto& [name, text] : r->headers) {
        w.key(name);
        w.begin_object();
        w.key("description");
        w.string(text);
        w.key("schema");
        type_schema(w, "string");
        w.end_object();
      }
      w.end_object();
    }
    w.key("content");
    w.begin_object();
    for (const auto& [media, schemas] : r->media) {
      w.key(media);
      w.begin_object();
      w.key("schema");
      // A lone schema is written directly, without an anyOf around it.
      if (schemas.size() == 1) {
        schemas[0](w);
      } else {
        w.begin_object();
        w.key("anyOf");
        w.begin_array();
        for (const auto& s : schemas) s(w);
        w.end_array();
        w.end_object();
      }
      w.end_object();
    }
    w.end_object();
    w.end_object();
  }
  w.end_object();
}

void one_text_schema(json::Writer& w, std::string_view text) {
  w.begin_object();
  w.key("type");
  w.string("string");
  w.key("enum");
  w.begin_array();
  w.string(text);
  w.end_array();
  w.end_object();
}

}  // namespace selatan::api
