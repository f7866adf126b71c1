#include "restapi/curl_transfer.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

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

constexpr const char* user_agent = "tessarune/" TESSARUNE_VERSION;
constexpr const char* json_content_type = "Content-Type: application/json";

struct EasyCleanup {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct UrlCleanup {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct TextCleanup {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;
using CurlText = std::unique_ptr<char, TextCleanup>;

// One part of a parsed URL; empty when it has none.
std::string url_part(CURLU* handle, CURLUPart which) {
  char* value = nullptr;
  std::string out;
  if (curl_url_get(handle, which, &value, 0) == CURLUE_OK && value) out = value;
  curl_free(value);
  return out;
}

// What one request/response round trip left behind; filled from libcurl's callbacks.
struct Hop {
  long status = 0;
  std::string status_text;
  std::string location;
  bool status_line_seen = false;
  bool headers_done = false;  // the header block of a final (non-1xx) answer is complete
  bool connected = false;
  KeepsBody keeps = nullptr;  // nullptr: every body is dropped
  std::size_t body_cap = 0;
  bool keeps_body = false;  // this hop's body is the one the call will read
  bool too_large = false;   // the body went past body_cap; the transfer was stopped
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
        hop.keeps_body = hop.keeps && hop.keeps(hop.status, !hop.location.empty());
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
  if (length > hop.body_cap - hop.body.size()) {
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

TransportError parse_failure(std::string_view url, std::string source) {
  return {TransportKind::InvalidUrl, "failed to parse " + text::debug_quoted(shown_url(url)),
          std::nullopt, std::move(source)};
}

// Empty when any line could not be added: a list missing a line must never be sent.
HeaderList header_list(std::initializer_list<const char*> lines) {
  HeaderList list;
  for (const char* line : lines) {
    auto* longer = curl_slist_append(list.get(), line);
    if (!longer) return {};
    (void)list.release();  // now held by `longer`
    list.reset(longer);
  }
  return list;
}

class CurlTransfer final : public Transfer {
 public:
  CurlTransfer(const std::string& authorization, SiteNetwork network,
               std::chrono::milliseconds connect_limit)
      : proxy_(std::move(network.proxy)),
        skip_revocation_check_(network.skip_revocation_check),
        connect_limit_(connect_limit) {
    if (!network.extra_roots_pem.empty()) {
      // One blob: libcurl takes a single CA blob, and the site's roots come besides the built-in
      // ones, never instead.
      roots_.reserve(ca_bundle_pem_size + 1 + network.extra_roots_pem.size());
      roots_.assign(reinterpret_cast<const char*>(ca_bundle_pem), ca_bundle_pem_size);
      roots_ += '\n';
      roots_ += network.extra_roots_pem;
    }
    std::string auth_line = "Authorization: " + authorization;
    // "Expect:" off: a POST must not wait for a "100 Continue" that a back end may never send.
    auth_headers_ = header_list({auth_line.c_str()});
    auth_body_headers_ = header_list({auth_line.c_str(), json_content_type, "Expect:"});
    body_headers_ = header_list({json_content_type, "Expect:"});

    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_.reset(curl_easy_init());
    url_.reset(curl_url());
    if (curl_) configure();
  }

  bool ready() const override {
    return curl_ && url_ && auth_headers_ && auth_body_headers_ && body_headers_;
  }

  tl::expected<std::string, TransportError> target(const std::string& url) override {
    if (url_ok_ && url == url_text_) return scheme_;
    url_ok_ = false;
    url_text_ = url;
    CURLUcode rc = curl_url_set(url_.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return tl::make_unexpected(parse_failure(url, curl_url_strerror(rc)));
    char* scheme = nullptr;
    if (curl_url_get(url_.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
      return tl::make_unexpected(parse_failure(url, "no scheme"));
    }
    scheme_ = CurlText(scheme).get();
    use_roots(scheme_ == "https");
    url_ok_ = true;
    return scheme_;
  }

  tl::expected<std::string, TransportError> resolve(const std::string& location) override {
    UrlHandle next(curl_url_dup(url_.get()));
    if (!next) {
      return tl::make_unexpected(
          TransportError{TransportKind::Io, "out of memory", std::nullopt, std::nullopt});
    }
    CURLUcode rc =
        curl_url_set(next.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc == CURLUE_OK) {
      char* text = nullptr;
      rc = curl_url_get(next.get(), CURLUPART_URL, &text, 0);
      if (rc == CURLUE_OK) return std::string(CurlText(text).get());
    }
    return tl::make_unexpected(parse_failure(location, curl_url_strerror(rc)));
  }

  tl::expected<HopAnswer, HopFailure> perform(const HopRequest& request) override {
    const bool with_body = request.method == Method::Post || request.method == Method::Put;
    curl_slist* headers = request.with_authorization
                              ? (with_body ? auth_body_headers_ : auth_headers_).get()
                              : (with_body ? body_headers_.get() : nullptr);
    hop_ = Hop{};
    hop_.keeps = request.keeps_body;
    hop_.body_cap = request.body_cap;
    error_[0] = '\0';
    CURL* curl = curl_.get();
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    set_method(request.method, with_body ? request.body : nullptr);
    CURLcode code = curl_easy_perform(curl);

    if (auto refused = proxy_refusal()) return tl::make_unexpected(std::move(*refused));
    if (hop_.too_large) {
      return tl::make_unexpected(HopFailure{
          {TransportKind::Io, fmt::format("the answer is larger than {} MiB", hop_.body_cap >> 20),
           std::nullopt, std::nullopt}});
    }
    if (!hop_.headers_done) {
      auto kind = code == CURLE_OK ? TransportKind::BadStatus : kind_of(code, hop_);
      // A proxy that fails the tunnel (closes, answers garbage) leaves no connection to the
      // back end, as a TLS back end failing its handshake does.
      if (proxy_ && roots_given_ && !hop_.connected) kind = TransportKind::ConnectionFailed;
      return tl::make_unexpected(
          HopFailure{{kind, std::nullopt, std::nullopt, library_error(code)}, class_of(code)});
    }
    std::optional<std::string> body_failure;
    if (code == CURLE_OPERATION_TIMEDOUT) {
      body_failure = "timed out reading response";
    } else if (code != CURLE_OK) {
      body_failure = library_error(code);
    }
    return HopAnswer{hop_.status,          std::move(hop_.status_text), std::move(hop_.location),
                     std::move(hop_.body), std::move(body_failure),     class_of(code)};
  }

 private:
  // The library's words for a failed call, made fit for the log (on Windows they come in the
  // system's language and code page).
  std::string library_error(CURLcode code) const {
    return os::library_text(error_[0] != '\0' ? std::string(error_) : curl_easy_strerror(code));
  }

  void configure() {
    CURL* curl = curl_.get();
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Redirects are the agent's, so that the next request can go without the token.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Revocation is checked where the certificate names a place to check it, but a status that
    // cannot be had (a company CA without one, a revocation server out of reach behind the site's
    // proxy) does not refuse the back end. Only Windows' TLS checks revocation by default; the
    // other TLS back ends ignore the flag.
    // A site whose revocation servers the relay cannot reach in time turns the check off.
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS,
                     static_cast<long>(skip_revocation_check_ ? CURLSSLOPT_NO_REVOKE
                                                              : CURLSSLOPT_REVOKE_BEST_EFFORT));
    if (proxy_) {
      // The credentials go in options of their own, never in the proxy's URL, so that no text
      // libcurl writes about the proxy can hold them. An empty no-proxy list overrides NO_PROXY:
      // every call goes through the proxy, loopback back ends included.
      proxy_shown_ = proxy_->shown();
      curl_easy_setopt(curl, CURLOPT_PROXY, proxy_shown_.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
      if (proxy_->user) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy_->user->c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy_->password.value_or("").c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      }
      // The tunnel's own answer must not pass for the back end's status line.
      curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    } else {
      // An empty proxy disables the proxy environment variables as well.
      curl_easy_setopt(curl, CURLOPT_PROXY, "");
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit_.count()));
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent);
    // Trust only the roots compiled in (use_roots); the machine's store is never opened.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop_);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop_);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &hop_);
    curl_easy_setopt(curl, CURLOPT_CURLU, url_.get());
  }

  // A proxy that wants credentials answers the tunnel's CONNECT (https) or the request itself
  // (http) with 407; either way the back end was never reached. Some proxies answer a CONNECT
  // with wrong credentials 401: a CONNECT is the proxy's alone, so that is the proxy's refusal too.
  // A 401 to a plain request stays the back end's: the two cannot be told apart there.
  [[nodiscard]] std::optional<HopFailure> proxy_refusal() {
    if (!proxy_) return std::nullopt;
    long connect_code = 0;
    curl_easy_getinfo(curl_.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code);
    long refusal = 0;
    if (connect_code == 401 || connect_code == 407) {
      refusal = connect_code;
    } else if (hop_.headers_done && hop_.status == 407) {
      refusal = 407;
    }
    if (refusal == 0) return std::nullopt;
    return HopFailure{{TransportKind::ConnectionFailed,
                       fmt::format("the proxy {} asks for authentication ({}): ProxyUrl's "
                                   "user and password are {}",
                                   proxy_shown_, refusal, proxy_->user ? "wrong" : "missing"),
                       std::nullopt, std::nullopt},
                      metrics::OutcomeClass::Connection};
  }

  // Only a TLS request is given the roots. libcurl copies a CA blob into every transfer it sets
  // up, reused connection or not: 200 KB of copying per call that plain HTTP has no use for.
  void use_roots(bool tls) {
    if (tls == roots_given_) return;
    curl_blob roots{const_cast<unsigned char*>(ca_bundle_pem), ca_bundle_pem_size,
                    CURL_BLOB_NOCOPY};
    if (!roots_.empty()) roots = {roots_.data(), roots_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl_.get(), CURLOPT_CAINFO_BLOB, tls ? &roots : nullptr);
    roots_given_ = tls;
  }

  void set_method(Method method, const std::string* body) {
    CURL* curl = curl_.get();
    switch (method) {
      case Method::Get:
      case Method::Delete:
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        break;
      case Method::Post:
      case Method::Put:
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body ? body->size() : 0));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body->data() : "");
        break;
    }
    const char* custom = method == Method::Put      ? "PUT"
                         : method == Method::Delete ? "DELETE"
                                                    : nullptr;
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, custom);
  }

