#include "restapi/site_network.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "base/host_port.hpp"
#include "base/text.hpp"
#include "platform/os.hpp"
#include "restapi/curl_transfer.hpp"

namespace tessarune::restapi {
namespace {

constexpr std::string_view proxy_form = "expected http://[user:password@]host:port";

tl::unexpected<std::string> proxy_error(std::string_view reason) {
  return tl::make_unexpected("ProxyUrl: " + std::string(reason) + " (" + std::string(proxy_form) +
                             ")");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A password holding "@", ":" or "/" is written percent-encoded, as in any URL.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    if (c != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

bool is_host_text(std::string_view host) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return std::all_of(host.begin(), host.end(), [v6](char c) {
    const bool hex_or_dot =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.';
    if (v6) return hex_or_dot || c == ':';
    return hex_or_dot || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Padding is allowed only at the very end; nullopt for anything that is not base64.
std::optional<std::vector<unsigned char>> base64_decoded(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  std::vector<unsigned char> out;
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int value = base64_value(text[i]);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<unsigned char>((bits >> held) & 0xff));
    }
  }
  return out;
}

// One DER element: its tag, its content, and the whole element with tag and length.
struct DerElement {
  unsigned char tag = 0;
  std::span<const unsigned char> content;
  std::span<const unsigned char> whole;
};

// Takes the element at the front of `der` off it; nullopt when it is cut short or its length is
// not DER's.
std::optional<DerElement> take_der_element(std::span<const unsigned char>& der) {
  if (der.size() < 2) return std::nullopt;
  std::size_t length = der[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t octets = length & 0x7f;
    if (octets == 0 || octets > 4 || der.size() < 2 + octets) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | der[2 + i];
    header += octets;
  }
  if (length > der.size() - header) return std::nullopt;
  DerElement element{der[0], der.subspan(header, length), der.first(header + length)};
  der = der.subspan(header + length);
  return element;
}

constexpr unsigned char der_sequence = 0x30;

// A certificate is SEQUENCE { tbsCertificate SEQUENCE {...}, ... }; a PKCS #7 or PKCS #12 file
// starts with an OID or a version number inside its outer SEQUENCE.
bool is_der_certificate(std::span<const unsigned char> der) {
  auto outer = take_der_element(der);
  if (!outer || outer->tag != der_sequence || !der.empty()) return false;
  auto inner = outer->content;
  auto tbs = take_der_element(inner);
  return tbs && tbs->tag == der_sequence;
}

bool is_pkcs7(std::span<const unsigned char> der) {
  // 1.2.840.113549.1.7.2, signedData: what a .p7b holds.
  constexpr unsigned char signed_data[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                           0xf7, 0x0d, 0x01, 0x07, 0x02};
  auto outer = take_der_element(der);
  if (!outer || outer->tag != der_sequence) return false;
  auto inner = outer->content;
  auto oid = take_der_element(inner);
  return oid && std::ranges::equal(oid->whole, std::span(signed_data));
}

// Issuer and subject of a DER certificate, byte for byte; nullopt when it is not laid out as one.
std::optional<std::pair<std::span<const unsigned char>, std::span<const unsigned char>>>
issuer_and_subject(std::span<const unsigned char> der) {
  auto certificate = take_der_element(der);
  if (!certificate) return std::nullopt;
  auto body = certificate->content;
  auto tbs = take_der_element(body);
  if (!tbs) return std::nullopt;
  auto fields = tbs->content;
  // version [0] (absent in version 1), serialNumber, signature, issuer, validity, subject
  if (!fields.empty() && fields[0] == 0xa0 && !take_der_element(fields)) return std::nullopt;
  std::optional<DerElement> field[4];
  for (auto& f : field) {
    f = take_der_element(fields);
    if (!f) return std::nullopt;
  }
  auto subject = take_der_element(fields);
  if (!subject) return std::nullopt;
  return std::pair{field[2]->whole, subject->whole};
}

// A certificate is one DER SEQUENCE whose length covers exactly the bytes decoded: a truncated or
// spliced block fails here rather than in every TLS call.
bool is_one_der_sequence(const std::vector<unsigned char>& der) {
  std::span<const unsigned char> rest(der);
  auto element = take_der_element(rest);
  return element && element->tag == der_sequence && rest.empty();
}

std::string base64_encoded(std::span<const unsigned char> bytes) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t bits = std::uint32_t{bytes[i]} << 16;
    if (n > 1) bits |= std::uint32_t{bytes[i + 1]} << 8;
    if (n > 2) bits |= bytes[i + 2];
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? alphabet[(bits >> (18 - 6 * k)) & 0x3f] : '=';
    }
  }
  return out;
}

