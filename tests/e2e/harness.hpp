// harness: what the end-to-end tests need to run the built programs as processes and talk to them:
// temporary directories, child processes stopped by their own pid, a raw ZefVX-side socket, and
// bounded waits.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.hpp"

namespace tessarune::e2e {

using namespace std::chrono_literals;

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);  // "" when it cannot be read
void write_file(const std::filesystem::path& path, const std::string& content);

// A file of examples/, as the package ships it.
std::string example(const char* name);

// The program under test: the Linux build's tessarune, or, in the Windows phase (with
// TESSARUNE_E2E_WINDOWS_EXE naming tessarune.exe), that program run by Wine with `--console`. The
// tests speak to either as ZefVX, the back end and an operator would; what only one platform has
// is skipped on the other with LINUX_INTERFACE.
bool windows_program();
// The command line that runs the program with `args`: a command such as --check-config.
std::vector<std::string> program_command(std::vector<std::string> args);
// The command line that runs the service itself, in the foreground.
std::vector<std::string> service_command();
// `path` as the program under test spells it: Wine shows the Linux root as drive Z:.
std::string native_path(const std::filesystem::path& path);

// Skips a test that drives an interface only Linux has (systemd's notify socket, signals beyond
// the stop, /proc, POSIX file modes), when the Windows program is under test.
#define LINUX_INTERFACE(what)                                                        \
  do {                                                                               \
    if (::tessarune::e2e::windows_program()) GTEST_SKIP() << "drives Linux's " what; \
  } while (false)

// Generous: the sanitizer build starts slowly, and the machine is shared.
constexpr auto start_limit = 30s;
constexpr auto reply_limit = 10s;

// How a process ended, as a text that reads well in a failed expectation: "exit 0", "signal 6".
struct Ended {
  int wait_status;
  std::string text() const;
};

// What a child gets other than the usual: its standard output on a descriptor of the test's (a
// pipe's end), descriptors left closed, a file-size limit.
struct Launch {
  int out_fd = -1;
  std::vector<int> closed;
  std::optional<std::uint64_t> file_size_limit;  // bytes, as `prlimit --fsize` sets it
};

// A child process. Its environment is this process's minus every TESSARUNE_ variable, plus
// `env`; stdin is /dev/null, stdout and stderr go to files. It dies with the test process, and a
// process still running when the object goes is killed by its pid and reaped.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::filesystem::path& out, const std::filesystem::path& err,
          const Launch& launch = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int number);
  // Asks the program to stop as its platform's operator would: SIGTERM on Linux, the console's
  // Ctrl+C for the Windows program (Wine turns SIGINT into CTRL_C_EVENT).
  void stop();
  // Waits at most `limit` for the end; nullopt when it still runs.
  std::optional<Ended> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<Ended> ended_;
};

// Waits for a condition, bounded in time (support/eventually.hpp).
using testing::eventually;

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

// A socket listening on a free port of 127.0.0.1 for as long as it lives, keeping the port busy.
class BusyPort {
 public:
  BusyPort();
  ~BusyPort();
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// The ZefVX side of one connection to the service, with blocking reads bounded in time.
class PeerSocket {
 public:
  explicit PeerSocket(int port);  // connects at once; connected() tells whether it worked
  ~PeerSocket();
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Exactly `count` bytes, or what came before `limit` or the end of the stream.
  std::string read(std::size_t count, std::chrono::milliseconds limit);
  // Whatever arrives within `limit` (for checking that nothing does).
  std::string read_any(std::chrono::milliseconds limit);
  // True when the service closed the connection (end of stream or reset) within `limit`.
  bool closed_by_peer(std::chrono::milliseconds limit);

 private:
  struct Drained {
    std::string bytes;
    bool closed = false;  // end of stream or reset
  };
  // Reads until the stream ends or `limit` has passed.
  Drained drain(std::chrono::milliseconds limit);

  int fd_ = -1;
};

// systemd's side of the notification protocol: a datagram socket at `path` (handed to the service
// as NOTIFY_SOCKET) that keeps every message it gets, in order.
class NotifySocket {
 public:
  explicit NotifySocket(std::filesystem::path path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  std::string env() const { return "NOTIFY_SOCKET=" + path_.string(); }
  // Every message received so far, the new ones read without waiting.
  const std::vector<std::string>& messages();
  // True once some message holds the line `line` ("READY=1"), within `limit`.
  bool wait_for_line(const std::string& line, std::chrono::milliseconds limit);
  bool has_line(const std::string& line);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<std::string> messages_;
};

// The log file cut into records: a record ends with CR LF, and a message may hold bare LFs.
// Anything after the last CR LF is returned as a last, unterminated record.
std::vector<std::string> log_records(const std::string& text);

}  // namespace tessarune::e2e
