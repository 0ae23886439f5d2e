// The API description's document.
#include "api/openapi.hpp"

#include <limits>

#include "platform/text/ascii_case.hpp"
#include "platform/web/credentials.hpp"
#include "platform/web/path.hpp"
#include "platform/web/plain_error.hpp"

namespace selatan::api {
namespace {

// "/konsumen/:id" as "/konsumen/{id}"; everything else as it stands, a trailing slash included.
std::string openapi_path(std::string_view pattern) {
  // Cuts the pattern at each slash and copies segment by segment, so the slashes survive exactly
  // as written. For "/konsumen/" the first segment is empty and gives "/", the second gives
  // "konsumen/", and the loop ends there because at has reached the pattern's size.
  std::string out;
  std::size_t at = 0;
  while (at < pattern.size()) {
    std::size_t end = pattern.find('/', at);
    if (end == std::string_view::npos) end = pattern.size();
    const std::string_view segment = pattern.substr(at, end - at);
    // Only a colon that opens a segment marks a parameter; "a:b" is copied unchanged.
    if (!segment.empty() && segment[0] == ':') out.append("{").append(segment.substr(1)).append("}");
    else out.append(segment);
    if (end < pattern.size()) out += '/';
    // After the last segment this is one past the pattern's size, which is why the loop tests with
    // < and not with !=.
    at = end + 1;
  }
  return out;
}

// The schemes' names in the document and the scope each one names for the scope a method needs.
constexpr std::string_view credential_scheme = "credential", signed_token_scheme = "jwt";
struct ScopeNames {
  std::string_view credential, signed_token;
};
// Anything but read_scope counts as write, so a new scope would need its own case here or it would
// be documented as write.
ScopeNames scope_names(web::Scope scope) {
  return scope == web::read_scope ? ScopeNames{"read", "selatan:read"} : ScopeNames{"write", "selatan:write"};
}

// A plain-text reply of the server's own: its reason phrase and a line feed (web::plain_error).
void plain_reply(Responses& r, int status, std::string_view description) {
  // The schema admits this one text, so the line feed has to be part of it. The lambda keeps its
  // own copy of body and does not depend on this call's locals.
  const std::string body = std::string(web::status_text(status)) + "\n";
  r.add(std::to_string(status), description, "text/plain", [body](json::Writer& s) { one_text_schema(s, body); });
}

// A parameter that a request may leave out, in the query or a header, whose schema `write_schema` writes.
template <class F>
void optional_parameter(json::Writer& w, std::string_view in, std::string_view name, std::string_view description,
                        F&& write_schema) {
  w.begin_object();
  w.key("name");
  w.string(name);
  w.key("in");
  w.string(in);
  w.key("required");
  w.boolean(false);
  w.key("description");
  w.string(description);
  w.key("schema");
  write_schema(w);
  w.end_object();
}

// {"type":"string","pattern":pattern}.
void text_matching(json::Writer& w, std::string_view pattern) {
  w.begin_object();
  w.key("type");
  w.string("string");
  w.key("pattern");
  w.string(pattern);
  w.end_object();
}

// Adds text to out as a JSON string. The quotes are written here and escape covers only what
// stands between them; json() uses this for the parts it joins by hand.
void quoted(std::string& out, std::string_view text) {
  out += '"';
  json::Writer::escape(out, text);
  out += '"';
}

}  // namespace

// Writes the "parameters" member into the operation object that add_row has open. The caller
// passes paged already combined with selectable.paged, so only selectable.fields is tested here.
void ApiDescription::write_parameters(json::Writer& w, std::string_view pattern, bool paged, bool keyed,
                                      const Selectable& selectable) {
  std::vector<std::string> names;
  // Drops the colon so that each name equals the one openapi_path puts in braces; OpenAPI ties a
  // path parameter to its template by that name.
  for (const auto& segment : web::split_pattern(pattern))
    if (!segment.empty() && segment[0] == ':') names.push_back(segment.substr(1));
  // Leaves before the key is written, so an operation without parameters has no "parameters"
  // member at all instead of an empty array.
  if (names.empty() && !paged && !keyed && !selectable.fields) return;
  w.key("parameters");
  w.begin_array();
  for (const auto& name : names) {
    w.begin_object();
    w.key("name");
    w.string(name);
    w.key("in");
    w.string("path");
    // OpenAPI demands required: true of every path parameter, which is why these do not go through
    // optional_parameter.
    w.key("required");
    w.boolean(true);
    w.key("schema");
    // The type hangs on the name alone: ":id" is documented as an int64, a path parameter of
    // another name as a string.
    if (name == "id") type_schema(w, "integer", "int64");
    else type_schema(w, "string");
    w.end_object();
  }
  if (paged) {
    // A page: at most `limit` records whose keys are above `after`, in key order; a Link header (rel="next")
    // names the next page while more may follow.
    const struct {
      // These bounds repeat the ones Page::read checks, 1 to max_limit and 0 to the largest int64,
      // and must change together with them. The 10000 in the text of limit is written by hand, so
      // it must follow Page::max_limit too.
      std::string_view name, description;
      int64_t minimum, maximum;
    } page_parameters[] = {
        {"limit", "a page of at most this many records, in key order (with after alone: 10000)", 1, Page::max_limit},
        {"after", "a page of the records whose keys are above this one; the Link header of a page names the next",
         0, std::numeric_limits<int64_t>::max()},
    };
    for (const auto& p : page_parameters) {
      // A cursor is text, so the integer schema below would rule it out. The base64url pattern
      // also matches plain digits, so an after that is a key still fits when the records come in
      // key order.
      if (p.name == "after" && selectable.fields) {
        // With an order, after is the opaque cursor that the previous page's Link carries.
        optional_parameter(w, "query", p.name,
                           std::string(p.description) +
                               "; with an order other than the key's, the cursor (base64url) that the Link of the "
                               "page before carries",
                           [](json::Writer& s) { text_matching(s, "^[A-Za-z0-9_-]+$"); });
        continue;
      }
      // Capturing p by reference is enough, since optional_parameter runs the lambda before it
      // returns.
      optional_parameter(w, "query", p.name, p.description, [&p](json::Writer& s) {
        s.begin_object();
        s.key("type");
        s.string("integer");
        s.key("format");
        s.string("int64");
        s.key("minimum");
        s.integer(p.minimum);
        s.key("maximum");
        s.integer(p.maximum);
        s.end_object();
      });
    }
  }
  if (selectable.fields) write_selection_parameters(w, selectable);
  if (keyed)
    optional_parameter(w, "header", idempotency_header,
                       "1 to 255 visible ASCII characters, the caller's own for this request: sent again with the "
                       "same request, the first reply comes back (with Idempotent-Replayed: true) and nothing is "
                       "written again",
                       [](json::Writer& s) {
                         s.begin_object();
                         s.key("type");
                         s.string("string");
                         s.key("minLength");
                         s.integer(1);
                         s.key("maxLength");
                         // The schema follows longest_key, but the description spells its bound
                         // out as 255; a change of the constant needs the text changed as well.
                         s.integer(static_cast<int64_t>(longest_key));
                         s.key("pattern");
                         // The range from ! to ~ is ASCII 0x21 to 0x7E, so a blank or a control
                         // character does not match.
                         s.string("^[!-~]+$");
                         s.end_object();
                       });
  w.end_array();
}

void ApiDescription::add_key_replies(Responses& r) {
  const struct {
    // The texts are the shared constants, so the document changes with them. key_in_use_text, for
    // one, is what after_failed_keyed_write answers when a key was taken but no earlier reply can
    // be found.
    std::string_view status, text, description;
  } replies[] = {
      {"400", malformed_key_text, "an Idempotency-Key that is empty, too long or not visible ASCII"},
      {"409", key_in_use_text, "an Idempotency-Key taken by another request at the same moment whose reply cannot be read back: send it again"},
      {"422", other_request_text, "an Idempotency-Key already used by a request of another method, path or body"},
  };
  // Each lambda copies the view of its text, not a reference to k, so it does not depend on the
  // local array; the characters belong to the constants.
  for (const auto& k : replies)
    r.add_json(k.status, k.description, [text = k.text](json::Writer& s) { one_text_schema(s, text); });
}

// Needs selectable.fields to be set, as it is dereferenced without a test; write_parameters checks
// it before the call.
void ApiDescription::write_selection_parameters(json::Writer& w, const Selectable& selectable) {
  // The strings built in the calls below are temporaries. They live until the whole call ends, and
  // the pattern is written within it, so the references hold.
  auto query_parameter = [&w](std::string_view name, const std::string& description, const std::string& pattern) {
    optional_parameter(w, "query", name, description, [&pattern](json::Writer& s) { text_matching(s, pattern); });
  };
  std::string names;
  for (const SelectableField& f : *selectable.fields) names += (names.empty() ? "" : ", ") + f.name;
  // One or more field and direction pairs: "A.asc,B.desc" matches, while "A" alone or a trailing
  // comma does not. The pattern takes any name of letters, digits and underscores; the fields that
  // really exist are listed only in the description.
  query_parameter("order",
                  "Field.asc or Field.desc, several separated by commas, of the fields " + names +
                      "; the key breaks ties, and without an order the records come in key order",
                  "^[A-Za-z0-9_]+\\.(asc|desc)(,[A-Za-z0-9_]+\\.(asc|desc))*$");
  for (const SelectableField& f : *selectable.fields) {
    // The pattern starts with two characters, so a size of 2 below means that no operator has been
    // added and no bar is due. The operators in and is, for example, would give ^(in|is)\. in the
    // end.
    std::string operators, pattern = "^(";
    for (std::string_view op : operators_of(f.kind)) {
      operators += (operators.empty() ? "" : ", ") + std::string(op);
      pattern += (pattern.size() == 2 ? "" : "|") + std::string(op);
    }
    // Ends with the escaped dot and no $, so the schema checks only the operator and leaves the
    // value after it open; the value's kind is told in the description.
    pattern += ")\\.";
    query_parameter(f.name,
                    "a filter op.value, the value " + std::string(kind_text(f.kind)) + "; operators: " + operators +
                        " (like and ilike: * stands for any run of characters; in.(v1,v2,...), a value in double "
                        "quotes may hold commas; is.null); several filters must all hold",
                    pattern);
  }
  // The count belongs to a page of a larger listing, so a selection that does not page gets no
  // Prefer parameter.
  if (!selectable.paged) return;
  optional_parameter(w, "header", "Prefer",
                     "count=exact: the reply also carries Content-Range: FIRST-LAST/TOTAL (*/TOTAL when it holds no "
                     "record) and Preference-Applied: count=exact",
                     [](json::Writer& s) { type_schema(s, "string"); });
}

void ApiDescription::add_page_refusals(Responses& r, const Selectable& selectable) {
  // These refusals name the offending parameter, so their text varies and the schema can only say
  // string; the page parameters' refusals below come from a fixed list and are given as an enum.
  if (selectable.fields)
    r.add_json("400",
               "an unknown field or operator, a value not of its field's kind, a malformed in list or order, a "
               "parameter given twice: the text names the parameter and why",
               [](json::Writer& s) { type_schema(s, "string"); });
  r.add_json("400", "a page parameter (limit, after) that is not a whole number in its range, or is given twice",
             [](json::Writer& s) {
               s.begin_object();
               s.key("type");
               s.string("string");
               s.key("enum");
               s.begin_array();
               for (std::string_view text : page_refusal_texts) s.string(text);
               s.end_array();
               s.end_object();
             });
}

// Writes an operation's "security" member. add_row calls this only when some scheme is in force,
// so the array stays empty just for an open operation, which in OpenAPI means that no credential
// is needed.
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
    // Each scheme gets an object of its own because OpenAPI reads the array's elements as
    // alternatives; two schemes in one object would both be required at once.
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

void ApiDescription::add_access_refusals(Responses& r) {
  const struct {
    int status;
    std::string_view description, challenge;
  } refusals[] = {
      {401, "no credential, or one that is not known; nothing is read, written or published", "Bearer"},
      {403, "a known credential without the scope this operation needs; nothing is read, written or published",
       "Bearer error=\"insufficient_scope\""},
  };
  // Unlike plain_reply, the text here is the bare reason phrase without a line feed, as it is the
  // value of a JSON string.
  for (const auto& f : refusals) {
    const std::string status = std::to_string(f.status);
    r.add_json(status, f.description, [text = web::status_text(f.status)](json::Writer& s) { one_text_schema(s, text); });
    // The challenge tells the two refusals apart for a client: plain Bearer asks for a token,
    // insufficient_scope says that the token was known but does not reach far enough.
    r.add_header(status, "WWW-Authenticate", f.challenge);
  }
}

void ApiDescription::add_server_replies(Responses& r, bool with_body, bool open) {
  plain_reply(r, 400, "a request the server cannot read: its request line, a header or its framing");
  // Listed only for an operation that takes a body, just as the 503 below is left out for an open
  // one.
  if (with_body) plain_reply(r, 413, "a body past the server's bound");
  plain_reply(r, 431, "headers past the server's bound");
  plain_reply(r, 500, "the handler failed without a reply");
  plain_reply(r, 501, "a transfer coding the server does not know");
  if (!open) plain_reply(r, 503, "the running handlers or the open connections at their bound: send it later");
}

// Builds a camel-case id from the method and the segments: GET on "/konsumen/:id" gives
// "getKonsumenById". Clients generated from the document commonly name their functions after it,
// so a changed rule renames them.
std::string ApiDescription::operation_id(std::string_view method, std::string_view pattern) {
  std::string id;
  for (char c : method) id += text::ascii_lower(c);
  auto capitalized = [&](std::string_view word) {
    bool start = true;
    for (char c : word) {
      // A separator is dropped and the next character starts a new word: "a_b-c" becomes "ABC".
      if (c == '_' || c == '.' || c == '-') {
        start = true;
        continue;
      }
      // Only a to z are raised, by plain arithmetic and without the locale; digits and capitals
      // pass as they are.
      id += start ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c) : c;
      start = false;
    }
  };
  for (const auto& segment : web::split_pattern(pattern)) {
    if (segment.empty()) continue;
    if (segment[0] == ':') {
      id += "By";
      capitalized(std::string_view(segment).substr(1));
    } else {
      capitalized(segment);
    }
  }
  return id;
}

