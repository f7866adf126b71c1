// A site's network settings: the proxy's URL and the certificate file, checked before any call.
#include "restapi/site_network.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>

namespace tessarune::restapi {
namespace {

struct ProxyCase {
  const char* name;
  std::string text;
  std::variant<ProxyUrl, std::string> expected;  // the proxy, or the error text
};

const ProxyCase proxy_cases[] = {
    {"host and port", "http://proxy.site.example:3128", ProxyUrl{"proxy.site.example", 3128}},
    {"trailing slash, scheme in capitals", "HTTP://10.0.0.5:8080/", ProxyUrl{"10.0.0.5", 8080}},
    {"IPv6 literal", "http://[fd00::5]:3128", ProxyUrl{"fd00::5", 3128}},
    {"user and password", "http://relay:pw-SECRET@10.0.0.5:3128",
     ProxyUrl{"10.0.0.5", 3128, "relay", "pw-SECRET"}},
    {"escaped characters; the last @ ends the user part", "http://d%5Crelay:a%40b:c@@h:1",
     ProxyUrl{"h", 1, "d\\relay", "a@b:c@"}},
    {"user without password", "http://relay@h:1", ProxyUrl{"h", 1, "relay", ""}},
    {"no scheme", "10.0.0.5:3128",
     "ProxyUrl: no http:// scheme (expected http://[user:password@]host:port)"},
    {"TLS to the proxy", "https://relay:pw-SECRET@h:443",
     "ProxyUrl: only an http:// proxy is supported (expected http://[user:password@]host:port)"},
    {"socks", "socks5://h:1080",
     "ProxyUrl: only an http:// proxy is supported (expected http://[user:password@]host:port)"},
    {"no port", "http://relay:pw-SECRET@h",
     "ProxyUrl: invalid socket address (expected http://[user:password@]host:port)"},
    {"port 0", "http://h:0",
     "ProxyUrl: invalid port value (expected http://[user:password@]host:port)"},
    {"port too large", "http://h:65536",
     "ProxyUrl: invalid port value (expected http://[user:password@]host:port)"},
    {"no host", "http://relay:pw-SECRET@:3128",
     "ProxyUrl: invalid host (expected http://[user:password@]host:port)"},
    {"host with a space", "http://a b:3128",
     "ProxyUrl: invalid host (expected http://[user:password@]host:port)"},
    {"path", "http://h:3128/proxy.pac",
     "ProxyUrl: a path, query or fragment is not allowed (expected "
     "http://[user:password@]host:port)"},
    {"bad escape in the password", "http://relay:pw-SECRET%zz@h:1",
     "ProxyUrl: the user or password has a space, a control character or a bad %-escape "
     "(expected http://[user:password@]host:port)"},
    {"escape cut short", "http://relay:pw-SECRET%4@h:1",
     "ProxyUrl: the user or password has a space, a control character or a bad %-escape "
     "(expected http://[user:password@]host:port)"},
    {"empty user", "http://:pw-SECRET@h:1",
     "ProxyUrl: the user before \"@\" is empty (expected http://[user:password@]host:port)"},
    {"empty", "", "ProxyUrl: no http:// scheme (expected http://[user:password@]host:port)"},
};

TEST(ParseProxyUrl, Table) {
  for (const auto& c : proxy_cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_proxy_url(c.text);
    if (const auto* proxy = std::get_if<ProxyUrl>(&c.expected)) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *proxy);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), std::get<std::string>(c.expected));
      EXPECT_EQ(parsed.error().find("SECRET"), std::string::npos);
    }
  }
}

TEST(ParseProxyUrl, ShownFormHasNoCredentials) {
  auto v4 = parse_proxy_url("http://relay:pw-SECRET@10.0.0.5:3128/");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->shown(), "http://10.0.0.5:3128");
  auto v6 = parse_proxy_url("http://relay:pw-SECRET@[fd00::5]:3128");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->shown(), "http://[fd00::5]:3128");
}

