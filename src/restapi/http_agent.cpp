#include "restapi/http_agent.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <mutex>

#include "base/text.hpp"
#include "platform/os.hpp"

namespace tessarune::restapi {

// The root certificates compiled into the program (generated at build time).
extern const unsigned char ca_bundle_pem[];
extern const std::size_t ca_bundle_pem_size;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto call_limit = std::chrono::milliseconds(5000);
constexpr long connect_limit_ms = 5000;
constexpr int max_redirects = 4;
// A list answer past this, once decoded, is no list a site has: it is a fault or an attack.
constexpr std::size_t max_list_body = 64u << 20;
constexpr const char* user_agent = "tessarune/" TESSARUNE_VERSION;
constexpr const char* json_content_type = "Content-Type: application/json";

// A value must not be able to end its header line or smuggle bytes the peer might misread.
bool is_sendable_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A 301, 302 or 303 turns the request into a GET without body: for a write that is no longer the
// request the back end was asked to take (a login page's 200 would pass for a stored alarm).
bool is_followed_redirect(long status, bool write) {
  return write ? status == 307 || status == 308 : is_redirect(status);
}

// What one request/response round trip left behind; filled from libcurl's callbacks.
struct Hop {
  long status = 0;
  std::string status_text;
  std::string location;
  bool status_line_seen = false;
  bool headers_done = false;  // the header block of a final (non-1xx) answer is complete
  bool connected = false;
  bool reads_body = false;  // the call decodes the answer (a list); every other body is dropped
  bool keeps_body = false;  // this hop's body is the one the call will read
  bool too_large = false;   // the body went past max_list_body; the transfer was stopped
  std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& hop = *static_cast<Hop*>(user);
  std::string_view line(data, size * count);
  try {
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim 1xx answer may have come before it.
      hop.status_line_seen = true;
      hop.location.clear();
      hop.status = 0;
      hop.status_text.clear();
      auto code_at = line.find(' ');
      if (code_at != std::string_view::npos) {
        auto rest = line.substr(code_at + 1);
        auto reason_at = rest.find(' ');
        auto code = text::parse_u32(text::trim(rest.substr(0, reason_at)));
        hop.status = code ? static_cast<long>(*code) : 0;
        if (reason_at != std::string_view::npos)
          hop.status_text = text::trim(rest.substr(reason_at + 1));
      }
    } else if (text::trim(line).empty()) {
      if (hop.status >= 200) {
        hop.headers_done = true;
        hop.keeps_body = hop.reads_body && hop.status < 400 &&
                         !(is_redirect(hop.status) && !hop.location.empty());
      }
    } else if (auto colon = line.find(':');
               colon != std::string_view::npos &&
               text::equals_ignoring_case(line.substr(0, colon), "Location")) {
      hop.location = text::trim(line.substr(colon + 1));
    }
  } catch (...) {
    return 0;  // aborts the transfer; nothing may unwind into libcurl
  }
  return size * count;
}

// Bodies arrive already gzip-decoded: only what is kept counts, and it is kept only when read.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t length = size * count;
  if (!hop.keeps_body) return length;
  if (length > max_list_body - hop.body.size()) {
    hop.too_large = true;
    return 0;
  }
  try {
    hop.body.append(data, length);
  } catch (...) {
    return 0;
  }
  return length;
}

int on_connected(void* user, char*, char*, int, int) noexcept {
  static_cast<Hop*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// The failures of TLS itself: the handshake, the peer's certificate, our own TLS set-up.
bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

TransportKind kind_of(CURLcode code, const Hop& hop) {
  // A TLS failure is a connection that could not be made.
  if (is_tls_failure(code)) return TransportKind::ConnectionFailed;
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return TransportKind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportKind::Dns;
    case CURLE_COULDNT_CONNECT:
      return TransportKind::ConnectionFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return hop.connected ? TransportKind::Io : TransportKind::ConnectionFailed;
    case CURLE_UNSUPPORTED_PROTOCOL:  // an answer that is no HTTP/1.x ("HTTP/0.9")
      return TransportKind::BadStatus;
    case CURLE_WEIRD_SERVER_REPLY:
      return hop.status_line_seen ? TransportKind::BadHeader : TransportKind::BadStatus;
    case CURLE_TOO_MANY_REDIRECTS:
      return TransportKind::TooManyRedirects;
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return TransportKind::BadHeader;
    default:
      return TransportKind::Io;
  }
}

// The metrics' class of a failure that left no answer.
metrics::OutcomeClass class_of(CURLcode code) {
  if (is_tls_failure(code)) return metrics::OutcomeClass::Tls;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return metrics::OutcomeClass::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return metrics::OutcomeClass::Connection;
    default:
      return metrics::OutcomeClass::Other;
  }
}