// As openssl writes it: lines of 64 characters.
std::string der_as_pem(std::span<const unsigned char> der) {
  const auto base64 = base64_encoded(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t i = 0; i < base64.size(); i += 64) pem += base64.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

// UTF-16 after its byte order mark as UTF-8; nullopt for an odd length or a lone surrogate.
std::optional<std::string> utf16_as_utf8(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  auto unit = [&](std::size_t i) {
    const auto first = static_cast<unsigned char>(bytes[2 * i]);
    const auto second = static_cast<unsigned char>(bytes[2 * i + 1]);
    return big_endian ? std::uint32_t(first << 8 | second) : std::uint32_t(second << 8 | first);
  };
  std::string out;
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t c = unit(i);
    if (c >= 0xdc00 && c <= 0xdfff) return std::nullopt;
    if (c >= 0xd800 && c <= 0xdbff) {
      if (i + 1 == units) return std::nullopt;
      const std::uint32_t low = unit(++i);
      if (low < 0xdc00 || low > 0xdfff) return std::nullopt;
      c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

bool is_scheme_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  });
}

bool is_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "host", "host:port", "[v6]" or "[v6]:port" (the port possibly empty): what an authority without
// user information looks like. Anything else is a "user:password" that an unescaped "/", "?" or
// "#" in the password cut short.
bool is_host_and_port(std::string_view authority) {
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const auto rest = authority.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && is_digits(rest.substr(1)));
  }
  const auto colon = authority.find(':');
  return colon == std::string_view::npos || is_digits(authority.substr(colon + 1));
}

