// The Application event log as the event viewer reads it: tessarune.exe, registered by the MSI as
// the source's EventMessageFile, must carry the message table whose ids the program reports, and
// the manifest that lifts the path limit. Wine keeps no event log of its own (it traces
// ReportEventW on standard error), so service_test.sh reads the entries back from there.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/event_log.hpp"
#include "tessarune_messages.h"

namespace tessarune {
namespace {

// tessarune.exe is built beside this program.
std::wstring service_exe() {
  std::wstring path(MAX_PATH, L'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), MAX_PATH);
  path.resize(length);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"tessarune.exe";
}

class ServiceExe : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = ::LoadLibraryExW(service_exe().c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "tessarune.exe not loaded, error " << ::GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }

  // The entry's text as the viewer formats it: the exe's message table and our insertion string.
  std::wstring text_of(DWORD id, const wchar_t* insertion) const {
    DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(insertion)};
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
            FORMAT_MESSAGE_ARGUMENT_ARRAY,
        module_, id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<wchar_t*>(&buffer), 0, reinterpret_cast<va_list*>(arguments));
    if (length == 0)
      return L"<no message " + std::to_wstring(id) + L", error " +
             std::to_wstring(::GetLastError()) + L">";
    std::wstring text(buffer, length);
    ::LocalFree(buffer);
    return text;
  }

  HMODULE module_ = nullptr;
};

TEST_F(ServiceExe, CarriesTheTextOfEveryReportedEvent) {
  struct Case {
    DWORD id;
    WORD viewer_id;
    const wchar_t* text;
  };
  const Case cases[] = {
      {TESSARUNE_EVENT_SERVICE_STARTED, 1, L"The tessarune service started.\r\n"},
      {TESSARUNE_EVENT_SERVICE_STOPPED, 2, L"The tessarune service stopped.\r\n"},
      {TESSARUNE_EVENT_START_FAILED, 3,
       L"The tessarune service could not start: C:\\log dir: Access is denied.\r\n"},
      {TESSARUNE_EVENT_LOG_WRITE_FAILED, 4,
       L"tessarune could not write its log file: C:\\log dir: Access is denied.\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.id, L"C:\\log dir: Access is denied."), c.text);
    // Sites filter on the Event ID the viewer shows: the id's low 16 bits.
    EXPECT_EQ(LOWORD(c.id), c.viewer_id);
  }
  // The severity bits match the entry type each is reported with.
  EXPECT_EQ(TESSARUNE_EVENT_SERVICE_STARTED >> 30, 1u);
  EXPECT_EQ(TESSARUNE_EVENT_START_FAILED >> 30, 3u);
  EXPECT_EQ(TESSARUNE_EVENT_LOG_WRITE_FAILED >> 30, 2u);
}

TEST_F(ServiceExe, DeclaresLongPathsAndItsWindowsVersions) {
  const HRSRC found = ::FindResourceW(module_, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << "no application manifest in tessarune.exe";
  const HGLOBAL loaded = ::LoadResource(module_, found);
  ASSERT_NE(loaded, nullptr);
  const std::string manifest(static_cast<const char*>(::LockResource(loaded)),
                             ::SizeofResource(module_, found));
  EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                          "WindowsSettings\">true</longPathAware>"),
            std::string::npos);
  // Windows 10 and 11 share one id; without it Windows 10 runs the program as Windows 8 would.
  EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
}

TEST(EventLog, ReportsAnyTextWithoutFailing) {
  // Not UTF-8, far longer than an entry may be, and empty: each still reaches ReportEventW (or
  // is dropped) without an exception or a crash.
  event_log::start_failed("settings \xFF\xFE not UTF-8");
  event_log::start_failed(std::string(100000, 'x'));
  event_log::start_failed("");
  for (int i = 0; i < 3; ++i) event_log::log_write_failed("disk full");
  event_log::service_started();
  event_log::service_stopped();
  SUCCEED();
}

}  // namespace
}  // namespace tessarune
