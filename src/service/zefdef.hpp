// service/zefdef: publishes a freshly loaded model and mirrors it into the back end.
#pragma once
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "sync.hpp"
#include "zefdef/zefdef.hpp"

namespace tessarune::restapi {
class RestClient;
}

namespace tessarune::service {

// The current definitions, shared by every alarm handler and replaced whole by update tasks.
using SharedDefinitions = std::shared_ptr<sync::RwLock<zefdef::ZefConfig>>;

// An update's failure; `text` is what the update task logs after "Updating zefdefs error: ".
struct UpdateError {
  std::string text;
};

// Loads the file, publishes the model under the write lock, then mirrors it into the back end.
asio::awaitable<tl::expected<void, UpdateError>> update_definitions(
    std::string path, SharedDefinitions definitions, std::shared_ptr<restapi::RestClient> client);

// Makes the back end's locations and categories match `config`. Fails only when a list cannot be
// fetched; single failed requests are logged and skipped.
tl::expected<void, UpdateError> sync_definitions(const restapi::RestClient& client,
                                                 const zefdef::ZefConfig& config);

}  // namespace tessarune::service