void append_masked_query(std::string& out, std::string_view query) {
  for (bool first = true;; first = false) {
    const auto amp = query.find('&');
    const auto part = query.substr(0, amp);
    if (!first) out += '&';
    if (const auto eq = part.find('='); eq != std::string_view::npos) {
      out += part.substr(0, eq + 1);
      out += "***";
    } else if (!part.empty()) {
      out += "***";
    }
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

std::string at_line(std::size_t number, std::string_view reason) {
  return "line " + std::to_string(number) + ": " + std::string(reason);
}

}  // namespace

std::string ProxyUrl::shown() const {
  return "http://" + host_port::join_host_port(host, std::to_string(port));
}

std::string shown_url(std::string_view url) {
  std::size_t start = 0;
  if (const auto scheme_end = url.find("://");
      scheme_end != std::string_view::npos && is_scheme_text(url.substr(0, scheme_end))) {
    start = scheme_end + 3;
  }
  auto authority_end = url.find_first_of("/?#", start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  auto authority = url.substr(start, authority_end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos && !is_host_and_port(authority)) {
    // The password went on past the authority's end: hide everything up to its "@".
    if (const auto late_at = url.rfind('@'); late_at != std::string_view::npos && late_at > start) {
      at = late_at - start;
      authority_end = url.find_first_of("/?#", late_at);
      if (authority_end == std::string_view::npos) authority_end = url.size();
      authority = url.substr(start, authority_end - start);
    }
  }

  std::string out(url.substr(0, start));
  if (at != std::string_view::npos) {
    out += "***@";
    out += authority.substr(at + 1);
  } else {
    out += authority;
  }
  auto rest = url.substr(authority_end);
  const auto fragment = rest.find('#');
  const auto query = rest.substr(0, fragment).find('?');
  out += rest.substr(0, std::min(query, fragment));
  if (query != std::string_view::npos) {
    out += '?';
    append_masked_query(
        out, rest.substr(query + 1, fragment == std::string_view::npos ? std::string_view::npos
                                                                       : fragment - query - 1));
  }
  if (fragment != std::string_view::npos) out += fragment + 1 < rest.size() ? "#***" : "#";
  return out;
}

tl::expected<ProxyUrl, std::string> parse_proxy_url(std::string_view text) {
  constexpr std::string_view scheme = "http://";
  if (!text::equals_ignoring_case(text.substr(0, scheme.size()), scheme)) {
    const auto has_scheme = text.find("://") != std::string_view::npos;
    return proxy_error(has_scheme ? "only an http:// proxy is supported" : "no http:// scheme");
  }
  auto rest = text.substr(scheme.size());
  const auto end = rest.find_first_of("/?#");
  if (end != std::string_view::npos && rest.substr(end) != "/") {
    return proxy_error("a path, query or fragment is not allowed");
  }
  const auto authority = rest.substr(0, end);

  ProxyUrl proxy;
  auto host_port_text = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    host_port_text = authority.substr(at + 1);
    const auto colon = userinfo.find(':');
    auto user = percent_decoded(userinfo.substr(0, colon));
    auto password = colon == std::string_view::npos ? std::optional<std::string>(std::string())
                                                    : percent_decoded(userinfo.substr(colon + 1));
    if (!user || !password) {
      return proxy_error("the user or password has a space, a control character or a bad %-escape");
    }
    if (user->empty()) return proxy_error("the user before \"@\" is empty");
    proxy.user = std::move(*user);
    proxy.password = std::move(*password);
  }
  auto split = host_port::split_host_port(host_port_text);
  if (!split) return proxy_error(split.error());
  if (split->host.empty() || !is_host_text(split->host)) return proxy_error("invalid host");
  if (split->port == 0) return proxy_error("invalid port value");
  proxy.host = std::move(split->host);
  proxy.port = split->port;
  return proxy;
}

tl::expected<void, std::string> check_certificates_pem(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  // Saved by some Windows editors; it is no part of the text.
  if (pem.starts_with("\xEF\xBB\xBF")) pem.remove_prefix(3);

  std::size_t certificates = 0;
  std::size_t line_number = 0;
  std::size_t block_start = 0;  // the BEGIN line's number; 0 outside a block
  std::string base64;
  while (!pem.empty()) {
    const auto newline = pem.find('\n');
    const auto line = text::trim(pem.substr(0, newline));
    pem.remove_prefix(newline == std::string_view::npos ? pem.size() : newline + 1);
    ++line_number;

    if (block_start == 0) {
      if (line.empty()) continue;
      if (line == begin) {
        block_start = line_number;
        base64.clear();
        continue;
      }
      if (line.starts_with("-----BEGIN ") && line.ends_with("-----") && line.size() > 16) {
        const auto label = line.substr(11, line.size() - 16);
        return tl::make_unexpected(
            at_line(line_number, std::string(label) + " is not a certificate"));
      }
      return tl::make_unexpected(at_line(line_number, "text outside a certificate block"));
    }
    if (line == end) {
      auto der = base64_decoded(base64);
      if (!der) return tl::make_unexpected(at_line(block_start, "the certificate is not base64"));
      if (!is_one_der_sequence(*der)) {
        return tl::make_unexpected(at_line(block_start, "the certificate is damaged or cut short"));
      }
      ++certificates;
      block_start = 0;
      continue;
    }
    if (line.starts_with("-----")) {
      return tl::make_unexpected(at_line(line_number, "expected " + std::string(end)));
    }
    base64 += line;
  }
  if (block_start != 0) {
    return tl::make_unexpected(at_line(block_start, "the certificate has no END line"));
  }
  if (certificates == 0) return tl::make_unexpected(std::string("holds no certificate"));
  return {};
}

tl::expected<std::string, std::string> certificates_as_pem(std::string_view file) {
  const std::span bytes(reinterpret_cast<const unsigned char*>(file.data()), file.size());
  if (is_der_certificate(bytes)) return der_as_pem(bytes);
  if (is_pkcs7(bytes)) {
    return tl::make_unexpected(std::string(
        "a PKCS #7 bundle (.p7b) is not taken: export the root certificate alone, as a .cer file "
        "(DER or Base-64)"));
  }
  // A DER SEQUENCE with a long length: binary, where a text line would go on with a character.
  if (bytes.size() >= 2 && bytes[0] == der_sequence && (bytes[1] & 0x80)) {
    return tl::make_unexpected(
        std::string("is not a DER certificate (cut short or another kind of file)"));
  }
  std::string text(file);
  const bool little = file.starts_with("\xFF\xFE");
  if (little || file.starts_with("\xFE\xFF")) {
    auto decoded = utf16_as_utf8(file.substr(2), !little);
    if (!decoded) return tl::make_unexpected(std::string("is not valid UTF-16 text"));
    text = std::move(*decoded);
  }
  if (auto checked = check_certificates_pem(text); !checked) {
    return tl::make_unexpected(checked.error());
  }
  return text;
}

bool holds_self_signed_root(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  for (auto at = pem.find(begin); at != std::string_view::npos; at = pem.find(begin, at)) {
    at += begin.size();
    const auto stop = pem.find(end, at);
    if (stop == std::string_view::npos) return false;
    std::string base64;
    for (char c : pem.substr(at, stop - at)) {
      if (base64_value(c) >= 0 || c == '=') base64 += c;
    }
    auto der = base64_decoded(base64);
    if (!der) continue;
    auto names = issuer_and_subject(*der);
    if (names && std::ranges::equal(names->first, names->second)) return true;
  }
  return false;
}

bool tls_trusts_roots_only() { return tls_library().find("Schannel") != std::string_view::npos; }

tl::expected<SiteNetwork, std::string> read_site_network(
    const std::optional<std::string>& trusted_ca_file,
    const std::optional<std::string>& proxy_url) {
  SiteNetwork network;
  if (trusted_ca_file) {
    const auto& path = *trusted_ca_file;
    auto failed = [&path](const std::string& reason) {
      return tl::make_unexpected("TrustedCaFile `" + path + "`: " + reason);
    };
    auto file = os::File::open_for_reading(path);
    if (!file) return failed(os::error_text(file.error()));
    auto text = os::read_regular_file(*file);
    if (!text) return failed(text.error());
    auto pem = certificates_as_pem(*text);
    if (!pem) return failed(pem.error());
    network.extra_roots_pem = std::move(*pem);
  }
  if (proxy_url) {
    auto proxy = parse_proxy_url(*proxy_url);
    if (!proxy) return tl::make_unexpected(proxy.error());
    network.proxy = std::move(*proxy);
  }
  return network;
}

}  // namespace tessarune::restapi
