// Why a handler's reply reports a failure: which part failed and the text it gave. It is for the operator's eyes
// (the server hands it to whoever is told of each served request) and never goes out with the reply.
#pragma once

#include <string>
#include <string_view>

namespace selatan::web {

// The part whose failure the reply reports.
enum class FailureKind { database, broker, file };

// "database", "broker" or "file".
constexpr std::string_view kind_label(FailureKind kind) {
  switch (kind) {
    case FailureKind::database: return "database";
    case FailureKind::broker: return "broker";
    case FailureKind::file: return "file";
  }
  return "unknown";
}

struct FailureCause {
  FailureKind kind = FailureKind::database;
  std::string text;  // the failed part's own text
};

}  // namespace selatan::web
