// TrustedCaFile against Schannel: the files Windows exports (DER, PowerShell 5's UTF-16) reach the
// TLS library as roots it trusts, and the settings check knows that Schannel trusts roots only.
// The server is the Linux process tests/windows/run.sh starts; it also writes its certificate in
// those two forms.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/os.hpp"
#include "restapi/alarm.hpp"
#include "restapi/restclient.hpp"
#include "restapi/site_network.hpp"

namespace tessarune::restapi {
namespace {

TEST(TrustedCaFileWindows, SchannelTrustsACompanyCaOnlyByItsRoot) {
  EXPECT_TRUE(tls_trusts_roots_only());
}

TEST(TrustedCaFileWindows, DerAndUtf16FilesAreTrustedBySchannel) {
  auto url = os::environment_variable("TESSARUNE_TEST_TLS_URL");
  auto der = os::environment_variable("TESSARUNE_TEST_TLS_CERT_DER");
  auto utf16 = os::environment_variable("TESSARUNE_TEST_TLS_CERT_UTF16");
  if (!url || !der || !utf16)
    GTEST_SKIP() << "no TLS server given (tests/windows/run.sh starts one)";
  // By name: Schannel here matches host names only.
  url->replace(url->find("127.0.0.1"), std::string("127.0.0.1").size(), "localhost");
  for (const auto& file : {*der, *utf16}) {
    SCOPED_TRACE(file);
    auto network = read_site_network(file, std::nullopt);
    ASSERT_TRUE(network) << network.error();
    RestClient client(*url, "tok", std::move(*network));
    auto outcome = client.post_alarm(ApiAlarm{true, "3", "12", "Fire", "Hall", "id-1"});
    EXPECT_TRUE(outcome) << outcome.error().text();
  }
}

}  // namespace
}  // namespace tessarune::restapi
