// watcher_thread: what a FileWatcher does the same way on every platform: it holds the handler
// and the release, and starts and stops the thread that delivers the results, in one order.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <utility>

#include "platform/watcher.hpp"

namespace tessarune::watcher {

struct WatcherThread {
  WatcherThread(FileWatcher::Handler handler, std::function<void()> release)
      : handler(std::move(handler)), release(std::move(release)) {}

  FileWatcher::Handler handler;
  std::function<void()> release;
  std::atomic<bool> stopping{false};
  std::thread thread;

  // Runs `run` on the watcher's thread. Fails with "cannot start the watcher's thread: " and the
  // system's reason.
  tl::expected<void, std::string> start(std::function<void()> run);
  // Marks the watcher as stopping, ends the thread's wait with `wake` (each platform's own
  // wake-up), calls the release so that a handler blocked in a send returns, and joins.
  void stop(const std::function<void()>& wake);
};

}  // namespace tessarune::watcher
