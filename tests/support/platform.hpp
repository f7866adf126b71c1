// platform: what a test needs to know of the system it runs on, and the process's environment
// as the program reads it; one source per platform (platform_linux.cpp, platform_windows.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessarune::testing {

// True in the Windows program. A case that drives an interface only Linux has (FIFOs, file
// modes, setrlimit, /proc, TZ rules) skips there with GTEST_SKIP and names that interface.
bool on_windows();

// True in the Windows program when it runs under Wine, which lacks some of Windows's ways.
bool under_wine();

// The failures tests cause on purpose, whose codes and words (os::error_text) differ between
// the systems, and between Windows and Wine.
enum class Failure {
  FileMissing,    // the file is not there, its folder is
  FolderMissing,  // a folder of the path is not there
  NameIsAFolder,  // a file is opened or renamed to where a folder is
  AddressInUse,   // another socket holds the port
};
// What os::error_text says of `failure` here.
std::string failure_text(Failure failure);

// True for Linux's root, who reads a file whatever its mode says. False in the Windows program.
bool runs_as_root();

// A pipe with nobody writing to it, for as long as the object lives: a FIFO made at `path` on
// Linux; in the Windows program the server end of a named pipe (\\.\pipe\...) named after it.
class Fifo {
 public:
  explicit Fifo(const std::filesystem::path& path);
  ~Fifo();
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  // The name a program opens it by.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::intptr_t handle_ = -1;
};

// An anonymous pipe whose reading end the test drives: its writing end blocks while the pipe is
// full, as a console or journal that stopped reading does. On Linux the process then ignores
// SIGPIPE, as the service does, so that a write after close_reader() fails instead of killing.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Writes all of the bytes, waiting while the pipe is full; false when the reader is gone.
  bool write(const char* data, std::size_t size);
  // What the pipe holds now, without waiting.
  std::string read_available();
  void close_reader();

 private:
  std::intptr_t read_ = -1;
  std::intptr_t write_ = -1;
};

// A character device, which reads without end: /dev/zero, or NUL in the Windows program.
std::string device_path();

// Takes every free descriptor of this process for its lifetime (through setrlimit and dup), as
// a service holding too many connections would. Linux only: throws in the Windows program.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted();
  ~DescriptorsExhausted();
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  // False when a file could still be opened.
  bool complete() const;

 private:
  unsigned long long saved_soft_limit_ = 0;
  std::vector<int> taken_;
};

// Sets `name` to `value`, or unsets it with nullopt, where the program reads it
// (os::environment_variable) and where libraries read it through the C runtime (getenv).
// An empty value stays set and empty where the program reads it, on both platforms; the Windows
// C runtime takes an empty value for an unset, so getenv there sees none.
void set_environment_variable(const std::string& name, const std::optional<std::string>& value);

// Sets environment variables for one test and puts back what was there before, in reverse order.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tessarune::testing
