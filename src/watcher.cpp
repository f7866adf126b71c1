#include "watcher.hpp"

#include "logger.hpp"

namespace tessarune::watcher {

FileWatcher::Handler definitions_handler(EventChannel<WatchResult> channel) {
  return [channel](WatchResult result) mutable {
    auto sent = channel.send(std::move(result));
    if (!sent) {
      logger::get("tessarune::app")
          ->error("ZefDefs updated, but failed to notify handler: {}", sent.error());
    }
  };
}

}  // namespace tessarune::watcher
