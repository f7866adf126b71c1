// site_network: what a site's network adds to the back-end calls: the company's own root
// certificates (trusted besides the built-in ones, never instead) and the outbound proxy. Both are
// checked here, before the HTTP agent sees them, so that a bad value stops the start. Also the one
// form in which a URL of the site (RestApiUrl, ProxyUrl, a redirect's target) may be shown.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tessarune::restapi {

// An http:// forward proxy; https back ends are reached through CONNECT.
struct ProxyUrl {
  std::string host;  // without the brackets of an IPv6 address
  std::uint16_t port = 0;
  // Percent-decoded; absent when the URL names no user.
  std::optional<std::string> user = std::nullopt;
  std::optional<std::string> password = std::nullopt;

  // "http://host:port": the only form that may reach a log line, a debug form or an error text.
  [[nodiscard]] std::string shown() const;

  friend bool operator==(const ProxyUrl&, const ProxyUrl&) = default;
};

// `url` as a log line, an error text, a debug form or a check may show it: the user information
// becomes "***@", each query value (or a query part without "=") "***", and a fragment "***";
// scheme, host, port and path stay. "https://u:p@h/api?key=k&x" shows as
// "https://***@h/api?key=***&***". Works on any text, a URL or not: a password holding an
// unescaped "/", "?" or "#" is still hidden. Masking a shown text again changes nothing.
[[nodiscard]] std::string shown_url(std::string_view url);

// Reads "http://[user[:password]@]host:port[/]". Fails with a text starting "ProxyUrl: " that
// never holds the user or the password, whatever the input.
[[nodiscard]] tl::expected<ProxyUrl, std::string> parse_proxy_url(std::string_view text);

// Checks that `pem` holds one or more "CERTIFICATE" PEM blocks and nothing else but blank lines:
// base64 within each block, decoding to one complete DER structure. Fails with the reason ("holds
// no certificate", "line 3: PRIVATE KEY is not a certificate", ...), without the file's name. What
// the DER says is left to the TLS library: a block that passes here but that it cannot use fails
// every TLS call as a connection failure.
[[nodiscard]] tl::expected<void, std::string> check_certificates_pem(std::string_view pem);

// The certificates of a TrustedCaFile as a Windows administrator exports them, as PEM text for
// the TLS library: PEM text (ASCII or UTF-8, a byte order mark allowed), the same text in UTF-16
// with its byte order mark (what PowerShell 5's `>` writes), or one DER certificate (the export
// wizard's default .cer). The PEM text is checked by check_certificates_pem. Fails with the
// reason; a PKCS #7 bundle with what to export instead.
[[nodiscard]] tl::expected<std::string, std::string> certificates_as_pem(std::string_view file);

// Whether `pem` (valid for check_certificates_pem) holds a certificate issued by itself: a root.
[[nodiscard]] bool holds_self_signed_root(std::string_view pem);

// Whether this build's TLS library trusts a site's certificate authority only by its root, as
// Windows' Schannel does: there a TrustedCaFile with an issuing CA alone trusts nothing, where
// OpenSSL takes the issuing CA as the end of the chain.
[[nodiscard]] bool tls_trusts_roots_only();

// What the HTTP agent adds to its defaults; empty leaves it as it was without them.
struct SiteNetwork {
  std::string extra_roots_pem;  // checked by check_certificates_pem
  std::optional<ProxyUrl> proxy;
  // Revocation is checked at best effort unless this is set (see settings::skips_revocation_check).
  bool skip_revocation_check = false;
};

// Reads TrustedCaFile (when set, by certificates_as_pem) and ProxyUrl (when set) into what the
// back-end calls add to their defaults. Fails with "TrustedCaFile `PATH`: " and the reason (the
// system's error text, "holds no certificate", "line N: ...") or with ProxyUrl's own text, which
// never holds its credentials.
[[nodiscard]] tl::expected<SiteNetwork, std::string> read_site_network(
    const std::optional<std::string>& trusted_ca_file, const std::optional<std::string>& proxy_url);

}  // namespace tessarune::restapi
