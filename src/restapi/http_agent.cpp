#include "restapi/http_agent.hpp"

#include <fmt/format.h>

#include <cstddef>

#include "base/text.hpp"

namespace tessarune::restapi {

namespace {

constexpr int max_redirects = 4;
// A list answer past this, once decoded, is no list a site has: it is a fault or an attack.
constexpr std::size_t max_list_body = 64u << 20;

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A 301, 302 or 303 turns the request into a GET without body: for a write that is no longer the
// request the back end was asked to take (a login page's 200 would pass for a stored alarm).
bool is_followed_redirect(long status, bool write) {
  return write ? status == 307 || status == 308 : is_redirect(status);
}

// A list is read from the final answer only: not from an error, nor from a redirect followed.
bool keeps_list_body(long status, bool has_location) noexcept {
  return status < 400 && !(is_followed_redirect(status, false) && has_location);
}

// `url` is the one requested; the failure holds only its shown form.
[[nodiscard]] HttpResult failure(
    TransportError error, const std::optional<std::string>& url,
    metrics::OutcomeClass outcome_class = metrics::OutcomeClass::Other) {
  if (url) error.url = shown_url(*url);
  return {tl::make_unexpected(RestError(std::move(error))), {}, outcome_class};
}

[[nodiscard]] HttpResult failure(TransportKind kind, std::optional<std::string> message,
                                 const std::optional<std::string>& url,
                                 std::optional<std::string> source = std::nullopt) {
  return failure(TransportError{kind, std::move(message), std::nullopt, std::move(source)}, url);
}

// Only http and https are spoken, whether the base URL or a redirect names the scheme.
[[nodiscard]] std::optional<HttpResult> refused_scheme(const std::string& scheme,
                                                       const std::string& url) {
  if (scheme == "http" || scheme == "https") return std::nullopt;
  return failure(TransportKind::UnknownScheme, "scheme " + scheme + " is not http or https", url);
}

}  // namespace

HttpAgent::HttpAgent(std::string base_url, std::string token, SiteNetwork network,
                     std::chrono::milliseconds call_limit)
    : HttpAgent(
          std::move(base_url), std::move(token),
          [&network, call_limit](const std::string& authorization) {
            return make_curl_transfer(authorization, std::move(network), call_limit);
          },
          std::chrono::steady_clock::now, call_limit) {}

HttpAgent::HttpAgent(std::string base_url, std::string token, const MakeTransfer& make_transfer,
                     Clock clock, std::chrono::milliseconds call_limit)
    : base_url_(std::move(base_url)), clock_(std::move(clock)), call_limit_(call_limit) {
  if (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  const std::string authorization = "Bearer " + token;
  authorization_ok_ = text::is_sendable_header_value(authorization);
  transfer_ = make_transfer(authorization);
}

HttpResult HttpAgent::call(Method method, std::string_view path, std::string body) {
  std::lock_guard lock(mutex_);
  const auto deadline = clock_() + call_limit_;
  std::string url = base_url_;
  url += path;
  std::optional<std::string> first_url;  // shown form
  // Succeeds only on a 2xx to the request as sent.
  const bool write = method != Method::Get;

  if (!transfer_->ready()) {
    return failure(TransportKind::Io, "cannot set up the HTTP client", std::nullopt);
  }
  auto scheme = transfer_->target(url);
  if (!scheme) return failure(std::move(scheme.error()), std::nullopt);
  if (auto refused = refused_scheme(*scheme, url)) return std::move(*refused);
  if (!authorization_ok_) {
    return failure(TransportKind::BadHeader,
                   "the value of header Authorization has a character other than tab or "
                   "printable ASCII",
                   url);
  }

  HopRequest request{method, &body};
  request.keeps_body = write ? nullptr : keeps_list_body;
  request.body_cap = max_list_body;
  for (int redirects = 0;; ++redirects) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_());
    if (remaining.count() <= 0) {
      return failure(
          {TransportKind::Io, std::nullopt, std::nullopt, "the call's time limit ran out"}, url,
          metrics::OutcomeClass::Timeout);
    }
    // The token goes to the back end asked, never on to wherever it sends the call.
    request.with_authorization = !first_url;
    request.time_limit = remaining;
    auto hop = transfer_->perform(request);
    if (!hop) return failure(std::move(hop.error().error), url, hop.error().outcome_class);

    if (is_followed_redirect(hop->status, write) && !hop->location.empty()) {
      if (redirects == max_redirects) {
        return failure(TransportKind::TooManyRedirects,
                       fmt::format("reached max redirects ({})", max_redirects + 1), url);
      }
      auto next = transfer_->resolve(hop->location);
      if (!next) return failure(std::move(next.error()), std::nullopt);
      auto next_scheme = transfer_->target(*next);
      if (!next_scheme) return failure(std::move(next_scheme.error()), std::nullopt);
      if (auto refused = refused_scheme(*next_scheme, *next)) return std::move(*refused);
      if (!first_url) first_url = shown_url(url);
      // A write is followed only by 307 and 308, which keep the method and the body; a GET
      // stays a GET.
      url = std::move(*next);
      continue;
    }

    Response response{static_cast<std::uint16_t>(hop->status), std::move(hop->status_text),
                      shown_url(url), std::move(first_url), std::move(hop->body)};
    if (response.status >= 400 || (write && response.status >= 300)) {
      return {tl::make_unexpected(RestError(std::move(response))), {}};
    }
    return {std::move(response), std::move(hop->body_failure), hop->outcome_class};
  }
}

}  // namespace tessarune::restapi
