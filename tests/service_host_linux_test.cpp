// The service host as the platform's manager sees it, through the Linux dispatcher: every status
// report in order, the signals that stop it, the program's exit status. Linux only: a Windows
// process that is not a service cannot reach the manager's dispatcher at all.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.hpp"
#include "platform/host_status.hpp"
#include "service_main.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/recording_server.hpp"
#include "support/tinyproxy.hpp"

namespace tessarune::host {
namespace {

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// What the manager was told, each report with whether the service's port took a connection at
// that very moment.
struct Report {
  ServiceStatus status;
  bool port_open;
};

// The real service main and the real dispatcher, on a thread of their own that takes SIGTERM as
// the process would, with a log that needs no environment.
class HostRun {
 public:
  HostRun(const std::string& settings_path, int port, LogSetUp log_set_up) {
    ::setenv("TESSARUNE_CONFIG_FILE", settings_path.c_str(), 1);
    observe_status_reports([this, port](const ServiceStatus& status) {
      std::lock_guard lock(mutex_);
      reports_.push_back({status, accepts_connections(port)});
    });
    service_main_ = log_set_up;
    thread_ = std::thread([this] {
      prepare_process();
      exit_status_ = dispatch([](std::uint32_t, char**) { run_service(service_main_); });
      finished_ = true;
    });
  }
  ~HostRun() {
    if (thread_.joinable()) {
      stop();
      thread_.join();
    }
    observe_status_reports({});
    ::unsetenv("TESSARUNE_CONFIG_FILE");
  }

