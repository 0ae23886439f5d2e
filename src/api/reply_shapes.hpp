// What a route's replies look like, for the API description: each shape writes the "responses" object of an
// operation (OpenAPI 3.0), from the record descriptions where a reply carries records. A route table names the
// shape of each row beside its handler.
#pragma once

#include <string_view>

#include "api/schemas.hpp"

namespace selatan::api {

namespace detail {

// "status": a reply with its description and one media type, whose body the schema `write_schema` writes, and
// the headers `write_headers` writes, if any.
template <class F>
void response(json::Writer& w, std::string_view status, std::string_view description, std::string_view media,
              F&& write_schema, void (*write_headers)(json::Writer&) = nullptr) {
  w.key(status);
  w.begin_object();
  w.key("description");
  w.string(description);
  if (write_headers) write_headers(w);
  w.key("content");
  w.begin_object();
  w.key(media);
  w.begin_object();
  w.key("schema");
  write_schema(w);
  w.end_object();
  w.end_object();
  w.end_object();
}

// A reply whose body is a JSON value.
template <class F>
void json_response(json::Writer& w, std::string_view status, std::string_view description, F&& write_schema,
                   void (*write_headers)(json::Writer&) = nullptr) {
  response(w, status, description, "application/json", write_schema, write_headers);
}

// The headers of a selected listing's reply (api/selection.hpp).
inline void selection_headers(json::Writer& w) {
  const struct {
    std::string_view name, description;
  } headers[] = {
      {"Link", "<the same selection's next page>; rel=\"next\", while more records may follow a page"},
      {"Content-Range", "asked with Prefer: count=exact: FIRST-LAST/TOTAL, the reply's place among all the "
                        "records selected (*/TOTAL when it holds none)"},
      {"Preference-Applied", "count=exact, when it was asked for"},
  };
  w.key("headers");
  w.begin_object();
  for (const auto& h : headers) {
    w.key(h.name);
    w.begin_object();
    w.key("description");
    w.string(h.description);
    w.key("schema");
    type_schema(w, "string");
    w.end_object();
  }
  w.end_object();
}

// A reply whose body is one JSON text, such as "Error".
inline void text_response(json::Writer& w, std::string_view status, std::string_view description) {
  json_response(w, status, description, [](json::Writer& s) { type_schema(s, "string"); });
}

inline void failed(json::Writer& w) { text_response(w, "500", "\"Error\": the database or the broker failed"); }

}  // namespace detail

// Records of R: an array, or null when there is none.
template <record::Described R>
struct Rows {
  static void responses(json::Writer& w) {
    detail::json_response(w, "200", "the records, or null when there is none", [](json::Writer& s) {
      s.begin_object();
      s.key("type");
      s.string("array");
      s.key("nullable");
      s.boolean(true);
      s.key("items");
      write_schema<R>(s, false);
      s.end_object();
    });
    detail::failed(w);
  }
};

// Records of R selected by a request's filters, order and page: an array, or null when there is none, with the
// headers of the page and the count.
template <record::Described R>
struct SelectedRows {
  static void responses(json::Writer& w) {
    detail::json_response(
        w, "200", "the records selected, or null when there is none",
        [](json::Writer& s) {
          s.begin_object();
          s.key("type");
          s.string("array");
          s.key("nullable");
          s.boolean(true);
          s.key("items");
          write_schema<R>(s, false);
          s.end_object();
        },
        detail::selection_headers);
    detail::failed(w);
  }
};

// One object of R, whose fields are lists, or null when every list is empty.
template <record::Described R>
struct Lists {
  static void responses(json::Writer& w) {
    detail::json_response(w, "200", "the lists, or null when they are empty", [](json::Writer& s) {
      write_schema<R>(s, false, true);
    });
    detail::failed(w);
  }
};

// A write: its message, or the text of the check the body breaks, both with 200.
struct Created {
  static void responses(json::Writer& w) {
    detail::text_response(w, "200", "\"Successfully insert data\", or the text of the check the body breaks");
    detail::failed(w);
  }
};

// An update by id: as a write, and "Data not found" with 404 when no row has the id.
struct Updated {
  static void responses(json::Writer& w) {
    detail::text_response(w, "200", "the update's message, or the text of the check the body breaks");
    detail::text_response(w, "404", "\"Data not found\"");
    detail::failed(w);
  }
};

// A workbook file.
struct Workbook {
  static void responses(json::Writer& w) {
    detail::response(w, "200", "the workbook of every consumer (or of those the filters select, in the order asked)",
                     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                     [](json::Writer& s) { type_schema(s, "string", "binary"); });
    detail::text_response(w, "400",
                          "\"Invalid file name\", or a filter or order refused: the text names the parameter and why");
    detail::failed(w);
    detail::text_response(w, "507", "\"Error\": the workbook does not fit the export folder's disk limit");
  }
};

}  // namespace selatan::api
