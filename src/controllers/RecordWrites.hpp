// The writes of contracts and instalments, which differ only in their record and their check: the body is
// checked first (a failed check is the reply, nothing is written), then the record built from the body is
// inserted, or updated under the path's id.
#pragma once

#include <string>
#include <string_view>

#include "controllers/IdParam.hpp"
#include "controllers/TransaksisController.hpp"
#include "controllers/replies.hpp"
#include "controllers/database.hpp"
#include "platform/orm/ormer.hpp"

namespace selatan::controllers {

using Check = std::string (*)(std::string_view body);

// A failed check is the reply, with the default status; true when the request may go on.
inline bool PassesCheck(web::Controller& c, Check check) {
  std::string failed = check(c.Body());
  if (failed.empty()) return true;
  c.Data["json"] = web::Json(std::move(failed));
  c.ServeJSON();
  return false;
}

template <class R>
void CreateRecord(web::Controller& c, Check check, R (*from_body)(std::string_view)) {
  if (!PassesCheck(c, check)) return;
  R row = from_body(c.Body());
  try {
    must(orm::Ormer(Db()).insert(row));
  } catch (const orm::Error&) {  // a value beyond its column, the database out of reach
    return ReplyError(c);
  }
  c.Data["json"] = web::Json(SavedText);
  c.ServeJSON();
}

template <class R>
void UpdateRecord(web::Controller& c, Check check, R (*from_body)(std::string_view)) {
  if (!PassesCheck(c, check)) return;
  R row = from_body(c.Body());
  row.Id = ParseId(c.Param(":id"));
  int64_t changed = 0;
  try {
    changed = must(orm::Ormer(Db()).update(row));
  } catch (const orm::Error&) {
    return ReplyError(c);
  }
  if (changed == 0) return ReplyError(c, 404, std::string(NotFoundText));
  c.Data["json"] = web::Json(std::string(UpdatedText) + c.Param(":id"));
  c.ServeJSON();
}

}  // namespace selatan::controllers
