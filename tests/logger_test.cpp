#include "logger.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/log_lines.hpp"
#include "support/platform.hpp"

namespace tessarune::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using testing::base_time;
using testing::format_line;
using testing::record_at;
using testing::ScopedEnv;
using testing::TempDir;

using testing::Failure;
using testing::failure_text;

// What follows the {d} stamp at the start of `line`, or a note saying the stamp is malformed.
std::string_view after_timestamp(std::string_view line) {
  const auto shape_matches = [&](std::string_view shape) {
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const bool ok = shape[i] == 'd'   ? line[i] >= '0' && line[i] <= '9'
                      : shape[i] == 's' ? line[i] == '+' || line[i] == '-'
                                        : line[i] == shape[i];
      if (!ok) return false;
    }
    line.remove_prefix(shape.size());
    return true;
  };
  if (!shape_matches("dddd-dd-ddTdd:dd:dd")) return "bad date and time";
  (void)(shape_matches(".ddddddddd") || shape_matches(".dddddd") || shape_matches(".ddd"));
  if (!shape_matches("sdd:dd")) return "bad fraction or offset";
  return line;
}

// Each CRLF-ended line of `text` without its stamp; a last line without its end is kept whole.
std::vector<std::string> lines_after_timestamps(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find("\r\n");
    if (end == std::string_view::npos) {
      lines.emplace_back(text);
      break;
    }
    lines.emplace_back(after_timestamp(text.substr(0, end)));
    text.remove_prefix(end + 2);
  }
  return lines;
}

// gtest reads a capture back in text mode, which on Windows makes each CRLF an LF again.
std::string captured(std::string text) {
  if (!testing::on_windows()) return text;
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  return crlf;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The length of the line `message` gives at base_time, so a file can be filled to an exact size.
std::size_t line_length(std::string_view message) {
  ScopedEnv tz("TZ", "UTC0");
  return format_line(*loggers::make_line_formatter(),
                     record_at(base_time, spdlog::level::info, "t", message))
      .size();
}

void prefill(const fs::path& file, std::size_t bytes) {
  { std::ofstream out(file, std::ios::binary); }
  fs::resize_file(file, bytes);
}

TEST(RollingFile, RollsOnlyAboveTheTrigger) {
  ScopedEnv tz("TZ", "UTC0");
  const auto line = line_length("boundary");
  struct Case {
    const char* name;
    std::size_t existing;
    bool rolls;
  } cases[] = {
      {"reaching exactly the trigger keeps the file", roll_trigger_bytes - line, false},
      {"one byte over rolls, counting what the file held before", roll_trigger_bytes - line + 1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto active = dir.path() / "tessarune.log";
    const auto archive = dir.path() / "tessarune1.log.old";
    prefill(active, c.existing);
    auto sink = open_rolling_file(dir.path().string());
    ASSERT_TRUE(sink) << sink.error().text;
    (*sink)->log(record_at(base_time, spdlog::level::info, "t", "boundary"));
    if (!c.rolls) {
      EXPECT_EQ(fs::file_size(active), roll_trigger_bytes);
      EXPECT_FALSE(fs::exists(archive));
      continue;
    }
    EXPECT_EQ(fs::file_size(archive), c.existing + line);
    EXPECT_FALSE(fs::exists(active)) << "the fresh file waits for the next record";
    (*sink)->log(record_at(base_time, spdlog::level::info, "t", "after"));
    EXPECT_EQ(read_file(active), "2023-11-14T22:13:20+00:00 INFO t - after\r\n");
    EXPECT_EQ(fs::file_size(archive), c.existing + line);
  }
}

TEST(RollingFile, SecondRollReplacesTheOnlyArchive) {
  ScopedEnv tz("TZ", "UTC0");
  TempDir dir;
  prefill(dir.path() / "tessarune.log", roll_trigger_bytes);
  auto sink = open_rolling_file(dir.path().string());
  ASSERT_TRUE(sink) << sink.error().text;
  (*sink)->log(record_at(base_time, spdlog::level::info, "t", "first roll"));

  // Fill the fresh file with real records until it rolls too.
  const std::string big(1'000'000, 's');
  for (int i = 0; i < 10; ++i) (*sink)->log(record_at(base_time, spdlog::level::info, "t", big));

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"tessarune1.log.old"});
  const auto archive = read_file(dir.path() / "tessarune1.log.old");
  EXPECT_EQ(archive.size(), 10 * line_length(big));
  EXPECT_TRUE(archive.starts_with("2023-11-14T22:13:20+00:00 INFO t - sss"));
  EXPECT_EQ(archive.find("first roll"), std::string::npos);
}

