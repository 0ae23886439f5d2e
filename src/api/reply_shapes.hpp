// What a route's replies look like, for the API description: each shape adds the replies its handler gives to the
// operation's (api/responses.hpp), from the record descriptions where a reply carries records and from the
// handlers' own texts where it is a text. A route table names the shape of each row beside its handler.
#pragma once

#include <string>
#include <string_view>

#include "api/replies.hpp"
#include "api/responses.hpp"
#include "api/schemas.hpp"

namespace selatan::api {

namespace detail {

// A reply whose body is a JSON text, any one.
inline void text_response(Responses& r, std::string_view status, std::string_view description) {
  r.add_json(status, description, [](json::Writer& s) { type_schema(s, "string"); });
}

// A reply whose body is exactly this JSON text.
inline void one_text_response(Responses& r, std::string_view status, std::string_view description,
                              std::string_view text) {
  r.add_json(status, description, [text](json::Writer& s) { one_text_schema(s, text); });
}

inline void failed(Responses& r) {
  one_text_response(r, "500", "the database, the broker or the disk failed; nothing was stored", error_text);
}

// A write's replies with status 200: its message, or the text of the first rule its body breaks.
inline void written(Responses& r, std::string_view what, const std::string& pattern) {
  r.add_json("200", std::string(what) + ", or the text of the first rule the body breaks", [pattern](json::Writer& s) {
    s.begin_object();
    s.key("type");
    s.string("string");
    s.key("description");
    s.string("the write's message (pattern), or the rule's text");
    s.key("example");
    s.string(pattern);
    s.end_object();
  });
}

// The replies of a write whose fate may be unknown, and of one handed to the broker, which may be too busy.
inline void write_failures(Responses& r, bool broker) {
  failed(r);
  one_text_response(r, "504", "the write may or may not have been stored: its outcome cannot be told", error_text);
  if (broker)
    one_text_response(r, "503", "the broker's publications are at their bound: nothing was done, send it later",
                      error_text);
}

}  // namespace detail

// Records of R: an array, or null when there is none.
template <record::Described R>
struct Rows {
  void responses(Responses& r) const {
    r.add_json("200", "the records, or null when there is none", [](json::Writer& s) {
      s.begin_object();
      s.key("type");
      s.string("array");
      s.key("nullable");
      s.boolean(true);
      s.key("items");
      write_schema<R>(s, false);
      s.end_object();
    });
    detail::failed(r);
  }
};

// Records of R selected by a request's filters, order and page: an array, or null when there is none, with the
// headers of the page and the count.
template <record::Described R>
struct SelectedRows {
  void responses(Responses& r) const {
    Rows<R>{}.responses(r);
    const struct {
      std::string_view name, description;
    } headers[] = {
        {"Link", "<the same selection's next page>; rel=\"next\", while more records may follow a page"},
        {"Content-Range", "asked with Prefer: count=exact: FIRST-LAST/TOTAL, the reply's place among all the "
                          "records selected (*/TOTAL when it holds none)"},
        {"Preference-Applied", "count=exact, when it was asked for"},
    };
    for (const auto& h : headers) r.add_header("200", h.name, h.description);
  }
};

// One object of R, whose fields are lists, or null when every list is empty.
template <record::Described R>
struct Lists {
  void responses(Responses& r) const {
    r.add_json("200", "the lists, or null when they are empty",
               [](json::Writer& s) { write_schema<R>(s, false, true); });
    detail::failed(r);
  }
};

// A write of a new record: the message `text`, or the text of the check the body breaks, both with 200.
// `broker`: the write is a publication, refused with 503 while the broker's are at their bound.
struct Created {
  std::string_view text;
  bool broker = false;

  void responses(Responses& r) const {
    detail::written(r, "\"" + std::string(text) + "\"", std::string(text));
    detail::write_failures(r, broker);
  }
};

// An update by id: `text` followed by the path's id as it came, or the text of the check the body breaks; "Data
// not found" with 404 when no row has the id.
struct Updated {
  std::string_view text;
  bool broker = false;

  void responses(Responses& r) const {
    detail::written(r, "\"" + std::string(text) + "<id>\"", std::string(text) + "1");
    if (!broker) detail::one_text_response(r, "404", "no record has the id", not_found_text);
    detail::write_failures(r, broker);
  }
};

// A workbook file; `refusal` the text of a file name it does not take.
struct Workbook {
  std::string_view refusal;

  void responses(Responses& r) const {
    r.add("200", "the workbook of every consumer, or of those the filters select, in the order asked",
          "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
          [](json::Writer& s) { type_schema(s, "string", "binary"); });
    detail::one_text_response(r, "400", "a file name that is not a workbook's", refusal);
    detail::text_response(r, "400", "a filter or order refused: the text names the parameter and why");
    detail::failed(r);
    detail::one_text_response(r, "507", "the workbook does not fit the export folder's disk limit", error_text);
  }
};

}  // namespace selatan::api
