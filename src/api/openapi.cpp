// The API description's document.
#include "api/openapi.hpp"

#include <limits>

#include "platform/text/ascii_case.hpp"
#include "platform/web/credentials.hpp"
#include "platform/web/path.hpp"

namespace selatan::api {
namespace {

// "/konsumen/:id" as "/konsumen/{id}"; everything else as it stands, a trailing slash included.
std::string openapi_path(std::string_view pattern) {
  std::string out;
  std::size_t at = 0;
  while (at < pattern.size()) {
    std::size_t end = pattern.find('/', at);
    if (end == std::string_view::npos) end = pattern.size();
    const std::string_view segment = pattern.substr(at, end - at);
    if (!segment.empty() && segment[0] == ':') out.append("{").append(segment.substr(1)).append("}");
    else out.append(segment);
    if (end < pattern.size()) out += '/';
    at = end + 1;
  }
  return out;
}

// The schemes' names in the document and the scope each one names for the scope a method needs.
constexpr std::string_view credential_scheme = "credential", signed_token_scheme = "jwt";
struct ScopeNames {
  std::string_view credential, signed_token;
};
ScopeNames scope_names(web::Scope scope) {
  return scope == web::read_scope ? ScopeNames{"read", "selatan:read"} : ScopeNames{"write", "selatan:write"};
}

// A reply's content: one JSON string, exactly that text.
void one_text_content(json::Writer& w, std::string_view text) {
  w.key("content");
  w.begin_object();
  w.key("application/json");
  w.begin_object();
  w.key("schema");
  w.begin_object();
  w.key("type");
  w.string("string");
  w.key("enum");
  w.begin_array();
  w.string(text);
  w.end_array();
  w.end_object();
  w.end_object();
  w.end_object();
}

// A reply whose body is a JSON string and which carries WWW-Authenticate.
void challenge_reply(json::Writer& w, std::string_view status, std::string_view description, std::string_view body,
                     std::string_view challenge) {
  w.key(status);
  w.begin_object();
  w.key("description");
  w.string(description);
  w.key("headers");
  w.begin_object();
  w.key("WWW-Authenticate");
  w.begin_object();
  w.key("description");
  w.string(challenge);
  w.key("schema");
  type_schema(w, "string");
  w.end_object();
  w.end_object();
  one_text_content(w, body);
  w.end_object();
}

void quoted(std::string& out, std::string_view text) {
  out += '"';
  json::Writer::escape(out, text);
  out += '"';
}

}  // namespace

void ApiDescription::write_parameters(json::Writer& w, std::string_view pattern, bool paged, bool keyed,
                                      const Selectable& selectable) {
  std::vector<std::string> names;
  for (const auto& segment : web::split_pattern(pattern))
    if (!segment.empty() && segment[0] == ':') names.push_back(segment.substr(1));
  if (names.empty() && !paged && !keyed && !selectable.fields) return;
  w.key("parameters");
  w.begin_array();
  for (const auto& name : names) {
    w.begin_object();
    w.key("name");
    w.string(name);
    w.key("in");
    w.string("path");
    w.key("required");
    w.boolean(true);
    w.key("schema");
    type_schema(w, "string");
    w.end_object();
  }
  if (paged) {
    // A page: at most `limit` records whose keys are above `after`, in key order; a Link header (rel="next")
    // names the next page while more may follow.
    const struct {
      std::string_view name, description;
      int64_t minimum, maximum;
    } page_parameters[] = {
        {"limit", "a page of at most this many records, in key order (with after alone: 10000)", 1, Page::max_limit},
        {"after", "a page of the records whose keys are above this one; the Link header of a page names the next",
         0, std::numeric_limits<int64_t>::max()},
    };
    for (const auto& p : page_parameters) {
      if (p.name == "after" && selectable.fields) {
        // With an order, after is the opaque cursor that the previous page's Link carries.
        w.begin_object();
        w.key("name");
        w.string(p.name);
        w.key("in");
        w.string("query");
        w.key("required");
        w.boolean(false);
        w.key("description");
        w.string(std::string(p.description) +
                 "; with an order other than the key's, the cursor (base64url) that the Link of the page before "
                 "carries");
        w.key("schema");
        w.begin_object();
        w.key("type");
        w.string("string");
        w.key("pattern");
        w.string("^[A-Za-z0-9_-]+$");
        w.end_object();
        w.end_object();
        continue;
      }
      w.begin_object();
      w.key("name");
      w.string(p.name);
      w.key("in");
      w.string("query");
      w.key("required");
      w.boolean(false);
      w.key("description");
      w.string(p.description);
      w.key("schema");
      w.begin_object();
      w.key("type");
      w.string("integer");
      w.key("format");
      w.string("int64");
      w.key("minimum");
      w.integer(p.minimum);
      w.key("maximum");
      w.integer(p.maximum);
      w.end_object();
      w.end_object();
    }
  }
  if (selectable.fields) write_selection_parameters(w, selectable);
  if (keyed) {
    w.begin_object();
    w.key("name");
    w.string(idempotency_header);
    w.key("in");
    w.string("header");
    w.key("required");
    w.boolean(false);
    w.key("description");
    w.string("1 to 255 visible ASCII characters, the caller's own for this request: sent again with the same "
             "request, the first reply comes back (with Idempotent-Replayed: true) and nothing is written again");
    w.key("schema");
    w.begin_object();
    w.key("type");
    w.string("string");
    w.key("minLength");
    w.integer(1);
    w.key("maxLength");
    w.integer(static_cast<int64_t>(longest_key));
    w.key("pattern");
    w.string("^[!-~]+$");
    w.end_object();
    w.end_object();
  }
  w.end_array();
}

void ApiDescription::write_key_replies(json::Writer& w) {
  const struct {
    std::string_view status, text, description;
  } replies[] = {
      {"400", malformed_key_text, "an Idempotency-Key that is empty, too long or not visible ASCII"},
      {"409", key_in_use_text, "an Idempotency-Key taken by another request at the same moment whose reply cannot be read back: send it again"},
      {"422", other_request_text, "an Idempotency-Key already used by a request of another method, path or body"},
  };
  for (const auto& r : replies) {
    w.key(r.status);
    w.begin_object();
    w.key("description");
    w.string(r.description);
    one_text_content(w, r.text);
    w.end_object();
  }
}

void ApiDescription::write_selection_parameters(json::Writer& w, const Selectable& selectable) {
  auto query_parameter = [&w](std::string_view name, const std::string& description, std::string_view pattern) {
    w.begin_object();
    w.key("name");
    w.string(name);
    w.key("in");
    w.string("query");
    w.key("required");
    w.boolean(false);
    w.key("description");
    w.string(description);
    w.key("schema");
    w.begin_object();
    w.key("type");
    w.string("string");
    if (!pattern.empty()) {
      w.key("pattern");
      w.string(pattern);
    }
    w.end_object();
    w.end_object();
  };
  std::string names;
  for (const SelectableField& f : *selectable.fields) names += (names.empty() ? "" : ", ") + f.name;
  query_parameter("order",
                  "Field.asc or Field.desc, several separated by commas, of the fields " + names +
                      "; the key breaks ties, and without an order the records come in key order",
                  "^[A-Za-z0-9_]+\\.(asc|desc)(,[A-Za-z0-9_]+\\.(asc|desc))*$");
  for (const SelectableField& f : *selectable.fields) {
    std::string operators, pattern = "^(";
    for (std::string_view op : operators_of(f.kind)) {
      operators += (operators.empty() ? "" : ", ") + std::string(op);
      pattern += (pattern.size() == 2 ? "" : "|") + std::string(op);
    }
    pattern += ")\\.";
    query_parameter(f.name,
                    "a filter op.value, the value " + std::string(kind_text(f.kind)) + "; operators: " + operators +
                        " (like and ilike: * stands for any run of characters; in.(v1,v2,...), a value in double "
                        "quotes may hold commas; is.null); several filters must all hold",
                    pattern);
  }
  if (!selectable.paged) return;
  w.begin_object();
  w.key("name");
  w.string("Prefer");
  w.key("in");
  w.string("header");
  w.key("required");
  w.boolean(false);
  w.key("description");
  w.string("count=exact: the reply also carries Content-Range: FIRST-LAST/TOTAL (*/TOTAL when it holds no record) "
           "and Preference-Applied: count=exact");
  w.key("schema");
  type_schema(w, "string");
  w.end_object();
}

void ApiDescription::write_page_refusal(json::Writer& w, const Selectable& selectable) {
  w.key("400");
  w.begin_object();
  w.key("description");
  w.string(selectable.fields
               ? "a page parameter (limit, after) that is not a whole number in its range, or is given twice; an "
                 "unknown field or operator, a value not of its field's kind, a malformed in list or order, a "
                 "parameter given twice: the text names the parameter and why"
               : "a page parameter (limit, after) that is not a whole number in its range, or is given twice");
  w.key("content");
  w.begin_object();
  w.key("application/json");
  w.begin_object();
  w.key("schema");
  type_schema(w, "string");
  w.end_object();
  w.end_object();
  w.end_object();
}

void ApiDescription::write_security(json::Writer& w, std::string_view method, bool open) const {
  w.key("security");
  w.begin_array();
  if (!open) {
    const ScopeNames scope = scope_names(web::scope_for(method));
    const struct {
      bool in_force;
      std::string_view scheme, scope;
    } schemes[] = {{access_.credentials, credential_scheme, scope.credential},
                   {access_.signed_tokens, signed_token_scheme, scope.signed_token}};
    for (const auto& s : schemes) {
      if (!s.in_force) continue;
      w.begin_object();
      w.key(s.scheme);
      w.begin_array();
      w.string(s.scope);
      w.end_array();
      w.end_object();
    }
  }
  w.end_array();
}

void ApiDescription::write_access_refusals(json::Writer& w) {
  challenge_reply(w, "401", "no credential, or one that is not known; nothing is read, written or published",
                  "Unauthorized", "Bearer");
  challenge_reply(w, "403",
                  "a known credential without the scope this operation needs; nothing is read, written or published",
                  "Forbidden", "Bearer error=\"insufficient_scope\"");
}

void ApiDescription::write_security_schemes(std::string& out) const {
  json::Writer w(out);
  w.begin_object();
  w.key("securitySchemes");
  w.begin_object();
  if (access_.credentials) {
    w.key(credential_scheme);
    w.begin_object();
    w.key("type");
    w.string("http");
    w.key("scheme");
    w.string("bearer");
    w.key("description");
    w.string("the token of a named credential of API_TOKENS_FILE, or API_TOKEN (the credential \"token\", with "
             "both scopes); the scopes are read (GET, HEAD) and write (POST, PUT)");
    w.end_object();
  }
  if (access_.signed_tokens) {
    w.key(signed_token_scheme);
    w.begin_object();
    w.key("type");
    w.string("http");
    w.key("scheme");
    w.string("bearer");
    w.key("bearerFormat");
    w.string("JWT");
    w.key("description");
    w.string("a JWT signed (RS256, ES256) by a key of the identity provider's key set (JWT_KEYS_FILE); its scope "
             "claim grants selatan:read (GET, HEAD) and selatan:write (POST, PUT), its sub names the caller");
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

void ApiDescription::add_operation(std::string_view method, std::string_view pattern, std::string operation) {
  const std::string path = openapi_path(pattern);
  std::string lower(method);
  for (char& c : lower) c = text::ascii_lower(c);
  for (auto& p : paths_) {
    if (p.path == path) {
      p.methods.emplace_back(std::move(lower), std::move(operation));
      return;
    }
  }
  paths_.push_back(Path{path, {{std::move(lower), std::move(operation)}}});
}

std::string ApiDescription::json() const {
  std::string out = "{\"openapi\":\"3.0.3\",\"info\":{\"title\":";
  quoted(out, title_);
  out += ",\"version\":";
  quoted(out, version_);
  out += "},\"paths\":{";
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (i) out += ',';
    quoted(out, paths_[i].path);
    out += ":{";
    for (std::size_t m = 0; m < paths_[i].methods.size(); ++m) {
      if (m) out += ',';
      quoted(out, paths_[i].methods[m].first);
      out += ':';
      out += paths_[i].methods[m].second;
    }
    out += '}';
  }
  out += '}';
  if (access_.any()) {
    out += ",\"components\":";
    write_security_schemes(out);
  }
  out += '}';
  return out;
}

}  // namespace selatan::api
