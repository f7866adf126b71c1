// os: the few operating-system calls outside the service host and the watcher, one source file
// per platform (os_linux.cpp, os_windows.cpp). Texts are UTF-8 everywhere in the program; on
// Windows they become UTF-16 only here, at the system's door.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

namespace tessarune::os {

// A system error code: errno on Linux, GetLastError's value on Windows.
using ErrorCode = int;

// The system's text for `error`, without a trailing line end.
std::string error_text(ErrorCode error);

// The value of an environment variable of the process, as UTF-8; nullopt when it is unset.
// A value that is not valid text on Windows (a lone UTF-16 surrogate) reads as unset too.
std::optional<std::string> environment_variable(const char* name);

// The program's arguments after its name, as UTF-8. On Windows they are read again from the
// wide command line: argv holds them in the ANSI code page, which cannot hold every path.
std::vector<std::string> program_arguments(int argc, char** argv);

// File-system paths from and to the program's UTF-8 texts.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// The local calendar time of a second since the epoch, with its offset from UTC in seconds.
struct LocalTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  long utc_offset_seconds = 0;
};
LocalTime local_time(std::int64_t epoch_second);

// True for the errors of a resource shortage that accept reports while it lasts: out of
// descriptors (or sockets), buffer space or memory.
bool is_resource_shortage(ErrorCode error);
// True for an open that failed because nothing is at the path (no file, or no directory on the
// way to it).
bool is_missing(ErrorCode error);
// True for an open that failed because another program holds the file without sharing it (on
// Windows, a copy or an export tool while it writes); never on Linux, where files are not held.
bool is_held_by_another(ErrorCode error);

// TCP keep-alive for a connected socket (its native handle): after `idle_seconds` without
// traffic the system probes the peer every `interval_seconds` and, after `probes` unanswered
// probes, fails the connection, so that a peer gone without a word (a power cut, a NAT that
// forgot the flow) ends its reads instead of holding the connection for ever.
struct KeepAlive {
  int idle_seconds;
  int interval_seconds;
  int probes;
};
tl::expected<void, ErrorCode> enable_keep_alive(std::intptr_t socket, KeepAlive timing);

enum class FileKind { Regular, Directory, Other };

// An open file. Not copyable; closed by its destructor.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens for appending, creating the file when missing and keeping its content. Others may
  // read, write, rename and delete it while it is open: an operator reads the log that the
  // program writes, and the log's roll renames it.
  static tl::expected<File, ErrorCode> open_for_append(const std::string& path);
  // Opens an existing file or directory for reading, without waiting: a FIFO cannot hold the
  // open. Check kind() before reading.
  static tl::expected<File, ErrorCode> open_for_reading(const std::string& path);

  tl::expected<FileKind, ErrorCode> kind() const;
  // True when `path` names this open file still; false when nothing is there (the file or its
  // folder was removed) or another file is (it was renamed and replaced).
  tl::expected<bool, ErrorCode> is_at(const std::string& path) const;
  tl::expected<std::uint64_t, ErrorCode> size() const;
  // Writes some of the bytes (appending) or reads up to `size` bytes (0 at the end).
  tl::expected<std::size_t, ErrorCode> write_some(const char* data, std::size_t size);
  tl::expected<std::size_t, ErrorCode> read_some(char* data, std::size_t size);

  bool is_open() const { return handle_ != closed; }
  void close();

 private:
  static constexpr std::intptr_t closed = -1;
  explicit File(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = closed;
};

// Writes all of the bytes to the process's standard output with the system's own call, past any
// stdio buffer, waiting as long as its reader makes it. False when they could not all be written
// (a reader gone, a full disk); a process without standard output at all (a Windows service)
// writes nothing and counts that as done.
bool write_standard_output(const char* data, std::size_t size);

// Made first in the program: on Linux, each of descriptors 0, 1 and 2 that is closed is opened
// on /dev/null, so that no file or socket the program opens later takes its number and gets the
// lines meant for standard output. Windows gives no handle a standard handle's place; there it
// does nothing.
void open_standard_descriptors();