// Appends the components object straight to out, so json() must have written the "components" key
// just before. It declares the schemes from the same access_ flags and under the same name
// constants as write_security, so an operation cannot refer to an undeclared scheme.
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
    // Both schemes are HTTP bearer; apart from name and description, this format hint is all that
    // distinguishes the second.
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
  // OpenAPI names the operations of a path by lower-case method: "get", not "GET".
  for (char& c : lower) c = text::ascii_lower(c);
  // Methods of one path must share one entry, since json() writes each entry as a key and a JSON
  // object should not repeat one. The linear search keeps the paths in the order they were first
  // added.
  for (auto& p : paths_) {
    if (p.path == path) {
      p.methods.emplace_back(std::move(lower), std::move(operation));
      return;
    }
  }
  paths_.push_back(Path{path, {{std::move(lower), std::move(operation)}}});
}

// Joins the document by hand because the operations are stored as finished JSON texts; only
// titles, paths and methods still need quoting.
std::string ApiDescription::json() const {
  std::string out = "{\"openapi\":\"3.0.3\",\"info\":{\"title\":";
  quoted(out, title_);
  out += ",\"version\":";
  quoted(out, version_);
  // The service's licence, and the service itself as the one server: the document's own host and port.
  out += ",\"license\":{\"name\":\"Apache-2.0\",\"url\":\"https://www.apache.org/licenses/LICENSE-2.0\"}}";
  out += ",\"servers\":[{\"url\":\"/\",\"description\":\"this service, where this document came from\"}]";
  if (!access_.any()) out += ",\"security\":[]";  // every request is served
  out += ",\"paths\":{";
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (i) out += ',';
    quoted(out, paths_[i].path);
    out += ":{";
    for (std::size_t m = 0; m < paths_[i].methods.size(); ++m) {
      if (m) out += ',';
      quoted(out, paths_[i].methods[m].first);
      out += ':';
      // Already a complete JSON object from add_row, so it goes in raw; quoting it would turn it
      // into a string.
      out += paths_[i].methods[m].second;
    }
    out += '}';
  }
  out += '}';
  // The same condition under which add_row writes "security", so the references and their
  // declarations appear together or not at all.
  if (access_.any()) {
    out += ",\"components\":";
    write_security_schemes(out);
  }
  out += '}';
  return out;
}

}  // namespace selatan::api
