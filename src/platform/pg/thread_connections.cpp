// The sets of connections kept by each io_context: a service of the context, so that they end before it does.
#include "platform/pg/thread_connections.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace selatan::pg {
namespace {

// The sets one io_context keeps, by the serial of the database they belong to. They close when the context shuts
// down, while its reactor still stands, so their sockets leave it in order.
class ContextSets : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ContextSets(boost::asio::execution_context& context) : service(context) {}

  ConnectionSet& find_or_make(uint64_t serial, const boost::asio::any_io_executor& executor, const ConnectionOptions& settings,
                              std::size_t size, const std::shared_ptr<UsageGauges>& usage) {
    // Only the context's own thread calls this; the lock guards the set against the context's shutdown.
    std::lock_guard lock(mu_);
    auto& slot = sets_[serial];
    if (!slot) slot = std::make_unique<ConnectionSet>(executor, settings, size, usage);
    return *slot;
  }

 private:
  void shutdown() override {
    std::unordered_map<uint64_t, std::unique_ptr<ConnectionSet>> ending;
    {
      std::lock_guard lock(mu_);
      ending.swap(sets_);
    }
    ending.clear();
  }

  std::mutex mu_;
  std::unordered_map<uint64_t, std::unique_ptr<ConnectionSet>> sets_;
};

std::atomic<uint64_t> next_serial{1};

}  // namespace

ThreadConnections::ThreadConnections(ConnectionOptions settings, std::size_t per_thread)
    : settings_(std::move(settings)), per_thread_(per_thread == 0 ? 1 : per_thread), serial_(next_serial++) {}

ConnectionSet& ThreadConnections::here(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  return boost::asio::use_service<ContextSets>(context).find_or_make(serial_, executor, settings_, per_thread_, usage_);
}

}  // namespace selatan::pg
