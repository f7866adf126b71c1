// TrustedCaFile as sites export it: PEM from openssl or the export wizard's Base-64, the wizard's
// default DER .cer, PowerShell 5's UTF-16, and a file with the issuing CA alone, which Windows'
// Schannel cannot trust through (only --check-config says so: Linux takes it).
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "operations/check_config.hpp"
#include "restapi/site_network.hpp"
#include "support/certificates.hpp"
#include "support/fixtures.hpp"
#include "support/platform.hpp"

namespace tessarune::restapi {
namespace {

using testing::company_issuing_ca_der;
using testing::company_issuing_ca_pem;
using testing::company_root_der;
using testing::company_root_pem;

std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// ASCII text as UTF-16 with its byte order mark, as PowerShell 5's `>` writes it.
std::string utf16(const std::string& ascii, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}

struct CaFileCase {
  const char* name;
  std::string bytes;
  std::string pem_or_error;  // the PEM handed to the TLS library, or the reason after the path
  bool valid;
  bool holds_root = false;
};

const CaFileCase ca_file_cases[] = {
    {"PEM as openssl writes it", company_root_pem, company_root_pem, true, true},
    {"the wizard's Base-64 .cer: CRLF and a byte order mark",
     "\xEF\xBB\xBF" + with_crlf(company_root_pem), "\xEF\xBB\xBF" + with_crlf(company_root_pem),
     true, true},
    {"the wizard's default DER .cer", company_root_der, company_root_pem, true, true},
    {"PowerShell 5's UTF-16", utf16(with_crlf(company_root_pem), false),
     with_crlf(company_root_pem), true, true},
    {"UTF-16 big endian", utf16(company_root_pem, true), company_root_pem, true, true},
    {"the chain: issuing CA, then root", company_issuing_ca_pem + company_root_pem,
     company_issuing_ca_pem + company_root_pem, true, true},
    {"the issuing CA alone", company_issuing_ca_pem, company_issuing_ca_pem, true, false},
    {"the issuing CA alone, DER", company_issuing_ca_der, company_issuing_ca_pem, true, false},
    {"UTF-16 holding a private key",
     utf16("-----BEGIN PRIVATE KEY-----\r\nMAMCAQE=\r\n-----END PRIVATE KEY-----\r\n", false),
     "line 1: PRIVATE KEY is not a certificate", false},
    {"UTF-16 with a lone surrogate", std::string("\xFF\xFE-\0\x00\xD8-\0", 8),
     "is not valid UTF-16 text", false},
    {"DER cut short", company_root_der.substr(0, 200),
     "is not a DER certificate (cut short or another kind of file)", false},
    // SEQUENCE { OID 1.2.840.113549.1.7.2 }: how a .p7b begins.
    {"a PKCS #7 bundle", std::string("\x30\x0b\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 13),
     "a PKCS #7 bundle (.p7b) is not taken: export the root certificate alone, as a .cer file "
     "(DER or Base-64)",
     false},
};

TEST(TrustedCaFile, EachExportFormat) {
  testing::TempDir dir;
  for (const auto& c : ca_file_cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("company.cer", c.bytes);
    auto network = read_site_network(path, std::nullopt);
    if (!c.valid) {
      ASSERT_FALSE(network);
      EXPECT_EQ(network.error(), "TrustedCaFile `" + path + "`: " + c.pem_or_error);
      continue;
    }
    ASSERT_TRUE(network) << network.error();
    EXPECT_EQ(network->extra_roots_pem, c.pem_or_error);
    EXPECT_EQ(holds_self_signed_root(network->extra_roots_pem), c.holds_root);
  }
}

// Where the TLS library trusts a company CA only by its root (Schannel), a file without one is
// a finding; elsewhere the same file is valid. A root, in either format, is valid everywhere.
TEST(TrustedCaFile, CheckConfigNamesAFileWithoutARootWhereOnlyRootsAreTrusted) {
  testing::TempDir dir;
  testing::ScopedEnv env("TESSARUNE_LOG_LOCATION", std::nullopt);
  const auto zef = dir.write("zefdef.xml", "<ZefDefs/>");
  auto findings = [&](const std::string& ca_file) {
    const auto settings =
        dir.write("settings.xml",
                  "<Settings><ServerAddress>127.0.0.1:7300</ServerAddress><RestApiUrl>"
                  "https://backend.example/api</RestApiUrl><BearerToken>site-SECRET"
                  "</BearerToken><ZefFile>" +
                      zef + "</ZefFile><TrustedCaFile>" + ca_file + "</TrustedCaFile></Settings>");
    return check_config::check_settings(settings).findings;
  };
  EXPECT_EQ(findings(dir.write("root.cer", company_root_der)), std::vector<std::string>{});
  EXPECT_EQ(findings(dir.write("chain.pem", company_issuing_ca_pem + company_root_pem)),
            std::vector<std::string>{});

  const auto issuing = dir.write("issuing.pem", company_issuing_ca_pem);
  if (tls_trusts_roots_only()) {
    EXPECT_EQ(findings(issuing),
              std::vector<std::string>{
                  "TrustedCaFile `" + issuing +
                  "` holds no self-signed root certificate: Windows trusts a company certificate "
                  "authority only through its root, so add the root to the file"});
  } else {
    EXPECT_EQ(findings(issuing), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tessarune::restapi
