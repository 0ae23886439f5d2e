// A request body decoded into Body by the lenient rules (platform/json/decode.hpp) and checked: check(body),
// declared beside Body, fails with the text of the first rule the body breaks.
// The raw bytes stay beside the decoded fields.
#pragma once

#include <string>
#include <utility>

#include "api/refusal.hpp"
#include "platform/json/decode.hpp"
#include "platform/web/context.hpp"

namespace selatan::api {

template <class Body>
struct CheckedBody {
  Body fields;
  std::string raw;

  // Takes the body out of the request.
  static Read<CheckedBody> read(web::Context& ctx) {
    CheckedBody out;
    out.raw = std::move(ctx.request.body);
    json::decode(out.raw, out.fields);
    if (Result<void> checked = check(out.fields); !checked) return Refusal{Refusal::failed_check, checked.error()};
    return out;
  }
};

}  // namespace selatan::api