TEST(ShownUrl, HidesUserInformationAndQueryValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://relay:pw-SECRET@host/api?key=k-SECRET&x=1", "https://***@host/api?key=***&x=***"},
      {"http://host:8080/api", "http://host:8080/api"},
      {"http://relay@[fd00::5]:80/api", "http://***@[fd00::5]:80/api"},
      {"http://a%40b:p%2FSECRET@@host/", "http://***@host/"},
      // A query holding only the path the client appended, a part without "=", empty parts.
      {"http://h/api?SECRET/Categories/Alarm", "http://h/api?***"},
      {"http://h/api?a=SECRET&&flag&b=", "http://h/api?a=***&&***&b=***"},
      {"http://h/api?", "http://h/api?"},
      {"http://h/api#SECRET", "http://h/api#***"},
      {"http://h/api?t=SECRET#SECRET", "http://h/api?t=***#***"},
      {"http://h/p@th", "http://h/p@th"},
      // Passwords that the URL's syntax cut short, and texts that are no URL.
      {"http://relay:pw/SECRET@host/api", "http://***@host/api"},
      {"http://relay:pw?SECRET@host/api", "http://***@host/api"},
      {"relay:pw-SECRET@host/api", "***@host/api"},
      {"/api?key=SECRET", "/api?key=***"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(shown_url(url), shown);
    EXPECT_EQ(shown_url(shown), shown);
  }
}

// "MAMCAQE=" is a complete DER SEQUENCE (30 03 02 01 01): the check reads structure, not meaning.
const std::string block = "-----BEGIN CERTIFICATE-----\nMAMC\nAQE=\n-----END CERTIFICATE-----\n";

struct PemCase {
  const char* name;
  std::string pem;
  std::string error;  // empty: valid
};

const PemCase pem_cases[] = {
    {"one certificate", block, ""},
    {"several, blank lines, CRLF, indented, no final line break",
     "\r\n" + block +
         "\r\n\r\n  -----BEGIN CERTIFICATE-----\r\n  MAMCAQE=\r\n"
         "-----END CERTIFICATE-----",
     ""},
    {"byte order mark", "\xEF\xBB\xBF" + block, ""},
    {"empty file", "", "holds no certificate"},
    {"only blank lines", "\n \n\t\n", "holds no certificate"},
    {"a private key", "-----BEGIN PRIVATE KEY-----\nMAMCAQE=\n-----END PRIVATE KEY-----\n",
     "line 1: PRIVATE KEY is not a certificate"},
    {"a key after a certificate",
     block + "-----BEGIN RSA PRIVATE KEY-----\nMAMCAQE=\n-----END RSA PRIVATE KEY-----\n",
     "line 5: RSA PRIVATE KEY is not a certificate"},
    {"text between certificates", block + "subject=CN = Company Root\n" + block,
     "line 5: text outside a certificate block"},
    {"DER, not PEM", std::string("\x30\x82\x01\x0a\x02\x82", 6),
     "line 1: text outside a certificate block"},
    {"not base64", "-----BEGIN CERTIFICATE-----\nMAMC*QE=\n-----END CERTIFICATE-----\n",
     "line 1: the certificate is not base64"},
    {"base64 cut short", "-----BEGIN CERTIFICATE-----\nMAMCAQ\n-----END CERTIFICATE-----\n",
     "line 1: the certificate is not base64"},
    {"DER shorter than its length says",
     "-----BEGIN CERTIFICATE-----\nMAQCAQE=\n-----END CERTIFICATE-----\n",
     "line 1: the certificate is damaged or cut short"},
    {"not a SEQUENCE", "-----BEGIN CERTIFICATE-----\nAgEB\n-----END CERTIFICATE-----\n",
     "line 1: the certificate is damaged or cut short"},
    {"no END line", block + "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n",
     "line 5: the certificate has no END line"},
    {"another END line", "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END X509 CRL-----\n",
     "line 3: expected -----END CERTIFICATE-----"},
};

TEST(CheckCertificatesPem, Table) {
  for (const auto& c : pem_cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_certificates_pem(c.pem);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace tessarune::restapi
