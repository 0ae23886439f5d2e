// The API page's files, read at start-up and served.
#include "operations/api_page.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/web/plain_error.hpp"
#include "platform/web/reply.hpp"

namespace selatan::operations {

// Loads the files listed in page_files into memory and answers requests from there, so a request
// never reads the disk. load fills contents_ in the order of page_files, and page and file rely on
// that shared index to pair a text with its media type; both need an object that load has filled.
// One unreadable file fails the whole load.
Result<ApiPage> ApiPage::load(const std::filesystem::path& folder) {
  ApiPage page;
  for (const PageFile& f : page_files) {
    const std::filesystem::path path = folder / f.name;
    std::error_code ec;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (std::filesystem::is_regular_file(path, ec) && in) text << in.rdbuf();
    if (!std::filesystem::is_regular_file(path, ec) || !in || in.bad())
      return fail("its file " + path.string() + " cannot be read");
    page.contents_.push_back(std::move(text).str());
  }
  return page;
}

// A given setting is returned unchecked, so a wrong one shows only when load fails. Otherwise a
// binary at /opt/x/bin/app tries /opt/x/bin/docs, then /opt/x/share/selatan/docs, and the presence
// of index.html alone decides.
std::optional<std::filesystem::path> ApiPage::folder(const std::string& setting) {
  if (!setting.empty()) return std::filesystem::path(setting);
  std::error_code ec;
  const std::filesystem::path binary = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const std::filesystem::path beside = binary.parent_path();
  for (const auto& candidate : {beside / "docs", beside.parent_path() / "share" / "selatan" / "docs"})
    if (std::filesystem::is_regular_file(candidate / page_files[0].name, ec)) return candidate;
  return std::nullopt;
}

boost::asio::awaitable<web::Reply> ApiPage::page() const {
  co_return web::typed_reply(200, contents_[0], page_files[0].type);
}

// The requested name is only compared with the listed ones, never joined to a path; anything else
// gets a 404.
boost::asio::awaitable<web::Reply> ApiPage::file(PageFileName name) const {
  for (std::size_t i = 0; i < std::size(page_files); ++i)
    if (page_files[i].name == name.text) co_return web::typed_reply(200, contents_[i], page_files[i].type);
  co_return web::plain_error(404, web::status_text(404));
}

std::vector<std::string> ApiPage::paths() {
  std::vector<std::string> all{std::string(page_path)};
  for (const PageFile& f : page_files) all.push_back(std::string(page_path) + "/" + std::string(f.name));
  return all;
}

}  // namespace selatan::operations