  void stop() { ::pthread_kill(thread_.native_handle(), SIGTERM); }
  // The dispatcher's exit status, once it returned within `limit`.
  std::optional<int> wait(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!finished_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!finished_) return std::nullopt;
    thread_.join();
    return exit_status_.load();
  }
  std::vector<Report> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  bool reported(std::uint32_t state, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& report : reports()) {
        if (report.status.current_state == state) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  // The service main must be a plain function: it finds the log set-up here.
  static inline LogSetUp service_main_ = nullptr;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  std::atomic<int> exit_status_{-1};
  std::mutex mutex_;
  std::vector<Report> reports_;
};

tl::expected<void, std::string> log_in_memory() { return {}; }
tl::expected<void, std::string> log_that_fails() {
  return tl::make_unexpected(std::string("environment variable TESSARUNE_LOG_LOCATION is not set"));
}

std::string settings_xml(int port, const std::string& url, const std::string& zef_file) {
  return "<Settings><ServerAddress>127.0.0.1:" + std::to_string(port) +
         "</ServerAddress><RestApiUrl>" + url +
         "</RestApiUrl><BearerToken>secret</BearerToken><ZefFile>" + zef_file +
         "</ZefFile></Settings>";
}

// Every report from the first up to (not including) the one at `end`, checked to be `state` with
// checkpoints counting up from 1 and a wait hint.
void expect_pending(const std::vector<Report>& reports, std::size_t begin, std::size_t end,
                    std::uint32_t state) {
  for (std::size_t i = begin; i < end; ++i) {
    SCOPED_TRACE("report " + std::to_string(i));
    EXPECT_EQ(reports[i].status.current_state, state);
    EXPECT_EQ(reports[i].status.check_point, i - begin + 1);
    EXPECT_GT(reports[i].status.wait_hint, 0u);
    // A start can be called off; a stop cannot.
    EXPECT_EQ(reports[i].status.controls_accepted,
              state == service_start_pending ? service_accept_stop : 0u);
  }
}

// The whole life through the real host: START_PENDING, RUNNING only with the port bound, then a
// stop while a mirror's request is held by a slow back end: STOP_PENDING at once and ticking
// while the runtime thread is held, the mirror cut short between two requests, and STOPPED last,
// with the port already closed.
TEST(ServiceHost, ReportsEachStateAndStopsBetweenTwoMirrorRequests) {
  testing::TempDir dir;
  testing::RecordingServer back_end;
  back_end.answer_locations(R"({"locations":[]})");
  back_end.answer_categories(R"({"categories":[]})");
  testing::Reply held;
  held.status = 201;
  held.delay = std::chrono::seconds(3);
  back_end.set_reply("POST", "/Locations", held);
  auto zef = dir.write("zefdef.xml",
                       "<ZefDefs><Location Code='1' Name='A'/><Location Code='2' Name='B'/>"
                       "<Location Code='3' Name='C'/></ZefDefs>");
  const int port = testing::free_loopback_port();
  testing::LogCapture log;
  HostRun run(dir.write("settings.xml", settings_xml(port, back_end.url(), zef)), port,
              log_in_memory);

  // The first location's creation is held: the runtime thread waits for it.
  ASSERT_TRUE(back_end.wait_for_requests(3, std::chrono::seconds(20)));
  ASSERT_TRUE(run.reported(service_running, std::chrono::seconds(1)));
  run.stop();
  auto exit_status = run.wait(std::chrono::seconds(20));
  ASSERT_TRUE(exit_status) << "the service did not stop";
  EXPECT_EQ(*exit_status, 0);

  const auto reports = run.reports();
  std::size_t running = 0;
  while (running < reports.size() && reports[running].status.current_state != service_running) {
    ++running;
  }
  ASSERT_LT(running, reports.size());
  ASSERT_GE(running, 1u);
  expect_pending(reports, 0, running, service_start_pending);
  EXPECT_TRUE(reports[running].port_open) << "RUNNING before the listener was bound";
  EXPECT_EQ(reports[running].status.controls_accepted,
            service_accept_stop | service_accept_shutdown);

  const auto stopping = running + 1;
  const auto last = reports.size() - 1;
  // Held about 3 s by the back end with a tick a second: more than the first report.
  ASSERT_GE(last, stopping + 2) << "no checkpoints while the runtime thread was held";
  expect_pending(reports, stopping, last, service_stop_pending);
  EXPECT_EQ(reports[last].status,
            (ServiceStatus{service_win32_own_process, service_stopped, 0, no_error, 0, 0, 0}));
  EXPECT_FALSE(reports[last].port_open) << "STOPPED before the listener was closed";

  EXPECT_EQ(back_end.requests().size(), 3u) << "the mirror went on after the stop";
  const auto cut_short = log.starting_with("Updating zefdefs cut short by the stop: 1 of ");
  EXPECT_EQ(cut_short.size(), 1u) << ::testing::PrintToString(log.messages());
  EXPECT_TRUE(log.starting_with("Updating zefdefs error").empty());
  EXPECT_EQ(log.messages("tessarune").back(), "Server shutting down");
}

TEST(ServiceHost, FailedStartsEndStoppedWithTheirCodeAndWereNeverRunning) {
  struct Case {
    const char* name;
    std::string settings;
    LogSetUp log_set_up;
    std::uint32_t code;  // the service-specific code, and the exit status
    bool start_pending;  // the manager was told the service was starting
  };
  testing::TempDir dir;
  const int port = testing::free_loopback_port();
  const Case cases[] = {
      {"settings without a ServerAddress", dir.write("bad.xml", "<Settings/>"), log_in_memory, 2,
       true},
      {"definitions file missing",
       dir.write("nozef.xml", settings_xml(port, "http://127.0.0.1:9/api", dir.file("gone.xml"))),
       log_in_memory, 2, true},
      {"log that cannot be set up", dir.write("good.xml", "<Settings/>"), log_that_fails, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    HostRun run(c.settings, port, c.log_set_up);
    auto exit_status = run.wait(std::chrono::seconds(20));
    ASSERT_TRUE(exit_status) << "still running";
    EXPECT_EQ(*exit_status, static_cast<int>(c.code));
    const auto reports = run.reports();
    ASSERT_FALSE(reports.empty());
    for (const auto& report : reports) EXPECT_NE(report.status.current_state, service_running);
    EXPECT_EQ(reports.front().status.current_state,
              c.start_pending ? service_start_pending : service_stopped);
    EXPECT_EQ(reports.back().status, (ServiceStatus{service_win32_own_process, service_stopped, 0,
                                                    error_service_specific_error, c.code, 0, 0}));
  }
}

// A stop that comes while the service still starts is a stop, and a late start-up does not
// report RUNNING over it; nothing whatever is reported after STOPPED.
TEST(StatusReporter, NothingUndoesAStopAndNothingFollowsStopped) {
  auto handle = register_service_ctrl_handler_ex(service_name, control_handler, nullptr);
  ASSERT_NE(handle, 0u);
  std::mutex mutex;
  std::vector<ServiceStatus> seen;
  observe_status_reports([&](const ServiceStatus& status) {
    std::lock_guard lock(mutex);
    seen.push_back(status);
  });
  const auto states = [&] {
    std::lock_guard lock(mutex);
    std::vector<std::uint32_t> out;
    for (const auto& status : seen) out.push_back(status.current_state);
    return out;
  };
  {
    StatusReporter reporter(handle, {.tick = std::chrono::milliseconds(10),
                                     .pending_wait_hint_ms = 100,
                                     .pending_limit = std::chrono::seconds(10)});
    // A stop before the first report (a signal while the log is set up) leaves the start to
    // report as usual; the run then takes the stop up.
    reporter.stopping();
    EXPECT_EQ(reporter.state(), 0u);
    ASSERT_TRUE(reporter.starting());
    reporter.stopping();
    EXPECT_FALSE(reporter.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(reporter.stopped(0));
    reporter.stopping();
    EXPECT_FALSE(reporter.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  observe_status_reports({});
  auto got = states();
  ASSERT_GE(got.size(), 4u) << "the stop did not tick";
  EXPECT_EQ(got.front(), service_start_pending);
  EXPECT_EQ(got.back(), service_stopped);
  EXPECT_EQ(std::count(got.begin(), got.end(), service_stopped), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), service_running), 0);
}

}  // namespace
}  // namespace tessarune::host
