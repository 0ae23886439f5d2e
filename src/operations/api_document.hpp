// GET /openapi.json: the API description, built once from the route tables at start-up (api/openapi.hpp).
#pragma once

#include <string>

#include "platform/web/handler.hpp"

namespace selatan::operations {

class ApiDocument {
 public:
  void set(std::string document) { document_ = std::move(document); }
  boost::asio::awaitable<web::Reply> openapi() const {
    co_return web::typed_reply(200, document_, web::json_content_type);
  }

 private:
  std::string document_;
};

}  // namespace selatan::operations