// `url` is the one requested; the failure holds only its shown form.
[[nodiscard]] HttpResult failure(TransportKind kind, std::optional<std::string> message,
                                 const std::optional<std::string>& url,
                                 std::optional<std::string> source = std::nullopt) {
  std::optional<std::string> shown;
  if (url) shown = shown_url(*url);
  return {tl::make_unexpected(RestError(
              TransportError{kind, std::move(message), std::move(shown), std::move(source)})),
          {}};
}

// nullptr when any line could not be added: a list missing a line must never be sent.
curl_slist* header_list(std::initializer_list<const char*> lines) {
  curl_slist* list = nullptr;
  for (const char* line : lines) {
    auto* longer = curl_slist_append(list, line);
    if (!longer) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = longer;
  }
  return list;
}

}  // namespace

class HttpAgent::Handle {
 public:
  Handle(std::string base_url, std::string token, SiteNetwork network)
      : base_url_(std::move(base_url)),
        proxy_(std::move(network.proxy)),
        skip_revocation_check_(network.skip_revocation_check) {
    if (!network.extra_roots_pem.empty()) {
      // One blob: libcurl takes a single CA blob, and the site's roots come besides the built-in
      // ones, never instead.
      roots_.reserve(ca_bundle_pem_size + 1 + network.extra_roots_pem.size());
      roots_.assign(reinterpret_cast<const char*>(ca_bundle_pem), ca_bundle_pem_size);
      roots_ += '\n';
      roots_ += network.extra_roots_pem;
    }
    if (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
    std::string authorization = "Bearer " + token;
    authorization_ok_ = is_sendable_header_value(authorization);
    std::string auth_line = "Authorization: " + authorization;
    // "Expect:" off: a POST must not wait for a "100 Continue" that a back end may never send.
    auth_headers_ = header_list({auth_line.c_str()});
    auth_body_headers_ = header_list({auth_line.c_str(), json_content_type, "Expect:"});
    body_headers_ = header_list({json_content_type, "Expect:"});

    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_ = curl_easy_init();
    url_ = curl_url();
    if (curl_) configure();
  }

  ~Handle() {
    if (curl_) curl_easy_cleanup(curl_);
    if (url_) curl_url_cleanup(url_);
    for (auto* list : {auth_headers_, auth_body_headers_, body_headers_}) curl_slist_free_all(list);
  }

  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  [[nodiscard]] HttpResult call(Method method, std::string_view path, std::string body) {
    std::lock_guard lock(mutex_);
    const auto deadline = Clock::now() + call_limit;
    std::string url = base_url_;
    url += path;
    std::optional<std::string> first_url;  // shown form
    const bool with_body = method == Method::Post || method == Method::Put;
    // Succeeds only on a 2xx to the request as sent.
    const bool write = method != Method::Get;

    if (!curl_ || !url_ || !auth_headers_ || !auth_body_headers_ || !body_headers_) {
      return failure(TransportKind::Io, "cannot set up the HTTP client", std::nullopt);
    }
    if (auto bad = set_url(url, false)) return std::move(*bad);
    if (!authorization_ok_) {
      return failure(TransportKind::BadHeader,
                     "the value of header Authorization has a character other than tab or "
                     "printable ASCII",
                     url);
    }

    for (int redirects = 0;; ++redirects) {
      curl_slist* headers = first_url ? (with_body ? body_headers_ : nullptr)
                                      : (with_body ? auth_body_headers_ : auth_headers_);
      auto remaining =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (remaining <= 0) {
        auto result =
            failure(TransportKind::Io, std::nullopt, url, "the call's time limit ran out");
        result.transport_class = metrics::OutcomeClass::Timeout;
        return result;
      }
      hop_ = Hop{};
      hop_.reads_body = !write;
      error_[0] = '\0';
      curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
      curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
      set_method(method, with_body ? &body : nullptr);
      CURLcode code = curl_easy_perform(curl_);

      if (auto refused = proxy_refusal(url)) return std::move(*refused);
      if (hop_.too_large) {
        return failure(TransportKind::Io,
                       fmt::format("the answer is larger than {} MiB", max_list_body >> 20), url);
      }
      if (!hop_.headers_done) {
        std::string source = library_error(code);
        auto kind = code == CURLE_OK ? TransportKind::BadStatus : kind_of(code, hop_);
        // A proxy that fails the tunnel (closes, answers garbage) leaves no connection to the
        // back end, as a TLS back end failing its handshake does.
        if (proxy_ && tls_ && !hop_.connected) kind = TransportKind::ConnectionFailed;
        auto result = failure(kind, std::nullopt, url, std::move(source));
        result.transport_class = class_of(code);
        return result;
      }
      if (is_followed_redirect(hop_.status, write) && !hop_.location.empty()) {
        if (redirects == max_redirects) {
          return failure(TransportKind::TooManyRedirects,
                         fmt::format("reached max redirects ({})", max_redirects + 1), url);
        }
        auto next = resolve(hop_.location);
        if (!next) return std::move(next.error());
        if (!first_url) first_url = shown_url(url);
        // A write is followed only by 307 and 308, which keep the method and the body; a GET
        // stays a GET.
        url = std::move(*next);
        continue;
      }

      Response response{static_cast<std::uint16_t>(hop_.status), std::move(hop_.status_text),
                        shown_url(url), std::move(first_url), std::move(hop_.body)};
      if (response.status >= 400 || (write && response.status >= 300)) {
        return {tl::make_unexpected(RestError(std::move(response))), {}};
      }
      std::optional<std::string> body_failure;
      if (code == CURLE_OPERATION_TIMEDOUT) {
        body_failure = "timed out reading response";
      } else if (code != CURLE_OK) {
        body_failure = library_error(code);
      }
      return {std::move(response), std::move(body_failure), class_of(code)};
    }
  }

 private:
  // The library's words for a failed call, made fit for the log (on Windows they come in the
  // system's language and code page).
  std::string library_error(CURLcode code) const {
    return os::library_text(error_[0] != '\0' ? std::string(error_) : curl_easy_strerror(code));
  }

  void configure() {
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Redirects are followed here, so that the next request can go without the token.
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
    // Revocation is checked where the certificate names a place to check it, but a status that
    // cannot be had (a company CA without one, a revocation server out of reach behind the site's
    // proxy) does not refuse the back end. Only Windows' TLS checks revocation by default; the
    // other TLS back ends ignore the flag.
    // A site whose revocation servers the relay cannot reach in time turns the check off.
    curl_easy_setopt(curl_, CURLOPT_SSL_OPTIONS,
                     static_cast<long>(skip_revocation_check_ ? CURLSSLOPT_NO_REVOKE
                                                              : CURLSSLOPT_REVOKE_BEST_EFFORT));
    if (proxy_) {
      // The credentials go in options of their own, never in the proxy's URL, so that no text
      // libcurl writes about the proxy can hold them. An empty no-proxy list overrides NO_PROXY:
      // every call goes through the proxy, loopback back ends included.
      proxy_shown_ = proxy_->shown();
      curl_easy_setopt(curl_, CURLOPT_PROXY, proxy_shown_.c_str());
      curl_easy_setopt(curl_, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
      curl_easy_setopt(curl_, CURLOPT_NOPROXY, "");
      if (proxy_->user) {
        curl_easy_setopt(curl_, CURLOPT_PROXYUSERNAME, proxy_->user->c_str());
        curl_easy_setopt(curl_, CURLOPT_PROXYPASSWORD, proxy_->password.value_or("").c_str());
        curl_easy_setopt(curl_, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      }
      // The tunnel's own answer must not pass for the back end's status line.
      curl_easy_setopt(curl_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    } else {
      // An empty proxy disables the proxy environment variables as well.
      curl_easy_setopt(curl_, CURLOPT_PROXY, "");
      curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, connect_limit_ms);
    curl_easy_setopt(curl_, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(curl_, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, user_agent);
    // Trust only the roots compiled in (use_roots); the machine's store is never opened.
    curl_easy_setopt(curl_, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &hop_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &hop_);
    curl_easy_setopt(curl_, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(curl_, CURLOPT_PREREQDATA, &hop_);
    curl_easy_setopt(curl_, CURLOPT_CURLU, url_);
  }

  // A proxy that wants credentials answers the tunnel's CONNECT (https) or the request itself
  // (http) with 407; either way the back end was never reached. Some proxies answer a CONNECT
  // with wrong credentials 401: a CONNECT is the proxy's alone, so that is the proxy's refusal too.
  // A 401 to a plain request stays the back end's: the two cannot be told apart there.
  [[nodiscard]] std::optional<HttpResult> proxy_refusal(const std::string& url) {
    if (!proxy_) return std::nullopt;
    long connect_code = 0;
    curl_easy_getinfo(curl_, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    long refusal = 0;
    if (connect_code == 401 || connect_code == 407) {
      refusal = connect_code;
    } else if (hop_.headers_done && hop_.status == 407) {
      refusal = 407;
    }
    if (refusal == 0) return std::nullopt;
    auto result = failure(TransportKind::ConnectionFailed,
                          fmt::format("the proxy {} asks for authentication ({}): ProxyUrl's "
                                      "user and password are {}",
                                      proxy_shown_, refusal, proxy_->user ? "wrong" : "missing"),
                          url);
    result.transport_class = metrics::OutcomeClass::Connection;
    return result;
  }

  // Parses `url` into the handle that libcurl requests. The same URL as the previous call is not
  // parsed again: the alarm path posts to one URL all day.
  [[nodiscard]] std::optional<HttpResult> set_url(const std::string& url, bool force) {
    if (!force && url_ok_ && url == url_text_) return std::nullopt;
    url_ok_ = false;
    url_text_ = url;
    CURLUcode rc = curl_url_set(url_, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
      return failure(TransportKind::InvalidUrl,
                     "failed to parse " + text::debug_quoted(shown_url(url)), std::nullopt,
                     curl_url_strerror(rc));
    }
    bool tls = false;
    if (auto bad = check_scheme(url_, url, tls)) return bad;
    use_roots(tls);
    tls_ = tls;
    url_ok_ = true;
    return std::nullopt;
  }

  // Only a TLS request is given the roots. libcurl copies a CA blob into every transfer it sets
  // up, reused connection or not: 200 KB of copying per call that plain HTTP has no use for.
  void use_roots(bool tls) {
    if (tls == roots_given_) return;
    curl_blob roots{const_cast<unsigned char*>(ca_bundle_pem), ca_bundle_pem_size,
                    CURL_BLOB_NOCOPY};
    if (!roots_.empty()) roots = {roots_.data(), roots_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, tls ? &roots : nullptr);
    roots_given_ = tls;
  }

  [[nodiscard]] static std::optional<HttpResult> check_scheme(CURLU* handle, const std::string& url,
                                                              bool& tls) {
    char* scheme = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
      return failure(TransportKind::InvalidUrl,
                     "failed to parse " + text::debug_quoted(shown_url(url)), std::nullopt,
                     "no scheme");
    }
    std::string_view name(scheme);
    bool known = name == "http" || name == "https";
    tls = name == "https";
    std::string shown(name);
    curl_free(scheme);
    if (!known) {
      return failure(TransportKind::UnknownScheme, "scheme " + shown + " is not http or https",
                     url);
    }
    return std::nullopt;
  }

  // The absolute URL a Location header points to, resolved against the current request.
  [[nodiscard]] tl::expected<std::string, HttpResult> resolve(const std::string& location) {
    CURLU* next = curl_url_dup(url_);
    if (!next)
      return tl::make_unexpected(failure(TransportKind::Io, "out of memory", std::nullopt));
    std::string resolved;
    CURLUcode rc = curl_url_set(next, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc == CURLUE_OK) {
      char* text = nullptr;
      rc = curl_url_get(next, CURLUPART_URL, &text, 0);
      if (rc == CURLUE_OK) {
        resolved = text;
        curl_free(text);
      }
    }
    curl_url_cleanup(next);
    if (rc != CURLUE_OK) {
      return tl::make_unexpected(failure(
          TransportKind::InvalidUrl, "failed to parse " + text::debug_quoted(shown_url(location)),
          std::nullopt, curl_url_strerror(rc)));
    }
    if (auto bad = set_url(resolved, true)) return tl::make_unexpected(std::move(*bad));
    return resolved;
  }

  void set_method(Method method, const std::string* body) {
    switch (method) {
      case Method::Get:
      case Method::Delete:
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        break;
      case Method::Post:
      case Method::Put:
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body ? body->size() : 0));
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body ? body->data() : "");
        break;
    }
    const char* custom = method == Method::Put      ? "PUT"
                         : method == Method::Delete ? "DELETE"
                                                    : nullptr;
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, custom);
  }

  std::mutex mutex_;
  std::string base_url_;
  std::optional<ProxyUrl> proxy_;
  bool skip_revocation_check_ = false;
  std::string proxy_shown_;
  std::string roots_;  // the built-in roots and the site's; empty when the site adds none
  bool authorization_ok_ = false;
  curl_slist* auth_headers_ = nullptr;
  curl_slist* auth_body_headers_ = nullptr;
  curl_slist* body_headers_ = nullptr;
  CURL* curl_ = nullptr;
  CURLU* url_ = nullptr;
  std::string url_text_;
  bool url_ok_ = false;
  bool roots_given_ = false;
  bool tls_ = false;  // the current URL's scheme is https
  Hop hop_;
  char error_[CURL_ERROR_SIZE] = {};
};

HttpAgent::HttpAgent(std::string base_url, std::string token, SiteNetwork network)
    : handle_(std::make_unique<Handle>(std::move(base_url), std::move(token), std::move(network))) {
}

HttpAgent::~HttpAgent() = default;

HttpResult HttpAgent::call(Method method, std::string_view path, std::string body) const {
  return handle_->call(method, path, std::move(body));
}

bool is_http_url_with_host(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(handle.get(), which, &value, 0) == CURLUE_OK && value) out = value;
    curl_free(value);
    return out;
  };
  const auto scheme = part(CURLUPART_SCHEME);
  return (scheme == "http" || scheme == "https") && !part(CURLUPART_HOST).empty();
}

}  // namespace tessarune::restapi
