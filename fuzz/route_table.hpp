// The service's fourteen routes (method, pattern, action name), registered in their order on controllers that
// do nothing, for the fuzz targets that look routes up.
#pragma once

#include <string_view>

#include "platform/web/router.hpp"

namespace selatan::fuzz {

struct RouteRow {
  std::string_view method;
  std::string_view pattern;
  std::string_view action;
};

inline constexpr RouteRow route_rows[] = {
    {"PUT", "/konsumen/:id", "UpdateKonsumens"},
    {"POST", "/konsumen/", "CreateKonsumens"},
    {"GET", "/konsumen_excel/:filename", "ExcelKonsumens"},
    {"GET", "/konsumen/", "GetAllKonsumens"},
    {"GET", "/konsumen/:id", "GetKonsumensById"},
    {"PUT", "/transaksidetails/:id", "UpdateTransaksiDetails"},
    {"POST", "/transaksidetails/", "CreateTransaksiDetails"},
    {"GET", "/transaksidetails/", "GetAllTransaksiDetails"},
    {"GET", "/transaksidetails/:id", "GetTransaksiDetailsByIdKonsumen"},
    {"PUT", "/transaksi/:id", "UpdateTransaksis"},
    {"POST", "/transaksi/", "CreateTransaksis"},
    {"GET", "/transaksi/", "GetAllTransaksis"},
    {"GET", "/transaksi/:id", "GetTransaksisById"},
    {"GET", "/transaksi/konsumen/:id", "GetTransaksiByIdKons"},
};

// A controller whose one action does nothing.
class NoopController : public web::Controller {
 public:
  void Act() {}
};

inline void register_route_rows(web::Router& router) {
  for (const auto& row : route_rows) router.add(row.method, row.pattern, &NoopController::Act, row.action);
}

}  // namespace selatan::fuzz
