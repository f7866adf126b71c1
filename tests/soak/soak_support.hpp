// soak_support: what the fault and soak tests share: the size of the loads, the built service as a
// process configured for one test, the back-end stand-in as a process, and many ZefVX-side
// connections driven at once.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.hpp"

namespace tessarune::soak {

using namespace std::chrono_literals;
using e2e::Ended;
using e2e::Process;
using e2e::TempDir;

// Generous: the sanitizer build starts slowly, and the machine is shared.
constexpr auto start_limit = 30s;
// Longer than the service's 5-second limit on a back-end call, with room for a loaded machine.
constexpr auto reply_limit = 20s;

// The share of each full load a run makes: 1 in the normal build, a half in either sanitizer's
// build, which runs several times slower. TESSARUNE_SOAK_SCALE (a positive number) overrides it.
double load_scale();
// `full` scaled by load_scale(), never below 1.
std::size_t scaled(std::size_t full);

// The built tessarune, with a settings file of its own in `dir` and its log in `dir`/log.
class Service {
 public:
  Service(std::filesystem::path dir, std::string api_url, std::filesystem::path zef_file);

  // Starts it and waits until it accepts connections.
  ::testing::AssertionResult start();
  // SIGTERM, then a bounded wait for the end.
  std::optional<Ended> stop();

  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  bool running() { return process_ && process_->running(); }

  // The log, its archive included.
  std::string log_text() const;
  // The log's records without their time stamps: "INFO tessarune::app - starting accept loop".
  std::vector<std::string> records() const;
  std::size_t count_records(std::string_view prefix) const;
  // The descriptors the process holds open now; 0 when it cannot be told.
  std::size_t open_descriptors() const;

 private:
  std::filesystem::path dir_;
  std::string api_url_;
  std::filesystem::path zef_file_;
  int port_;
  std::optional<Process> process_;
};

// tessarune-backend as a process, listening on 127.0.0.1.
class BackendProcess {
 public:
  static constexpr const char* token = "soak-token-3f7e21";

  explicit BackendProcess(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // Port 0 lets it pick a free one.
  ::testing::AssertionResult start(int port = 0);

  int port() const { return port_; }
  std::string api_url() const;
  // GET /state; an empty object when it cannot be had.
  nlohmann::json state() const;
  // Its locations and categories, as /state lists them.
  nlohmann::json mirror() const;

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  std::optional<Process> process_;
};

// What one ZefVX-side connection sends. A unit is sent whole, in pieces of random size, and
// `replies` is how many replies it must draw (0 for segments that do not decode).
struct Unit {
  std::string bytes;
  std::size_t replies = 0;
};

struct ClientPlan {
  std::vector<Unit> units;
  // Send a unit only once every earlier unit has been answered, as ZefVX itself does; otherwise
  // everything goes out as fast as the socket takes it.
  bool lockstep = false;
};

struct ClientOutcome {
  bool connected = false;
  bool ended = false;  // the service closed the connection in order (end of stream)
  bool reset = false;  // the connection was reset instead
  std::string received;
};

// Connects every plan's client to 127.0.0.1:`port` at once, sends all units, half-closes each
// connection after its last unit and reads until the service closes it or `limit` has passed.
// A client whose connection ends early stops sending.
std::vector<ClientOutcome> drive_clients(int port, const std::vector<ClientPlan>& plans,
                                         std::chrono::milliseconds limit, unsigned seed);

}  // namespace tessarune::soak