TEST(RollingFile, RestartAppendsToTheExistingFile) {
  ScopedEnv tz("TZ", "UTC0");
  TempDir dir;
  for (const char* message : {"before restart", "after restart"}) {
    auto sink = open_rolling_file(dir.path().string());
    ASSERT_TRUE(sink) << sink.error().text;
    (*sink)->log(record_at(base_time, spdlog::level::info, "t", message));
  }
  EXPECT_EQ(read_file(dir.path() / "tessarune.log"),
            "2023-11-14T22:13:20+00:00 INFO t - before restart\r\n"
            "2023-11-14T22:13:20+00:00 INFO t - after restart\r\n");
}

// A roll leaves the active name free until the next record opens a fresh file there: when it
// cannot, the records are lost and that is said once, and logging resumes once it can.
TEST(RollingFile, WriteFailureIsReportedAndLoggingResumes) {
  ScopedEnv tz("TZ", "UTC0");
  TempDir dir;
  const auto log_dir = dir.path() / "logs";
  fs::create_directories(log_dir);
  prefill(log_dir / "tessarune.log", roll_trigger_bytes);
  std::vector<std::string> reports;
  auto sink = open_rolling_file(log_dir.string(), {.report_failure = [&](std::string_view text) {
                                  reports.emplace_back(text);
                                }});
  ASSERT_TRUE(sink) << sink.error().text;
  (*sink)->log(record_at(base_time, spdlog::level::info, "t", "rolls"));
  fs::create_directory(log_dir / "tessarune.log");

  ::testing::internal::CaptureStderr();
  (*sink)->log(record_at(base_time, spdlog::level::info, "t", "lost"));
  (*sink)->log(record_at(base_time, spdlog::level::info, "t", "lost too"));
  const auto complaints = ::testing::internal::GetCapturedStderr();
  const std::string complaint = "Failed to open log file " + (log_dir / "tessarune.log").string() +
                                ": " + failure_text(Failure::NameIsAFolder);
  EXPECT_EQ(complaints, complaint + "\n");
  EXPECT_EQ(reports, std::vector<std::string>{complaint});

  fs::remove(log_dir / "tessarune.log");
  (*sink)->log(record_at(base_time, spdlog::level::info, "t", "back"));
  EXPECT_EQ(read_file(log_dir / "tessarune.log"), "2023-11-14T22:13:20+00:00 INFO t - back\r\n");
}

