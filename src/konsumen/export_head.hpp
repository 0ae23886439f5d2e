// Whether an export is asked for with HEAD: its reply's head alone, without a workbook written for it.
#pragma once

#include "api/refusal.hpp"
#include "platform/web/context.hpp"

namespace selatan::konsumen {

struct ExportAsked {
  bool head_only = false;

  static api::Read<ExportAsked> read(const web::Context& ctx) {
    return ExportAsked{ctx.request.method == "HEAD"};  // the router answers HEAD as GET
  }
};

}  // namespace selatan::konsumen
