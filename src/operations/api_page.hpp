// GET /docs: the interactive API page, Swagger UI reading /openapi.json. Its files (page_files) are the build's:
// "docs" beside the binary in a build, share/selatan/docs beside its bin/ when installed, or the folder DOCS_DIR
// names. They are read once at start-up and served as they are; they need no credential (the description does:
// the page takes the token and sends it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/refusal.hpp"
#include "platform/result/result.hpp"
#include "platform/web/context.hpp"
#include "platform/web/handler.hpp"

namespace selatan::operations {

// The page's files, each with its media type; the first is the page itself.
struct PageFile {
  std::string_view name, type;
};
inline constexpr PageFile page_files[] = {{"index.html", "text/html; charset=utf-8"},
                                          {"page.js", "text/javascript; charset=utf-8"},
                                          {"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
                                          {"swagger-ui.css", "text/css; charset=utf-8"}};
inline constexpr std::string_view page_path = "/docs";

// The ":file" segment of /docs/:file.
struct PageFileName {
  std::string text;
  static api::Read<PageFileName> read(const web::Context& ctx) { return PageFileName{ctx.param(":file")}; }
};

class ApiPage {
 public:
  // Every file of the page, read from the folder; fails naming the first that cannot be read.
  static Result<ApiPage> load(const std::filesystem::path& folder);
  // The folder of the page's files: `setting` when given, else the first of the build's and the package's places
  // beside the running binary that holds the page; none when neither does.
  static std::optional<std::filesystem::path> folder(const std::string& setting);

  boost::asio::awaitable<web::Reply> page() const;
  boost::asio::awaitable<web::Reply> file(PageFileName name) const;

  // /docs and the paths of its files, which are served without a credential.
  static std::vector<std::string> paths();

 private:
  std::vector<std::string> contents_;  // in page_files' order
};

}  // namespace selatan::operations