// Records written into a file whose name was removed vanish with it, without an error: the file
// follows its path, looked at once a second and after a failed roll, never per record.
TEST(RollingFile, FollowsItsPathWhenTheFileOrItsFolderIsRemoved) {
  if (testing::on_windows()) {
    GTEST_SKIP() << "Windows keeps an open file's name, and its folder, until the file is closed";
  }
  ScopedEnv tz("TZ", "UTC0");
  struct Case {
    const char* name;
    bool whole_folder;
    // Filled so that the record after the removal takes the file past the trigger: its roll
    // fails, and finds the file gone without waiting for the next look.
    bool roll_fails;
  };
  const Case cases[] = {
      {"the file removed", false, false},
      {"the folder removed", true, false},
      {"the folder removed, found by the failed roll", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto log_dir = dir.path() / "logs";
    const auto active = log_dir / "tessarune.log";
    fs::create_directories(log_dir);
    if (c.roll_fails) prefill(active, roll_trigger_bytes - line_length("first"));
    steady_clock::time_point now{};
    auto sink = open_rolling_file(log_dir.string(), {.now = [&] { return now; }});
    ASSERT_TRUE(sink) << sink.error().text;
    const auto log = [&](const char* message) {
      (*sink)->log(record_at(base_time, spdlog::level::info, "t", message));
    };
    const auto remove = [&] { c.whole_folder ? fs::remove_all(log_dir) : fs::remove(active); };

    ::testing::internal::CaptureStderr();
    log("first");
    remove();
    log("unseen before the next look");
    if (!c.roll_fails) now += 1s;
    log("after");
    const auto first_removal = read_file(active);
    // Said once a minute at most.
    remove();
    now += 1s;
    log("again");
    const auto complaints = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(first_removal, "2023-11-14T22:13:20+00:00 INFO t - after\r\n");
    EXPECT_EQ(read_file(active), "2023-11-14T22:13:20+00:00 INFO t - again\r\n");
    EXPECT_EQ(complaints, "Log file " + active.string() + " was gone: writing to a new one\n");
    EXPECT_FALSE(fs::exists(log_dir / "tessarune1.log.old"));
  }
}

// Regression: a roll closed the file before the next record opened the fresh one, so a process
// out of descriptors lost that descriptor to the next connection and every record after it.
TEST(RollingFile, RollWithoutAFreeDescriptorKeepsEveryRecordAndRollsOnceOneIsFree) {
  if (testing::on_windows()) {
    GTEST_SKIP() << "setrlimit and dup: Windows has no per-process limit of handles to reach";
  }
  ScopedEnv tz("TZ", "UTC0");
  TempDir dir;
  const auto active = dir.path() / "tessarune.log";
  const auto archive = dir.path() / "tessarune1.log.old";
  prefill(active, roll_trigger_bytes);
  auto sink = open_rolling_file(dir.path().string());
  ASSERT_TRUE(sink) << sink.error().text;
  (*sink)->log(record_at(base_time, spdlog::level::info, "t", "rolls"));
  ASSERT_TRUE(fs::exists(archive));

  ::testing::internal::CaptureStderr();
  {
    testing::DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.complete()) << "a descriptor was left";
    for (const char* message : {"kept", "kept too"}) {
      (*sink)->log(record_at(base_time, spdlog::level::info, "t", message));
    }
  }
  const auto complaints = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(complaints, "Failed to open log file " + active.string() + ": Too many open files\n");
  (*sink)->log(record_at(base_time, spdlog::level::info, "t", "fresh"));

  EXPECT_EQ(read_file(active), "2023-11-14T22:13:20+00:00 INFO t - fresh\r\n");
  const auto rolled = read_file(archive);
  EXPECT_EQ(rolled.size(), roll_trigger_bytes + line_length("rolls") + line_length("kept") +
                               line_length("kept too"));
  EXPECT_TRUE(
      rolled.ends_with("INFO t - rolls\r\n2023-11-14T22:13:20+00:00 INFO t - kept\r\n"
                       "2023-11-14T22:13:20+00:00 INFO t - kept too\r\n"));
}

// Regression: a roll that failed was tried again, and complained about, at every record.
TEST(RollingFile, FailedRollKeepsEveryRecordAndIsRetriedAfterAGrowingWait) {
  ScopedEnv tz("TZ", "UTC0");
  TempDir dir;
  const auto active = dir.path() / "tessarune.log";
  const auto archive = dir.path() / "tessarune1.log.old";
  // A folder with something in it at the archive's name: no rename can replace it, as no roll
  // can move a file that a Windows reader holds without sharing deletion.
  const auto block_roll = [&] { fs::create_directories(archive / "in the way"); };
  const auto unblock_roll = [&] { fs::remove_all(archive); };
  prefill(active, roll_trigger_bytes);
  steady_clock::time_point now{};
  std::vector<std::string> reports;
  auto sink = open_rolling_file(
      dir.path().string(),
      {.now = [&] { return now; },
       .report_failure = [&](std::string_view text) { reports.emplace_back(text); }});
  ASSERT_TRUE(sink) << sink.error().text;
  const auto log = [&](const char* message) {
    (*sink)->log(record_at(base_time, spdlog::level::info, "t", message));
  };

  ::testing::internal::CaptureStdout();
  block_roll();
  log("fails to roll");
  unblock_roll();
  log("too soon");
  const bool rolled_in_first_wait = fs::exists(archive);
  now += 1s;
  block_roll();
  log("fails again");
  unblock_roll();
  now += 1s;
  log("still too soon");
  const bool rolled_in_second_wait = fs::exists(archive);
  now += 1s;
  log("rolls");
  log("fresh");
  const auto complaints = captured(::testing::internal::GetCapturedStdout());

  EXPECT_FALSE(rolled_in_first_wait);
  EXPECT_FALSE(rolled_in_second_wait) << "the second wait was not longer than the first";

  // The folder as given and the file's name, joined with the system's separator.
  const std::string complaint = "Failed to roll log file " +
                                (dir.path() / "tessarune.log").string() +
                                ", writing on to it: " + failure_text(Failure::NameIsAFolder);
  EXPECT_EQ(lines_after_timestamps(complaints),
            std::vector<std::string>{" WARN tessarune - " + complaint});
  EXPECT_EQ(reports, std::vector<std::string>{complaint});
  const auto rolled = read_file(archive);
  ASSERT_GT(rolled.size(), roll_trigger_bytes);
  EXPECT_EQ(lines_after_timestamps(std::string_view(rolled).substr(roll_trigger_bytes)),
            (std::vector<std::string>{" INFO t - fails to roll", " WARN tessarune - " + complaint,
                                      " INFO t - too soon", " INFO t - fails again",
                                      " INFO t - still too soon", " INFO t - rolls"}));
  EXPECT_EQ(read_file(active), "2023-11-14T22:13:20+00:00 INFO t - fresh\r\n");
}

