// What a real Windows site does that Linux does not: a writer that holds the definitions file
// without sharing it, error texts in the system's language and code page, a port held
// exclusively by another program, and a machine that would sleep. (A file known by its 8.3 short
// name and the linger of a connection closed at a stop: os_windows_test.cpp, beside their kin.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.hpp"
#include "platform/utf16.hpp"
#include "support/fixtures.hpp"
#include "support/platform.hpp"
#include "zefdef/zefdef.hpp"

namespace tessarune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The file opened as copy and export tools open what they write: shared with nobody.
class HeldWithoutSharing {
 public:
  explicit HeldWithoutSharing(const fs::path& path)
      : handle_(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldWithoutSharing() { release(); }
  HeldWithoutSharing(const HeldWithoutSharing&) = delete;
  HeldWithoutSharing& operator=(const HeldWithoutSharing&) = delete;
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
  void release() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

TEST(WindowsDefinitions, AFileHeldByItsWriterIsReadOnceReleased) {
  testing::TempDir dir;
  const auto path = dir.write("zefdef.xml", "<ZefDefs><Location Code='1' Name='Hal'/></ZefDefs>");

  HeldWithoutSharing writer(path);
  ASSERT_TRUE(writer.held());
  std::thread release_later([&writer] {
    std::this_thread::sleep_for(500ms);
    writer.release();
  });
  auto loaded = zefdef::load_definitions(path, 10s);
  release_later.join();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->locations.at(1).name, "Hal");

  // Held past the patience: the system's reason, not "could not be found".
  HeldWithoutSharing for_good(path);
  ASSERT_TRUE(for_good.held());
  auto refused = zefdef::load_definitions(path, 300ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, zefdef::DefinitionsErrorKind::Unreadable);
  EXPECT_EQ(refused.error().text(), "The file '" + path + "' could not be opened: " +
                                        os::error_text(ERROR_SHARING_VIOLATION));
}

// The HTTP library writes the system's reason in the system's language through the C runtime's
// "C" locale: Latin-1 bytes for a German text, nothing at all for a Polish one.
TEST(WindowsText, LibraryTextsReachTheLogAsUtf8InUsEnglish) {
  constexpr auto untrusted = static_cast<os::ErrorCode>(0x80090325);  // SEC_E_UNTRUSTED_ROOT
  const std::string english = os::error_text(untrusted);
  const bool has_text = english.rfind("unknown error", 0) != 0;
  const std::string head =
      "schannel: next InitializeSecurityContext failed: SEC_E_UNTRUSTED_ROOT (0x80090325)";
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"German, in Latin-1",
       head + " - Die Zertifikatkette wurde von einer nicht "
              "vertrauensw\xFCrdigen Zertifizierungsstelle ausgestellt.",
       has_text ? head + " - " + english
                : head + " - Die Zertifikatkette wurde von einer nicht "
                         "vertrauensw\xC3\xBCrdigen Zertifizierungsstelle ausgestellt."},
      {"Polish, lost on the way", head + " - ", has_text ? head + " - " + english : head + " - "},
      {"no text at all", head, has_text ? head + " - " + english : head},
      {"no code to look up", "Failed to connect to 127.0.0.1 port 9: Connection refused",
       "Failed to connect to 127.0.0.1 port 9: Connection refused"},
      {"Latin-1 without a code",
       "Zeit\xFC"
       "berschreitung",
       "Zeit\xC3\xBC"
       "berschreitung"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = os::library_text(c.input);
    EXPECT_EQ(text, c.expected);
    EXPECT_TRUE(utf16::from_utf8(text).has_value()) << "not UTF-8";
  }
}

// Every system text that reaches the log is UTF-8, the socket library's included.
TEST(WindowsText, SocketErrorTextsAreTheSystemsInUtf8) {
  const int codes[] = {
      WSAEADDRINUSE, WSAEADDRNOTAVAIL,    WSAECONNRESET,           WSAEACCES,
      WSAEMFILE,     ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_NOT_ENOUGH_MEMORY};
  for (const int code : codes) {
    SCOPED_TRACE(code);
    const std::error_code error(code, std::system_category());
    const auto text = os::error_text(error);
    EXPECT_EQ(text, os::error_text(code));
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(utf16::from_utf8(text).has_value()) << "not UTF-8";
  }
}

// A port that another program holds exclusively says so, with the port, rather than "access
// denied" alone.
TEST(WindowsSockets, APortHeldExclusivelyIsNamedWithItsCause) {
  const auto text = os::bind_error_text(WSAEACCES, 5001);
  EXPECT_THAT(text, ::testing::StartsWith(os::error_text(WSAEACCES)));
  EXPECT_THAT(text, ::testing::HasSubstr("port 5001 is held for exclusive use by another program"));
  EXPECT_THAT(text, ::testing::HasSubstr("netsh interface ipv4 show excludedportrange"));
  EXPECT_EQ(os::bind_error_text(WSAEADDRINUSE, 5001), os::error_text(WSAEADDRINUSE));
  EXPECT_TRUE(os::bind_may_succeed_later(WSAEADDRINUSE));
  EXPECT_TRUE(os::bind_may_succeed_later(WSAEADDRNOTAVAIL));
  EXPECT_FALSE(os::bind_may_succeed_later(WSAEACCES));
}

TEST(WindowsPower, TheServiceKeepsTheSystemAwakeWhileItHoldsTheRequest) {
  std::string refused;
  auto awake = os::keep_system_awake(&refused);
  if (!awake && testing::under_wine()) GTEST_SKIP() << "Wine has no power requests: " << refused;
  EXPECT_TRUE(awake) << refused;
}

}  // namespace
}  // namespace tessarune
