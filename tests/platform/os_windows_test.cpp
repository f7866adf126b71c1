// What Windows does differently: UTF-16 paths and environment, files that an operator holds open
// while the log writes and rolls, the local time's offset, and names that differ only in case.
#include <gmock/gmock.h>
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
#include <thread>
#include <vector>

#include "logger.hpp"
#include "platform/os.hpp"
#include "platform/utf16.hpp"
#include "platform/watcher.hpp"
#include "support/fixtures.hpp"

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

// A holder as a scanner or a plain viewer opens the file: it lets others read and write it but
// not rename or delete it, which Windows refuses while it is open.
class Holder {
 public:
  explicit Holder(const fs::path& path)
      : handle_(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Holder() { release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  void release() {
    if (ok()) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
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

// Regression: with a reader holding the file without sharing deletion, the roll was tried again
// at every record.
TEST(WindowsLog, RollHeldOffByAReaderWaitsAndLosesNoRecord) {
  testing::TempDir dir;
  const auto active = dir.path() / "tessarune.log";
  const auto archive = dir.path() / "tessarune1.log.old";
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> reports;
  auto sink = logger::open_rolling_file(
      os::path_to_utf8(dir.path()),
      {.now = [&] { return now; },
       .report_failure = [&](std::string_view text) { reports.emplace_back(text); }});
  ASSERT_TRUE(sink) << sink.error().text;
  (*sink)->log(record("first"));

  Holder holder(active);
  ASSERT_TRUE(holder.ok());
  const std::string big(1'000'000, 'x');
  for (int i = 0; i < 11; ++i) (*sink)->log(record(big));  // past the trigger
  ASSERT_FALSE(fs::exists(archive)) << "Wine let a file held without sharing deletion move";
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("Failed to roll log file ")) << reports[0];
  holder.release();
  (*sink)->log(record("held off"));
  EXPECT_FALSE(fs::exists(archive)) << "rolled before the wait was over";

  now += std::chrono::seconds(1);
  (*sink)->log(record("rolls"));
  (*sink)->log(record("fresh"));
  const auto rolled = read_file(archive);
  EXPECT_NE(rolled.find(" INFO t - first\r\n"), std::string::npos);
  EXPECT_NE(rolled.find(" WARN tessarune - Failed to roll log file "), std::string::npos);
  EXPECT_NE(rolled.find(" INFO t - held off\r\n"), std::string::npos);
  EXPECT_TRUE(rolled.ends_with(" INFO t - rolls\r\n"));
  EXPECT_GT(rolled.size(), 11'000'000u);
  EXPECT_TRUE(read_file(active).ends_with(" INFO t - fresh\r\n"));
  EXPECT_EQ(reports.size(), 1u);
}

TEST(WindowsFiles, ReplaceWaitsBrieflyForAHolderAndNeverLosesTheOldFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "state.json";
  const auto text = os::path_to_utf8(path);
  ASSERT_TRUE(os::write_file_atomically(text, "old"));

  {
    SCOPED_TRACE("held for a moment, as a scanner does");
    Holder holder(path);
    ASSERT_TRUE(holder.ok());
    std::thread letting_go([&] {
      std::this_thread::sleep_for(300ms);
      holder.release();
    });
    const auto written = os::write_file_atomically(text, "new");
    letting_go.join();
    ASSERT_TRUE(written) << os::error_text(written.error());
    EXPECT_EQ(read_file(path), "new");
  }
  {
    SCOPED_TRACE("held all along, as an open viewer does");
    Holder holder(path);
    ASSERT_TRUE(holder.ok());
    const auto written = os::write_file_atomically(text, "lost");
    ASSERT_FALSE(written) << "Wine let a file held without sharing deletion be replaced";
    EXPECT_TRUE(written.error() == ERROR_ACCESS_DENIED ||
                written.error() == ERROR_SHARING_VIOLATION)
        << written.error();
    holder.release();
    EXPECT_EQ(read_file(path), "new");
    EXPECT_FALSE(fs::exists(dir.path() / "state.json.tmp"));
  }
  {
    SCOPED_TRACE("read by a viewer that shares deletion");
    Reader reader(path);
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(os::write_file_atomically(text, "newer"));
    EXPECT_EQ(read_file(path), "newer");
    EXPECT_EQ(reader.read_all(), "new");
  }
}

// The texts stay the US English ones the log has always shown; a code the system has no text for
// is named by its number.
TEST(WindowsText, ErrorTexts) {
  // Wine has texts of its own.
  EXPECT_THAT(os::error_text(ERROR_FILE_NOT_FOUND),
              ::testing::AnyOf("The system cannot find the file specified", "File not found"));
  EXPECT_THAT(os::error_text(ERROR_SHARING_VIOLATION),
              ::testing::AnyOf(
                  "The process cannot access the file because it is being used by another process",
                  "Sharing violation"));
  EXPECT_EQ(os::error_text(0x2000'1234), "unknown error 536875572");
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
  auto formatter = loggers::make_line_formatter();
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

// A ZefFile written by its 8.3 short name (as an old tool or an installer may write a path) is
// still the file whose changes the system reports under its long name.
TEST(WindowsWatcher, AFileNamedByItsShortNameIsMatchedByItsLongName) {
  testing::TempDir dir;
  const fs::path long_path = dir.path() / "zefdefinitions-site.xml";
  std::ofstream(long_path) << "<r/>";
  std::wstring short_path(MAX_PATH, L'\0');
  const DWORD length = ::GetShortPathNameW(long_path.c_str(), short_path.data(), MAX_PATH);
  ASSERT_GT(length, 0u);
  short_path.resize(length);
  if (fs::path(short_path).filename() == long_path.filename()) {
    GTEST_SKIP() << "this volume makes no short names";
  }
  Inbox inbox;
  auto watcher = watcher::FileWatcher::create(inbox.handler());
  ASSERT_TRUE(watcher) << watcher.error();
  ASSERT_TRUE((*watcher)->watch(os::path_to_utf8(fs::path(short_path))));

  std::ofstream(long_path, std::ios::trunc) << "<r></r>";
  EXPECT_TRUE(inbox.wait_for_any(5s)) << "a change under the long name was missed";
}

// A loopback connection, with the service's end as accepted (the client connects first: the
// members are made in this order).
struct AcceptedConnection {
  asio::io_context io;
  asio::ip::tcp::acceptor listener{io, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::tcp::socket client = connected_client();
  asio::ip::tcp::socket served = listener.accept();

  asio::ip::tcp::socket connected_client() {
    asio::ip::tcp::socket socket(io);
    socket.connect(listener.local_endpoint());
    return socket;
  }
};

// A ZefVX gone without a word must be noticed on Windows too: keep-alive is on for the socket.
TEST(WindowsSockets, KeepAliveIsOnForAConnectedSocket) {
  AcceptedConnection connection;
  auto& served = connection.served;
  ASSERT_TRUE(os::enable_keep_alive(static_cast<std::intptr_t>(served.native_handle()),
                                    {.idle_seconds = 60, .interval_seconds = 10, .probes = 5}));
  BOOL on = FALSE;
  int length = sizeof on;
  ASSERT_EQ(::getsockopt(served.native_handle(), SOL_SOCKET, SO_KEEPALIVE,
                         reinterpret_cast<char*>(&on), &length),
            0);
  EXPECT_TRUE(on);
}

// What a stop sets on each open connection: its close becomes a reset, which leaves no
// TIME_WAIT to hold the port against the next start's exclusive bind.
TEST(WindowsSockets, AConnectionClosedAtAStopLingersNot) {
  AcceptedConnection connection;
  const auto served = connection.served.native_handle();
  os::skip_time_wait_at_close(static_cast<std::intptr_t>(served));
  ::linger set{};
  int length = sizeof set;
  ASSERT_EQ(::getsockopt(served, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&set), &length), 0);
  EXPECT_EQ(set.l_onoff, 1);
  EXPECT_EQ(set.l_linger, 0);
}

}  // namespace
}  // namespace tessarune