TEST(BuildLogConfig, CreatesTheDirectoryWithItsParents) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string location;
  } cases[] = {
      {"nested missing directories", (dir.path() / "a" / "b" / "c").string()},
      {"trailing separator", (dir.path() / "d").string() + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv location("TESSARUNE_LOG_LOCATION", c.location);
    auto config = build_log_config();
    ASSERT_TRUE(config) << config.error().text;
    EXPECT_EQ(config->directory, c.location);
    EXPECT_TRUE(config->stdout_sink);
    EXPECT_TRUE(fs::is_regular_file(fs::path(c.location) / "tessarune.log"));
  }
}

TEST(BuildLogConfig, Failures) {
  TempDir dir;
  prefill(dir.path() / "plain", 1);
  struct Case {
    const char* name;
    std::optional<std::string> location;
    std::string error_start;
  } cases[] = {
      {"unset", std::nullopt, "environment variable TESSARUNE_LOG_LOCATION is not set"},
      {"empty", "", "environment variable TESSARUNE_LOG_LOCATION is empty"},
      {"a file in the way", (dir.path() / "plain" / "logs").string(),
       "Failed to create log directory " + (dir.path() / "plain" / "logs").string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv location("TESSARUNE_LOG_LOCATION", c.location);
    auto config = build_log_config();
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().text.starts_with(c.error_start)) << config.error().text;
  }
}

TEST(BuildLogConfig, ActiveFileThatCannotBeOpenedFails) {
  TempDir dir;
  fs::create_directories(dir.path() / "tessarune.log");
  ScopedEnv location("TESSARUNE_LOG_LOCATION", dir.path().string());
  auto config = build_log_config();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text, "Failed to open log file " +
                                     (dir.path() / "tessarune.log").string() + ": " +
                                     failure_text(Failure::NameIsAFolder));
}

// What the pipe gave while the sink wrote all it held into it (bounded).
std::string read_while_writing(testing::Pipe& pipe, StandardOutputSink& sink) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text += pipe.read_available();
    if (sink.drain(10ms)) break;
  }
  return text + pipe.read_available();
}

