// http_agent: the back end's HTTP transport over libcurl: one kept-alive connection, the bearer
// token on the first request only, redirects followed here, one time limit per call, only the
// root certificates compiled in (and the site's own), the site's proxy if it has one, and
// libcurl's failures sorted into the transport kinds. The one
// place that knows libcurl, so a build with another TLS stack swaps this file alone.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/metrics.hpp"
#include "restapi/error.hpp"
#include "restapi/site_network.hpp"

namespace tessarune::restapi {

enum class Method { Get, Post, Put, Delete };

struct HttpResult {
  Outcome outcome;
  // Set when the answer's status was below 400 but its body could not be read to the end.
  std::optional<std::string> body_failure;
  // Why a Transport failure (or a body failure) happened, in the classes the metrics count.
  metrics::OutcomeClass transport_class = metrics::OutcomeClass::Other;
};

class HttpAgent {
 public:
  // Removes at most one trailing "/" from `base_url`. Opens no connection and cannot fail: a
  // handle libcurl could not set up fails every call instead ("cannot set up the HTTP client").
  // `network` adds the site's roots and proxy; its default is no proxy and the built-in roots.
  HttpAgent(std::string base_url, std::string token, SiteNetwork network = {});
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // One request to base URL + `path`, redirects included, within 5 s in all. Safe from any
  // thread; a second caller waits for the first. `body` goes with Post and Put only.
  // A Get follows 301, 302, 303, 307 and 308 and succeeds below 400; its body (gzip-decoded) is
  // kept up to 64 MiB, past which the call is an Io failure. Any other method is a write: it
  // follows only 307 and 308 (method and body kept), succeeds only on a 2xx, and ends as a Status
  // failure on any other final answer, a 301, 302 or 303 included. Bodies that no caller reads
  // (writes, 4xx and 5xx, redirects) are dropped as they arrive.
  [[nodiscard]] HttpResult call(Method method, std::string_view path, std::string body) const;

 private:
  class Handle;  // libcurl's handles and the callbacks' state
  std::unique_ptr<Handle> handle_;
};

// True when libcurl reads `url` as an http or https URL with a host: a base URL the agent can
// call. The settings check asks this before any call is made.
[[nodiscard]] bool is_http_url_with_host(const std::string& url);

}  // namespace tessarune::restapi
