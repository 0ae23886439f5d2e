// Replies the actions share: the JSON text "Error" with status 500 for a failure the caller cannot mend.
#pragma once

#include <string>

#include "platform/web/controller.hpp"

namespace selatan::controllers {

inline void ReplyError(web::Controller& c, int status = 500, std::string text = "Error") {
  c.SetStatus(status);
  c.Data["json"] = web::Json(std::move(text));
  c.ServeJSON();
}

}  // namespace selatan::controllers
