// http_agent: the HTTP policy of a back-end call over one transfer: which redirects are followed
// and how many, the bearer token on the first request only, one time limit across all hops, and
// which final answers succeed.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/metrics.hpp"
#include "restapi/curl_transfer.hpp"
#include "restapi/error.hpp"
#include "restapi/site_network.hpp"

namespace tessarune::restapi {

// The service's limit for one back-end call, redirects included; also the connect limit.
inline constexpr std::chrono::milliseconds default_call_limit{5000};

struct HttpResult {
  Outcome outcome;
  // Set when the answer's status was below 400 but its body could not be read to the end.
  std::optional<std::string> body_failure;
  // Why a Transport failure (or a body failure) happened, in the classes the metrics count.
  metrics::OutcomeClass transport_class = metrics::OutcomeClass::Other;
};

class HttpAgent {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Makes the transfer that sends `authorization` (the Authorization header's value).
  using MakeTransfer = std::function<std::unique_ptr<Transfer>(const std::string& authorization)>;

  // Removes at most one trailing "/" from `base_url`. Opens no connection and cannot fail: a
  // transfer libcurl could not set up fails every call instead ("cannot set up the HTTP client").
  // `network` adds the site's roots and proxy; its default is no proxy and the built-in roots.
  // `call_limit` bounds each call and each connection; the service keeps the default.
  HttpAgent(std::string base_url, std::string token, SiteNetwork network = {},
            std::chrono::milliseconds call_limit = default_call_limit);
  // The same policy over another transfer and clock (a test's).
  HttpAgent(std::string base_url, std::string token, const MakeTransfer& make_transfer, Clock clock,
            std::chrono::milliseconds call_limit = default_call_limit);
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // One request to base URL + `path`, redirects included, within the call limit (5 s by default) in
  // all. Safe from any thread; a second caller waits for the first. `body` goes with Post and Put
  // only. A Get follows 301, 302, 303, 307 and 308 and succeeds below 400; its body (gzip-decoded)
  // is kept up to 64 MiB, past which the call is an Io failure. Any other method is a write: it
  // follows only 307 and 308 (method and body kept), succeeds only on a 2xx, and ends as a Status
  // failure on any other final answer, a 301, 302 or 303 included. Bodies that no caller reads
  // (writes, 4xx and 5xx, redirects) are dropped as they arrive. The fifth redirect ends the call
  // as TooManyRedirects; a redirect to a scheme other than http or https as UnknownScheme.
  [[nodiscard]] HttpResult call(Method method, std::string_view path, std::string body);

 private:
  std::mutex mutex_;  // one call at a time on the one transfer
  std::string base_url_;
  bool authorization_ok_ = false;
  std::unique_ptr<Transfer> transfer_;
  Clock clock_;
  std::chrono::milliseconds call_limit_;
};

}  // namespace tessarune::restapi