  std::optional<ProxyUrl> proxy_;
  bool skip_revocation_check_ = false;
  std::chrono::milliseconds connect_limit_;
  std::string proxy_shown_;
  std::string roots_;  // the built-in roots and the site's; empty when the site adds none
  std::string url_text_;
  std::string scheme_;  // of url_text_
  bool url_ok_ = false;
  bool roots_given_ = false;  // the current target's scheme is https
  Hop hop_;
  char error_[CURL_ERROR_SIZE] = {};
  // The easy handle refers to everything above and to the URL and lists below: it goes first.
  HeaderList auth_headers_;
  HeaderList auth_body_headers_;
  HeaderList body_headers_;
  UrlHandle url_;
  EasyHandle curl_;
};

}  // namespace

std::unique_ptr<Transfer> make_curl_transfer(const std::string& authorization, SiteNetwork network,
                                             std::chrono::milliseconds connect_limit) {
  return std::make_unique<CurlTransfer>(authorization, std::move(network), connect_limit);
}

bool is_http_url_with_host(const std::string& url) {
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  const auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
  return (scheme == "http" || scheme == "https") && !url_part(handle.get(), CURLUPART_HOST).empty();
}

std::string_view tls_library() {
  const auto* info = curl_version_info(CURLVERSION_NOW);
  return info->ssl_version != nullptr ? std::string_view(info->ssl_version) : std::string_view();
}

}  // namespace tessarune::restapi
