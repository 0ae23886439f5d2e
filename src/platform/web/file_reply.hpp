// A reply whose body is a file's bytes. A file that fits the window is read whole and sent with its length; a
// larger one is read a window at a time and sent as it is read (web::BodyStream), so the reply holds at most a
// window whatever the file's size. The file is opened at once: a later replacement of the file at the path does
// not change the reply. The reads run on `blocking` (a disk may be slow; the I/O thread never waits on it).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/asio/asio.hpp"
#include "platform/result/result.hpp"
#include "platform/web/blocking_call.hpp"
#include "platform/web/reply.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace selatan::web {

// An open file, read from front to back; closed with the last owner.
class FileReader {
 public:
  // "<failure_text>" when the file cannot be opened. `keep` is held until the file is closed, and let go of
  // after it.
  static Result<std::shared_ptr<FileReader>> open(const std::string& path, const std::string& failure_text,
                                                  std::shared_ptr<const void> keep = nullptr);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  std::size_t size() const { return size_; }
  // Appends up to `most` of the next bytes to out; fails with the failure text. Nothing appended: the end.
  Result<void> read(std::string& out, std::size_t most);

 private:
  FileReader(int fd, std::size_t size, std::string failure_text, std::shared_ptr<const void> keep)
      : keep_(std::move(keep)), fd_(fd), size_(size), failure_text_(std::move(failure_text)) {}
  std::shared_ptr<const void> keep_;  // first: let go of after the file is closed
  int fd_;
  std::size_t size_;
  std::string failure_text_;
};

// failure_text: what a failure to open or read the file gives (the reply's maker fails with it, kind file).
// keep: held while the file is open (as FileReader::open).
template <class Executor>
boost::asio::awaitable<Result<Reply>> file_reply(std::string path, std::string content_type, Executor blocking,
                                                 std::string failure_text, std::size_t window,
                                                 std::shared_ptr<const void> keep = nullptr) {
  Result<std::shared_ptr<FileReader>> opened =
      co_await call_on(blocking, [&] { return FileReader::open(path, failure_text, std::move(keep)); });
  if (!opened) co_return opened.failure();
  std::shared_ptr<FileReader> file = std::move(opened).value();
  if (file->size() <= window) {
    std::string body;
    Result<void> read = co_await call_on(blocking, [&]() -> Result<void> {
      body.reserve(file->size());
      for (;;) {
        const std::size_t before = body.size();
        if (Result<void> r = file->read(body, window + 1); !r) return r;
        if (body.size() == before) return {};
      }
    });
    if (!read) co_return read.failure();
    co_return typed_reply(200, std::move(body), content_type);
  }
  auto stream = std::make_shared<BodyStream>(window);
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      executor,
      [stream, file, blocking, executor]() -> boost::asio::awaitable<void> {
        MakerStops stops{stream};
        std::string piece;
        for (;;) {
          if (stream->gone()) co_return;
          piece.clear();
          Result<void> read = co_await call_on(blocking, [&] { return file->read(piece, stream->window()); });
          if (!read) co_return stream->fail(FailureCause{FailureKind::file, read.error()});
          if (piece.empty()) co_return stream->end();
          stream->pending().append(piece);
          stream->more();
          if (stream->full()) {
            boost::asio::steady_timer room(executor, std::chrono::steady_clock::time_point::max());
            stream->when_room([&room, executor] { boost::asio::post(executor, [&room] { room.cancel(); }); });
            boost::system::error_code ignored;
            co_await room.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
          }
        }
      },
      boost::asio::detached);
  Reply reply = typed_reply(200, std::string(), content_type);
  reply.stream = std::move(stream);
  co_return reply;
}

}  // namespace selatan::web