// A reader that stops reading (a hung journal, a console held by a selection) must not hold the
// thread that logs: what does not fit is dropped from standard output only, counted, and said
// once the reader reads again.
TEST(StandardOutput, AReaderThatStopsReadingHoldsNobodyAndHearsWhatItMissed) {
  ScopedEnv tz("TZ", "UTC0");
  testing::Pipe pipe;
  metrics::Counter dropped;
  StandardOutputSink sink(
      {.write = [&](const char* data, std::size_t size) { return pipe.write(data, size); },
       .dropped = &dropped,
       .queue_bytes = 4096});
  const auto line = [](int i) { return fmt::format("line {:06}", i); };
  // Far more than the pipe and the queue hold: every call returns all the same.
  constexpr int logged = 20'000;
  for (int i = 0; i < logged; ++i)
    sink.log(record_at(base_time, spdlog::level::info, "t", line(i)));
  ASSERT_GT(dropped.value(), 0u) << "nothing was dropped";

  const auto text = read_while_writing(pipe, sink);
  sink.log(record_at(base_time, spdlog::level::info, "t", "after"));
  const auto lines = lines_after_timestamps(text + read_while_writing(pipe, sink));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), " INFO t - after");
  // The lines it took, in order, each gap announced by a note that counts it.
  const std::string_view note_start = " WARN tessarune - Standard output did not take ";
  std::uint64_t next = 0;
  std::uint64_t noted = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::string_view seen = lines[i];
    if (seen.starts_with(note_start)) {
      const auto count = std::stoull(std::string(seen.substr(note_start.size())));
      EXPECT_EQ(seen, fmt::format("{}{} log line{}; the log file has {}", note_start, count,
                                  count == 1 ? "" : "s", count == 1 ? "it" : "them"));
      next += count;
      noted += count;
      continue;
    }
    ASSERT_EQ(seen, " INFO t - " + line(static_cast<int>(next))) << "line " << i;
    ++next;
  }
  EXPECT_EQ(next, static_cast<std::uint64_t>(logged));
  EXPECT_EQ(noted, dropped.value());
}

TEST(StandardOutput, AReaderGoneCostsOnlyItsLines) {
  testing::Pipe pipe;
  metrics::Counter dropped;
  StandardOutputSink sink(
      {.write = [&](const char* data, std::size_t size) { return pipe.write(data, size); },
       .dropped = &dropped});
  pipe.close_reader();
  for (const char* message : {"one", "two"}) {
    sink.log(record_at(base_time, spdlog::level::info, "t", message));
  }
  ASSERT_TRUE(sink.drain(10s));
  EXPECT_EQ(dropped.value(), 2u);
}

// Counts how often it is formatted, to show that a discarded record never is.
struct FormatCounter {
  int* count;
};

}  // namespace
}  // namespace tessarune::logger

template <>
struct fmt::formatter<tessarune::logger::FormatCounter> : fmt::formatter<int> {
  auto format(const tessarune::logger::FormatCounter& c, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(++*c.count, ctx);
  }
};

namespace tessarune::logger {
namespace {

TEST(Logger, DebugAndTraceAreDiscardedBeforeFormatting) {
  TempDir dir;
  auto sink = open_rolling_file(dir.path().string());
  ASSERT_TRUE(sink) << sink.error().text;
  loggers::set_sinks({*sink});
  int formatted = 0;
  for (const char* target : {"tessarune::app", "httplib"}) {
    auto log = loggers::get(target);
    log->trace("trace {}", FormatCounter{&formatted});
    log->debug("debug {}", FormatCounter{&formatted});
    log->info("info {}", FormatCounter{&formatted});
  }
  loggers::set_sinks({});
  EXPECT_EQ(formatted, 2);
  const auto text = read_file(dir.path() / "tessarune.log");
  EXPECT_EQ(text.find("DEBUG"), std::string::npos);
  EXPECT_EQ(text.find("TRACE"), std::string::npos);
  EXPECT_EQ(lines_after_timestamps(text),
            (std::vector<std::string>{" INFO tessarune::app - info 1", " INFO httplib - info 2"}));
}

// Installation is once per process, so it runs in a child process of its own, which checks the
// file itself: in the Windows program the child runs the test anew, with a folder of its own.
// Its exit status names the step that failed.
TEST(Logger, InstallsOnceBehindEveryTarget) {
  TempDir dir;
  ScopedEnv location("TESSARUNE_LOG_LOCATION", dir.path().string());
  EXPECT_EXIT(
      {
        auto early = loggers::get("tessarune::early");
        auto config = build_log_config();
        if (!config || !install_logger(*config)) std::_Exit(2);
        if (install_logger(*config)) std::_Exit(3);
        early->info("cached before install");
        loggers::get("tessarune")->info("after install");
        const auto text = read_file(fs::path(config->directory) / "tessarune.log");
        if (text.find(" INFO tessarune::early - cached before install\r\n") == std::string::npos) {
          std::_Exit(4);
        }
        if (text.find(" INFO tessarune - after install\r\n") == std::string::npos) std::_Exit(5);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessarune::logger
