// The CORS settings of the API: the allowed origins (any by default), echoed back; credentials; the methods and
// headers it allows.
#pragma once

#include <string>
#include <vector>

#include "platform/web/cors.hpp"

namespace selatan::service {

// allowed_origins: the origin patterns of the CORS_ORIGINS setting; "*" allows any origin.
inline web::CorsOptions cors_settings(std::vector<std::string> allowed_origins = {"*"}) {
  return web::CorsOptions{.allow_origins = std::move(allowed_origins),
                          .allow_credentials = true,
                          .allow_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"},
                          .allow_headers = {"Origin", "Authorization", "Access-Control-Allow-Origin"},
                          .expose_headers = {"Content-Length", "Access-Control-Allow-Origin"}};
}

}  // namespace selatan::service
