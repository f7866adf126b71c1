// What Windows does differently: UTF-16 paths and environment, files that an operator holds open
// while the log writes and rolls, the local time's offset, and names that differ only in case.
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <windows.h>
#include <winsock2.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logger.hpp"
#include "os.hpp"
#include "support/fixtures.hpp"
#include "utf16.hpp"
#include "watcher.hpp"

namespace tessarune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder name with a space and letters outside ASCII, as UTF-8 text.
const std::string awkward_name = "log d\xC3\xA4t\xC3\xA4 \xC3\xBC \xE2\x82\xAC";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

spdlog::details::log_msg record(std::string_view message) {
  return spdlog::details::log_msg(spdlog::log_clock::now(), spdlog::source_loc{}, "t",
                                  spdlog::level::info, message);
}

// A reader as an operator's viewer opens the file: it lets others write, rename and delete it.
class Reader {
 public:
  explicit Reader(const fs::path& path)
      : handle_(::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Reader() {
    if (ok()) ::CloseHandle(handle_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  std::string read_all() {
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(handle_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      text.append(buffer, got);
    }
    return text;
  }

 private:
  HANDLE handle_;
};

class ScopedWideEnv {
 public:
  ScopedWideEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    ::SetEnvironmentVariableW(name_, value.c_str());
  }
  ~ScopedWideEnv() { ::SetEnvironmentVariableW(name_, nullptr); }
  ScopedWideEnv(const ScopedWideEnv&) = delete;
  ScopedWideEnv& operator=(const ScopedWideEnv&) = delete;

 private:
  const wchar_t* name_;
};

TEST(WindowsText, EnvironmentAndPathsAreReadAsUtf16) {
  const std::wstring wide = utf16::from_utf8(awkward_name).value();
  EXPECT_EQ(wide, L"log d\u00e4t\u00e4 \u00fc \u20ac");
  ScopedWideEnv env(L"TESSARUNE_TEST_VALUE", wide);
  EXPECT_EQ(os::environment_variable("TESSARUNE_TEST_VALUE"), awkward_name);
  EXPECT_EQ(os::environment_variable("TESSARUNE_TEST_UNSET_VALUE"), std::nullopt);
  EXPECT_EQ(os::path_from_utf8(awkward_name).native(), wide);
  EXPECT_EQ(os::path_to_utf8(fs::path(wide)), awkward_name);
  EXPECT_EQ(utf16::from_utf8("bad \xC3"), std::nullopt);
}

TEST(WindowsLog, DirectoryFromTheEnvironmentWithSpacesAndNonAsciiLetters) {
  testing::TempDir dir;
  const fs::path log_dir = dir.path() / os::path_from_utf8(awkward_name) / "nested";
  ScopedWideEnv env(L"TESSARUNE_LOG_LOCATION", log_dir.native());
  auto config = logger::build_log_config();
  ASSERT_TRUE(config) << config.error().text;
  config->rolling_file->log(record("hello"));
  const auto text = read_file(log_dir / "tessarune.log");
  EXPECT_TRUE(text.ends_with(" INFO t - hello\r\n")) << text;
}

// The roll renames the active file while an operator reads it and while the old archive is open
// too: Windows allows that only when every opener shares deletion.
TEST(WindowsLog, RollsWhileOperatorsHoldTheFilesOpen) {
  testing::TempDir dir;
  const auto active = dir.path() / "tessarune.log";
  const auto archive = dir.path() / "tessarune1.log.old";
  auto sink = logger::open_rolling_file(os::path_to_utf8(dir.path()));
  ASSERT_TRUE(sink) << sink.error().text;
  (*sink)->log(record("first"));

  Reader first_reader(active);
  ASSERT_TRUE(first_reader.ok()) << "the log cannot be opened while it is written";
  const std::string big(1'000'000, 'x');
  for (int i = 0; i < 11; ++i) (*sink)->log(record(big));  // past the trigger: one roll
  (*sink)->log(record("after first roll"));
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_NE(first_reader.read_all().find(" INFO t - first\r\n"), std::string::npos);

  Reader archive_reader(archive);
  Reader active_reader(active);
  ASSERT_TRUE(archive_reader.ok() && active_reader.ok());
  for (int i = 0; i < 11; ++i) (*sink)->log(record(big));  // the second roll replaces the archive
  (*sink)->log(record("after second roll"));

  const auto archived = read_file(archive);
  EXPECT_NE(archived.find("after first roll"), std::string::npos);
  EXPECT_EQ(archived.find(" INFO t - first\r\n"), std::string::npos);
  EXPECT_TRUE(read_file(active).ends_with(" INFO t - after second roll\r\n"));
}

TEST(WindowsLog, OffsetIsTheWindowsTimeZones) {
  const auto now = std::chrono::system_clock::now();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  TIME_ZONE_INFORMATION zone{};
  const DWORD kind = ::GetTimeZoneInformation(&zone);
  long bias = zone.Bias;
  if (kind == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  if (kind == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  EXPECT_EQ(os::local_time(seconds).utc_offset_seconds, -bias * 60);

  // The stamp's offset as the line shows it.
  auto formatter = logger::make_line_formatter();
  spdlog::memory_buf_t line;
  formatter->format(record("m"), line);
  const std::string text(line.data(), line.size());
  const long minutes = -bias;
  const auto magnitude = minutes < 0 ? -minutes : minutes;
  char offset[16];
  std::snprintf(offset, sizeof offset, "%c%02ld:%02ld ", minutes < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  EXPECT_NE(text.find(offset), std::string::npos) << text;
}

class Inbox {
 public:
  watcher::FileWatcher::Handler handler() {
    return [this](watcher::WatchResult result) {
      std::lock_guard lock(mutex_);
      if (result) paths_.insert(paths_.end(), result->paths.begin(), result->paths.end());
      changed_.notify_all();
    };
  }
  bool wait_for_any(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !paths_.empty(); });
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> paths_;
};

TEST(WindowsWatcher, NamesDifferingOnlyInCaseAreTheSameFile) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / os::path_from_utf8(awkward_name);
  fs::create_directories(folder);
  std::ofstream(folder / "ZefDef.xml") << "<r/>";
  Inbox inbox;
  auto watcher = watcher::FileWatcher::create(inbox.handler());
  ASSERT_TRUE(watcher) << watcher.error();
  ASSERT_TRUE((*watcher)->watch(os::path_to_utf8(folder / "zefdef.XML")));

  std::ofstream(folder / "other.xml") << "x";
  std::ofstream(folder / "ZEFDEF.xml", std::ios::trunc) << "<r></r>";
  ASSERT_TRUE(inbox.wait_for_any(5s));
  std::this_thread::sleep_for(200ms);  // the other file's notifications, had they passed
  for (const auto& path : inbox.paths()) {
    EXPECT_TRUE(path.ends_with("\\ZefDef.xml") || path.ends_with("\\ZEFDEF.xml") ||
                path.ends_with("\\zefdef.XML"))
        << path;
    EXPECT_EQ(path.find("other.xml"), std::string::npos);
  }
}

// A ZefVX gone without a word must be noticed on Windows too: keep-alive is on for the socket.
TEST(WindowsSockets, KeepAliveIsOnForAConnectedSocket) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(listener.local_endpoint());
  auto served = listener.accept();
  ASSERT_TRUE(os::enable_keep_alive(static_cast<std::intptr_t>(served.native_handle()),
                                    {.idle_seconds = 60, .interval_seconds = 10, .probes = 5}));
  BOOL on = FALSE;
  int length = sizeof on;
  ASSERT_EQ(::getsockopt(served.native_handle(), SOL_SOCKET, SO_KEEPALIVE,
                         reinterpret_cast<char*>(&on), &length),
            0);
  EXPECT_TRUE(on);
}

}  // namespace
}  // namespace tessarune
