// The export folder's disk budget on a real folder: the oldest finished exports make room, files being sent and
// other files stay, exports written at the same time share the limit, a held file that was replaced still
// counts until it is let go of, and a write waits for room that others hold, but not for room it cannot have.
#include "konsumen/export_disk.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace selatan;
using namespace selatan::konsumen;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t limit = 1024 * KiB;
constexpr std::chrono::milliseconds no_wait{0};

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "export-disk-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  // A file of that many bytes, modified `age` seconds before the others of a smaller age.
  void write(const std::string& name, std::uint64_t bytes, int age = 0) const {
    std::ofstream(file(name), std::ios::binary) << std::string(bytes, 'x');
    const timespec times[2] = {{1'700'000'000 - age, 0}, {1'700'000'000 - age, 0}};
    ::utimensat(AT_FDCWD, file(name).c_str(), times, 0);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path path_;
};

// Places the file `from` at the space's path through the space, as a workbook's save does.
Result<void> place(ExportSpace& space, const std::string& from, const std::string& to) {
  return space.place([&]() -> Result<void> {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail("rename");
    return {};
  });
}

}  // namespace

TEST(ExportDisk, TheOldestFinishedExportsMakeRoomAndOtherFilesStay) {
  Folder folder;
  folder.write("a.xlsx", 300 * KiB, 30);
  folder.write("b.xlsx", 300 * KiB, 20);
  folder.write("c.xlsx", 300 * KiB, 10);
  folder.write("notes.txt", 20 * KiB, 40);
  auto disk = std::make_shared<ExportDisk>(folder.file(""), limit, no_wait);
  auto space = disk->space(folder.file("d.xlsx"));
  EXPECT_TRUE(space->take(100 * KiB)) << "920 KiB in the folder and 100 taken: no file needs to go";
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"a.xlsx", "b.xlsx", "c.xlsx", "notes.txt"}));
  EXPECT_TRUE(space->take(300 * KiB));
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"b.xlsx", "c.xlsx", "notes.txt"})) << "the oldest went";
  EXPECT_TRUE(space->take(300 * KiB));
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"c.xlsx", "notes.txt"}));
  EXPECT_FALSE(space->take(400 * KiB)) << "past the limit with every export gone but notes.txt";
  EXPECT_TRUE(space->refused());
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"notes.txt"})) << "a file that is no export stays";
}

TEST(ExportDisk, AFileBeingSentIsNeitherDeletedNorForgotten) {
  Folder folder;
  auto disk = std::make_shared<ExportDisk>(folder.file(""), limit, no_wait);
  auto sent = disk->space(folder.file("sent.xlsx"));
  ASSERT_TRUE(sent->take(600 * KiB));
  folder.write(".xlsx-0123456789abcdef.tmp", 600 * KiB);  // the workbook's temporary, counted by its grant
  ASSERT_TRUE(place(*sent, folder.file(".xlsx-0123456789abcdef.tmp"), folder.file("sent.xlsx")));

  auto next = disk->space(folder.file("next.xlsx"));
  EXPECT_FALSE(next->take(600 * KiB)) << "the file being sent is not deleted to make room";
  EXPECT_EQ(folder.names(), std::vector<std::string>{"sent.xlsx"});

  // Another export of the same name replaces it while it is sent: its bytes stay on disk until it is closed.
  folder.write(".xlsx-fedcba9876543210.tmp", 100 * KiB, -10);
  ASSERT_EQ(::rename(folder.file(".xlsx-fedcba9876543210.tmp").c_str(), folder.file("sent.xlsx").c_str()), 0);
  auto third = disk->space(folder.file("third.xlsx"));
  EXPECT_TRUE(third->take(400 * KiB)) << "the new file (100 KiB) goes, the replaced one (600 KiB) still counts";
  EXPECT_TRUE(folder.names().empty());
  EXPECT_FALSE(third->take(400 * KiB)) << "the replaced file is held until its reply ends";

  sent.reset();  // its reply has ended
  EXPECT_TRUE(third->take(400 * KiB));
}

TEST(ExportDisk, ExportsWrittenAtOnceShareTheLimit) {
  Folder folder;
  auto disk = std::make_shared<ExportDisk>(folder.file(""), limit, no_wait);
  auto first = disk->space(folder.file("first.xlsx"));
  auto second = disk->space(folder.file("second.xlsx"));
  EXPECT_TRUE(first->take(600 * KiB));
  EXPECT_FALSE(second->take(600 * KiB)) << "together they would pass the limit";
  EXPECT_TRUE(second->refused());
  EXPECT_FALSE(first->refused());
  first->give(600 * KiB);  // its spool freed
  EXPECT_TRUE(second->take(600 * KiB));
  EXPECT_FALSE(first->take(600 * KiB));
  second.reset();  // failed and removed its files
  EXPECT_TRUE(first->take(600 * KiB));
  EXPECT_NE(first->refusal().find("EXPORT_DISK_LIMIT (1 MiB)"), std::string::npos) << first->refusal();
}

TEST(ExportDisk, AWriteWaitsForRoomOthersHoldButNotForRoomItCannotHave) {
  Folder folder;
  folder.write("notes.txt", 200 * KiB);
  auto disk = std::make_shared<ExportDisk>(folder.file(""), limit, std::chrono::seconds(20));
  auto first = disk->space(folder.file("first.xlsx"));
  ASSERT_TRUE(first->take(600 * KiB));
  auto second = disk->space(folder.file("second.xlsx"));

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(second->take(900 * KiB)) << "beside notes.txt it cannot fit by itself";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5)) << "refused without waiting";

  std::future<bool> waited = std::async(std::launch::async, [&] { return second->take(400 * KiB); });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "it waits for room";
  first.reset();  // the first export ends and lets its room go
  EXPECT_TRUE(waited.get());
}
