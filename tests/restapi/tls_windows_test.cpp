// TLS with Windows' own TLS (Schannel): the client trusts the roots built into the program, not
// the machine's store. The server is a Linux process of the test run (tests/windows/run.sh starts
// it and names it in the TESSARUNE_TEST_TLS_* variables).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/os.hpp"
#include "restapi/alarm.hpp"
#include "restapi/error.hpp"
#include "restapi/restclient.hpp"
#include "restapi/site_network.hpp"

namespace tessarune::restapi {

// The root certificates compiled into the program.
extern const unsigned char ca_bundle_pem[];
extern const std::size_t ca_bundle_pem_size;

namespace {

// The server's certificate names it both by a host name and by 127.0.0.1. Schannel in this
// libcurl matches host names only (an IP address in the certificate never matches), so the
// trusted case connects by the name, resolved to 127.0.0.1 inside the request.
struct TlsServer {
  std::string url;       // by address
  std::string name_url;  // by name
  std::string resolve;   // name:port:127.0.0.1
  std::string certificate_pem;
};

std::optional<TlsServer> tls_server() {
  auto url = os::environment_variable("TESSARUNE_TEST_TLS_URL");
  auto name_url = os::environment_variable("TESSARUNE_TEST_TLS_NAME_URL");
  auto resolve = os::environment_variable("TESSARUNE_TEST_TLS_RESOLVE");
  auto cert = os::environment_variable("TESSARUNE_TEST_TLS_CERT");
  if (!url || !name_url || !resolve || !cert) return std::nullopt;
  std::ifstream in(os::path_from_utf8(*cert), std::ios::binary);
  std::ostringstream pem;
  pem << in.rdbuf();
  return TlsServer{*url, *name_url, *resolve, pem.str()};
}

// A bare GET by the server's name trusting only `roots`: the libcurl result code.
CURLcode get_trusting(const TlsServer& server, const std::string& roots) {
  CURL* curl = curl_easy_init();
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
  curl_slist* resolve = curl_slist_append(nullptr, server.resolve.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, server.name_url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  const CURLcode result = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  curl_slist_free_all(resolve);
  return result;
}

class SchannelTls : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = tls_server();
    if (!server_) GTEST_SKIP() << "no TLS server given (tests/windows/run.sh starts one)";
  }
  std::optional<TlsServer> server_;
};

TEST_F(SchannelTls, LibcurlUsesSchannel) {
  const auto* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_NE(std::string(info->ssl_version).find("Schannel"), std::string::npos)
      << info->ssl_version;
  EXPECT_NE(info->features & CURL_VERSION_LIBZ, 0) << "gzip decoding needs zlib";
}

// The control: a CA blob that holds the server's certificate makes it trusted, so Schannel
// checks against the blob and nothing else lets the connection through.
TEST_F(SchannelTls, CertificateInTheRootBlobIsTrusted) {
  EXPECT_EQ(get_trusting(*server_, server_->certificate_pem), CURLE_OK);
}

TEST_F(SchannelTls, CertificateOutsideTheBuiltInRootsIsRefused) {
  const std::string built_in(reinterpret_cast<const char*>(ca_bundle_pem), ca_bundle_pem_size);
  EXPECT_NE(get_trusting(*server_, built_in), CURLE_OK);

  RestClient client(server_->url, "tok");
  auto outcome = client.post_alarm(ApiAlarm{true, "3", "12", "Fire", "Hall", "id-1"});
  ASSERT_FALSE(outcome);
  ASSERT_EQ(outcome.error().kind(), RestErrorKind::Transport);
  EXPECT_EQ(outcome.error().transport()->kind, TransportKind::ConnectionFailed)
      << outcome.error().text();
}

// A site's own root (TrustedCaFile) goes into the one blob beside the built-in roots: Schannel must
// take the longer blob and trust the server by it. Addressed as "localhost", since Schannel here
// matches host names only.
TEST_F(SchannelTls, SiteRootsBesideTheBuiltInOnesAreTrusted) {
  auto url = server_->url;
  url.replace(url.find("127.0.0.1"), std::string_view("127.0.0.1").size(), "localhost");
  RestClient client(url, "tok", SiteNetwork{server_->certificate_pem, std::nullopt});
  auto outcome = client.post_alarm(ApiAlarm{true, "3", "12", "Fire", "Hall", "id-1"});
  EXPECT_TRUE(outcome) << outcome.error().text();
}

}  // namespace
}  // namespace tessarune::restapi
