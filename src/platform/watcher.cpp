#include <system_error>
#include <utility>

#include "platform/watcher_thread.hpp"

namespace tessarune::watcher {

tl::expected<void, std::string> WatcherThread::start(std::function<void()> run) {
  try {
    thread = std::thread(std::move(run));
  } catch (const std::system_error& e) {
    return tl::make_unexpected(std::string("cannot start the watcher's thread: ") + e.what());
  }
  return {};
}

void WatcherThread::stop(const std::function<void()>& wake) {
  stopping = true;
  wake();
  if (release) release();
  if (thread.joinable()) thread.join();
}

}  // namespace tessarune::watcher
