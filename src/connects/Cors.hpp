// The CORS settings of the API: any origin, echoed back; credentials; the methods and headers it allows.
#pragma once

#include "platform/web/cors.hpp"

namespace selatan::connects {

inline web::CorsOptions cors_settings() {
  return web::CorsOptions{.allow_all_origins = false,
                          .allow_origins = {"*"},
                          .allow_credentials = true,
                          .allow_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"},
                          .allow_headers = {"Origin", "Authorization", "Access-Control-Allow-Origin"},
                          .expose_headers = {"Content-Length", "Access-Control-Allow-Origin"},
                          .max_age = std::nullopt};
}

}  // namespace selatan::connects
