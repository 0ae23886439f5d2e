// The API description, an OpenAPI 3.0 document built from the route tables themselves: each row's path (its
// pattern, ":name" as "{name}"), its path parameters, its request body (a checked body's record, with the fields
// marked `required`) and its replies (the row's reply shape). Nothing is listed by hand, so it cannot drift from
// the routes. When the service asks for credentials, the document declares the bearer schemes in force (the named
// credentials and API_TOKEN; JWTs from an identity provider) and every row but the open ones (the probes, the
// metrics) needs the scope of its method, read or write, with the 401 and 403 replies of a request without it.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/checked_body.hpp"
#include "api/idempotency_keys.hpp"
#include "api/page.hpp"
#include "api/route.hpp"
#include "api/schemas.hpp"
#include "api/selection.hpp"

namespace selatan::api {

template <class Part>
struct is_selection : std::false_type {};
template <record::Persistent R, bool Paged>
struct is_selection<SelectionOf<R, Paged>> : std::true_type {};

template <class Part>
struct is_checked_body : std::false_type {};
template <class Body>
struct is_checked_body<CheckedBody<Body>> : std::true_type {};

// The bearer schemes that the service accepts; neither when it serves every request.
struct AccessSchemes {
  bool credentials = false;    // the named credentials' tokens and API_TOKEN's
  bool signed_tokens = false;  // JWTs signed by an identity provider's keys

  bool any() const { return credentials || signed_tokens; }
};

class ApiDescription {
 public:
  ApiDescription(std::string title, std::string version, AccessSchemes access = {})
      : title_(std::move(title)), version_(std::move(version)), access_(access) {}

  // Adds every row of the route tables, in their order.
  template <class... Tables>
  void add(const std::tuple<Tables...>& tables) {
    for_each_row(tables, [&](const auto& row) { add_row(row); });
  }

  // The document.
  std::string json() const;

 private:
  template <class Row>
  void add_row(const Row& row) {
    std::string operation;
    json::Writer w(operation);
    w.begin_object();
    constexpr bool paged = has_part<Page>(static_cast<typename Row::RequestParts*>(nullptr));
    constexpr bool keyed = has_part<IdempotencyKey>(static_cast<typename Row::RequestParts*>(nullptr));
    const Selectable selectable = selectable_of(static_cast<typename Row::RequestParts*>(nullptr));
    write_parameters(w, row.pattern, paged || selectable.paged, keyed, selectable);
    std::apply(
        [&]<class... Parts>(std::type_identity<Parts>...) {
          (write_body_of<Parts>(w), ...);
        },
        as_identities(static_cast<typename Row::RequestParts*>(nullptr)));
    if (access_.any()) write_security(w, row.method, row.open);
    w.key("responses");
    w.begin_object();
    Row::ReplyShape::responses(w);
    if (paged || selectable.paged) write_page_refusal(w, selectable);
    if (keyed) write_key_replies(w);
    if (access_.any() && !row.open) write_access_refusals(w);
    w.end_object();
    w.end_object();
    add_operation(row.method, row.pattern, std::move(operation));
  }

  template <class... Parts>
  static std::tuple<std::type_identity<Parts>...> as_identities(std::tuple<Parts...>*) {
    return {};
  }
  // The fields a request part lets the request select by (none without such a part), and whether it pages.
  struct Selectable {
    const std::vector<SelectableField>* fields = nullptr;
    bool paged = false;
  };
  template <class... Parts>
  static Selectable selectable_of(std::tuple<Parts...>*) {
    Selectable found;
    (
        [&] {
          if constexpr (is_selection<Parts>::value) found = {&Parts::fields(), Parts::paged};
        }(),
        ...);
    return found;
  }

  template <class Part, class... Parts>
  static constexpr bool has_part(std::tuple<Parts...>*) {
    return (std::is_same_v<Parts, Part> || ...);
  }

  template <class Part>
  static void write_body_of(json::Writer& w) {
    if constexpr (is_checked_body<Part>::value) {
      using Body = decltype(std::declval<Part>().fields);
      w.key("requestBody");
      w.begin_object();
      w.key("required");
      w.boolean(true);
      w.key("content");
      w.begin_object();
      w.key("application/json");
      w.begin_object();
      w.key("schema");
      write_schema<Body>(w, true);
      w.end_object();
      w.end_object();
      w.end_object();
    }
  }

  // The path's parameters, the page's (?limit, ?after) on a paged listing, a selection's (?order, a filter on
  // each field, Prefer when it pages) and the Idempotency-Key header on a write that takes one.
  static void write_parameters(json::Writer& w, std::string_view pattern, bool paged, bool keyed,
                               const Selectable& selectable);
  static void write_selection_parameters(json::Writer& w, const Selectable& selectable);
  static void write_page_refusal(json::Writer& w, const Selectable& selectable);
  // The replies about an Idempotency-Key: a malformed key's 400, another request's key 422, a key in use 409.
  static void write_key_replies(json::Writer& w);
  // The schemes an operation accepts, each with the scope its method needs; none on an open row.
  void write_security(json::Writer& w, std::string_view method, bool open) const;
  // The 401 of a request without a known credential and the 403 of one without the scope.
  static void write_access_refusals(json::Writer& w);
  void write_security_schemes(std::string& out) const;
  void add_operation(std::string_view method, std::string_view pattern, std::string operation);

  struct Path {
    std::string path;                                           // OpenAPI form
    std::vector<std::pair<std::string, std::string>> methods;  // lower-case method, operation object
  };
  std::string title_, version_;
  AccessSchemes access_;
  std::vector<Path> paths_;
};

}  // namespace selatan::api
