// TLS with Windows' own TLS (Schannel): the client trusts the roots built into the program, not
// the machine's store. The server is a Linux process of the test run (tests/windows/run.sh starts
// it and names it in TESSARUNE_TEST_TLS_URL and TESSARUNE_TEST_TLS_CERT).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "os.hpp"
#include "restapi/alarm.hpp"
#include "restapi/error.hpp"
#include "restapi/restclient.hpp"

namespace tessarune::restapi {

// The root certificates compiled into the program.
extern const unsigned char ca_bundle_pem[];
extern const std::size_t ca_bundle_pem_size;

namespace {

struct TlsServer {
  std::string url;
  std::string certificate_pem;
};

std::optional<TlsServer> tls_server() {
  auto url = os::environment_variable("TESSARUNE_TEST_TLS_URL");
  auto cert = os::environment_variable("TESSARUNE_TEST_TLS_CERT");
  if (!url || !cert) return std::nullopt;
  std::ifstream in(os::path_from_utf8(*cert), std::ios::binary);
  std::ostringstream pem;
  pem << in.rdbuf();
  return TlsServer{*url, pem.str()};
}

// A bare GET trusting only `roots`: the libcurl result code.
CURLcode get_trusting(const std::string& url, const std::string& roots) {
  CURL* curl = curl_easy_init();
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  const CURLcode result = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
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
  EXPECT_EQ(get_trusting(server_->url, server_->certificate_pem), CURLE_OK);
}

TEST_F(SchannelTls, CertificateOutsideTheBuiltInRootsIsRefused) {
  const std::string built_in(reinterpret_cast<const char*>(ca_bundle_pem), ca_bundle_pem_size);
  EXPECT_NE(get_trusting(server_->url, built_in), CURLE_OK);

  RestClient client(server_->url, "tok");
  auto outcome = client.post_alarm(ApiAlarm{true, "3", "12", "Fire", "Hall", "id-1"});
  ASSERT_FALSE(outcome);
  ASSERT_EQ(outcome.error().kind(), RestErrorKind::Transport);
  EXPECT_EQ(outcome.error().transport()->kind, TransportKind::ConnectionFailed)
      << outcome.error().text();
}

}  // namespace
}  // namespace tessarune::restapi
