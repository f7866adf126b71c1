// curl_transfer: one hop of a back-end call (one request to one URL, its answer or why there is
// none) behind the Transfer seam the HTTP agent drives, and the libcurl transfer that fills it.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/metrics.hpp"
#include "restapi/error.hpp"
#include "restapi/site_network.hpp"

namespace tessarune::restapi {

enum class Method { Get, Post, Put, Delete };

// Whether the body of an answer with this status is the one the caller reads; `has_location`
// says the answer named a Location. Called while the answer arrives: it must not throw.
using KeepsBody = bool (*)(long status, bool has_location) noexcept;

// What one hop sends and how much of its answer it keeps.
struct HopRequest {
  Method method = Method::Get;
  // Sent with Post and Put only, as application/json; must outlive the hop.
  const std::string* body = nullptr;
  bool with_authorization = false;  // the Authorization header the transfer was made with
  KeepsBody keeps_body = nullptr;   // nullptr: every body is dropped as it arrives
  std::size_t body_cap = 0;         // a kept body past this many bytes (decoded) fails the hop
  std::chrono::milliseconds time_limit{0};  // for the whole hop, the connection included
};

// The answer of one hop: the final status after any interim 1xx answers.
struct HopAnswer {
  long status = 0;
  std::string status_text;  // the reason phrase
  std::string location;     // the Location header's value; empty when there is none
  std::string body;         // only when keeps_body said so; else empty
  // Set when the head came in full but the body could not be read to its end: "timed out
  // reading response" or the library's words.
  std::optional<std::string> body_failure;
  metrics::OutcomeClass outcome_class = metrics::OutcomeClass::Other;  // of body_failure
};

// A hop that left no answer: the error's url is left unset, for the agent knows which one it
// asked for.
struct HopFailure {
  TransportError error;
  metrics::OutcomeClass outcome_class = metrics::OutcomeClass::Other;
};

// One connection's hops. Not thread-safe: one caller at a time (the agent holds a lock).
class Transfer {
 public:
  virtual ~Transfer() = default;

  // False when the transfer could not be set up; every hop would fail.
  [[nodiscard]] virtual bool ready() const = 0;

  // Makes `url` the target of the next hop and returns its scheme. The same URL as the last
  // target is not parsed again. Fails with an InvalidUrl error "failed to parse \"<shown url>\""
  // whose source is the parser's reason ("no scheme" when it finds none); its url is unset.
  [[nodiscard]] virtual tl::expected<std::string, TransportError> target(
      const std::string& url) = 0;

  // The absolute URL that `location` (a redirect's target, maybe relative) names, resolved
  // against the current target, which stays as it was. Fails as target does, with Io "out of
  // memory" when not even a copy of the target can be made.
  [[nodiscard]] virtual tl::expected<std::string, TransportError> resolve(
      const std::string& location) = 0;

  // One request to the current target, followed by nothing. A Transport failure when no complete
  // answer head came back, a proxy refused the request, or a kept body went past its cap.
  [[nodiscard]] virtual tl::expected<HopAnswer, HopFailure> perform(const HopRequest& request) = 0;
};

// The libcurl transfer: one kept-alive connection, HTTP/1.1, only the root certificates compiled
// in (and the site's own), the site's proxy if it has one, gzip accepted, libcurl's failures
// sorted into the transport kinds. `authorization` is the Authorization header's value, sent on
// the hops that ask for it; `connect_limit` bounds each new connection, the proxy's included.
// Cannot fail: a transfer libcurl could not set up is not ready().
[[nodiscard]] std::unique_ptr<Transfer> make_curl_transfer(const std::string& authorization,
                                                           SiteNetwork network,
                                                           std::chrono::milliseconds connect_limit);

// True when libcurl reads `url` as an http or https URL with a host: a base URL the agent can
// call. The settings check asks this before any call is made.
[[nodiscard]] bool is_http_url_with_host(const std::string& url);

// The TLS library libcurl was built with, with its version ("OpenSSL/3.0.15", "Schannel"); empty
// when it has none.
[[nodiscard]] std::string_view tls_library();

}  // namespace tessarune::restapi