// Deletes a file; one that does not exist counts as deleted.
tl::expected<void, ErrorCode> remove_file(const std::string& path);
// Renames a file, replacing a file of the new name. Works on a file that is open, as long as it
// was opened by File. On Windows a file of the new name that a reader holds open (sharing
// deletion) is replaced too, as on Linux; a file that another process holds open without
// sharing deletion, at either name, fails the rename and nothing moves.
tl::expected<void, ErrorCode> rename_file(const std::string& from, const std::string& to);

// Replaces the file at `path` with `bytes` so that a crash or a power cut at any instant leaves
// either the old content or the new, never a mix: the bytes go to "<path>.tmp" beside it, reach
// the disk, and that file is then renamed over `path`. A failure leaves `path` as it was. On
// Windows, while another process holds `path` open without sharing deletion (a scanner, a
// viewer), the replace is tried again for about 1.5 s before it fails.
tl::expected<void, ErrorCode> write_file_atomically(const std::string& path,
                                                    std::string_view bytes);

// The whole content of an open file (os.cpp). Only a regular file is read: a directory or a
// device is a failure to open, not an empty or an endless text. A directory gets the text the
// system gives when one is read.
tl::expected<std::string, std::string> read_regular_file(File& file);

// A TCP socket bound to `address` (a sockaddr of `size` bytes) and listening, as a native
// handle. No other socket may take the port while it is open: on Windows it is bound with
// SO_EXCLUSIVEADDRUSE (with SO_REUSEADDR, or without either, another process could bind the
// same port and take a share of the connections); on Linux with SO_REUSEADDR, which there only
// lets a restart bind while the last run's connections linger. With `dual_stack` (an IPv6
// address) it takes IPv4 clients too, whatever the system's default for IPV6_V6ONLY (Windows
// says yes); otherwise that default is kept. Not inherited by child processes.
tl::expected<std::intptr_t, ErrorCode> open_listening_socket(const void* address, std::size_t size,
                                                             bool dual_stack);
void close_socket(std::intptr_t socket);
// True for the error of a bind to a port that another socket holds.
bool is_address_in_use(ErrorCode error);
// True for a bind error that may pass by itself: the port in use (a previous run's connections
// may still hold it) and, on Windows, an address not yet assigned (a LAN address early at boot).
bool bind_may_succeed_later(ErrorCode error);
// The text of a bind error on `port`: the system's text, and on Windows for "access denied" what
// causes it there (another program's exclusive bind, or a range the system reserves).
std::string bind_error_text(ErrorCode error, std::uint16_t port);
// Makes the socket's coming close a reset, where a connection we close would otherwise hold our
// port in TIME_WAIT against our own next bind: Windows refuses an exclusive bind while such a
// connection lasts (minutes). Linux binds past TIME_WAIT (SO_REUSEADDR): nothing to do there.
void skip_time_wait_at_close(std::intptr_t socket);

// The text of an error from the socket library, as error_text gives the system's: asio's own
// texts for its own codes, and on Windows the system's codes in US English where Windows has it
// (the library's own text is in the system's language and ANSI code page).
std::string error_text(const std::error_code& error);
// A text that another library (the HTTP library) made from a system error, made fit for the log:
// valid UTF-8, and on Windows the system's reason for a code it names as "(0xHHHHHHHH) - " in US
// English where Windows has it (the library writes it in the system's language, or nothing when
// the language is not Latin-1). Unchanged on Linux.
std::string library_text(std::string text);

// While the returned handle lives, the system does not go to sleep by itself (an idle client
// edition would take the relay down with it). Null where nothing needs to be asked (Linux) or
// the system refused; `refused` then holds its reason.
[[nodiscard]] std::shared_ptr<void> keep_system_awake(std::string* refused = nullptr);

}  // namespace tessarune::os
