#include <windows.h>
#include <winsock2.h>
// After windows.h, which it needs.
#include <mstcpip.h>
#include <shellapi.h>
#include <ws2tcpip.h>

#include <climits>
#include <vector>

#include "os.hpp"
#include "utf16.hpp"

namespace tessarune::os {
namespace {

HANDLE handle_of(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

ErrorCode last_error() { return static_cast<ErrorCode>(::GetLastError()); }

}  // namespace

std::string error_text(ErrorCode error) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "unknown error " + std::to_string(error);
  std::wstring text(buffer, length);
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  return utf16::to_utf8(text).value_or("unknown error " + std::to_string(error));
}

std::optional<std::string> environment_variable(const char* name) {
  const auto wide_name = utf16::from_utf8(name);
  if (!wide_name) return std::nullopt;
  std::vector<wchar_t> buffer(256);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), buffer.data(),
                                                   static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < buffer.size()) return utf16::to_utf8(std::wstring_view(buffer.data(), length));
    // Too small: `length` is the size needed, terminator included. The value may grow between
    // the calls, hence the few attempts.
    buffer.resize(length);
  }
  return std::nullopt;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(utf16::from_utf8(text).value_or(std::wstring()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return utf16::to_utf8(path.native()).value_or(std::string());
}

LocalTime local_time(std::int64_t epoch_second) {
  // Windows counts 100 ns intervals since 1601-01-01.
  constexpr std::int64_t epoch_difference = 11'644'473'600;
  const std::int64_t ticks = (epoch_second + epoch_difference) * 10'000'000;
  FILETIME utc_file;
  utc_file.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffff);
  utc_file.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  LocalTime out;
  // The active zone with its daylight-saving dates applied to that time's year. (The Ex form
  // with dynamic zones is missing from the Wine the tests run on.)
  if (!::FileTimeToSystemTime(&utc_file, &utc) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    return out;
  }
  FILETIME local_file;
  if (!::SystemTimeToFileTime(&local, &local_file)) return out;
  const auto local_ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(local_file.dwHighDateTime) << 32) | local_file.dwLowDateTime);
  out.year = local.wYear;
  out.month = local.wMonth;
  out.day = local.wDay;
  out.hour = local.wHour;
  out.minute = local.wMinute;
  out.second = local.wSecond;
  out.utc_offset_seconds = static_cast<long>((local_ticks - ticks) / 10'000'000);
  return out;
}

bool is_resource_shortage(ErrorCode error) {
  switch (error) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return true;
    default:
      return false;
  }
}

tl::expected<void, ErrorCode> enable_keep_alive(std::intptr_t socket, KeepAlive timing) {
  const auto handle = static_cast<SOCKET>(socket);
  // Idle time and interval in one call that every Windows (and Wine) knows; it also turns
  // keep-alive on.
  tcp_keepalive values{1, static_cast<ULONG>(timing.idle_seconds) * 1000,
                       static_cast<ULONG>(timing.interval_seconds) * 1000};
  DWORD returned = 0;
  if (::WSAIoctl(handle, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
    return tl::make_unexpected(::WSAGetLastError());
  }
  // The number of probes is an option of Windows 10 1703 and later (TCP_KEEPCNT of the SDK's
  // ws2ipdef.h, which mingw-w64's headers lack); older systems keep their own count of 10.
  constexpr int tcp_keepcnt = 16;
  DWORD probes = static_cast<DWORD>(timing.probes);
  (void)::setsockopt(handle, IPPROTO_TCP, tcp_keepcnt, reinterpret_cast<const char*>(&probes),
                     sizeof probes);
  return {};
}

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = closed; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = closed;
  }
  return *this;
}

File::~File() { close(); }

void File::close() {
  if (handle_ != closed) ::CloseHandle(handle_of(handle_));
  handle_ = closed;
}

tl::expected<File, ErrorCode> File::open_for_append(const std::string& path) {
  const auto wide = utf16::from_utf8(path);
  if (!wide) return tl::make_unexpected(static_cast<ErrorCode>(ERROR_NO_UNICODE_TRANSLATION));
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end, as O_APPEND does.
  HANDLE handle =
      ::CreateFileW(wide->c_str(), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return tl::make_unexpected(last_error());
  // Not inherited by child processes; the program starts none, but a library might.
  ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  return File(reinterpret_cast<std::intptr_t>(handle));
}

tl::expected<File, ErrorCode> File::open_for_reading(const std::string& path) {
  const auto wide = utf16::from_utf8(path);
  if (!wide) return tl::make_unexpected(static_cast<ErrorCode>(ERROR_NO_UNICODE_TRANSLATION));
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory open too, so that kind() can tell it apart.
  HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return tl::make_unexpected(last_error());
  return File(reinterpret_cast<std::intptr_t>(handle));
}

tl::expected<FileKind, ErrorCode> File::kind() const {
  if (::GetFileType(handle_of(handle_)) != FILE_TYPE_DISK) return FileKind::Other;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle_of(handle_), &info)) {
    return tl::make_unexpected(last_error());
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Directory;
  return FileKind::Regular;
}

tl::expected<std::uint64_t, ErrorCode> File::size() const {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(handle_of(handle_), &size)) return tl::make_unexpected(last_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

tl::expected<std::size_t, ErrorCode> File::write_some(const char* data, std::size_t size) {
  DWORD written = 0;
  const auto chunk = static_cast<DWORD>(size < std::size_t{UINT_MAX} ? size : UINT_MAX);
  if (!::WriteFile(handle_of(handle_), data, chunk, &written, nullptr)) {
    return tl::make_unexpected(last_error());
  }
  return static_cast<std::size_t>(written);
}

tl::expected<std::size_t, ErrorCode> File::read_some(char* data, std::size_t size) {
  DWORD got = 0;
  const auto chunk = static_cast<DWORD>(size < std::size_t{UINT_MAX} ? size : UINT_MAX);
  if (!::ReadFile(handle_of(handle_), data, chunk, &got, nullptr)) {
    return tl::make_unexpected(last_error());
  }
  return static_cast<std::size_t>(got);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    // Without the wide form, the narrow one is all there is.
    if (argc < 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) {
    // A lone surrogate cannot become UTF-8; it is left for the command to refuse as it stands.
    arguments.push_back(utf16::to_utf8(wide[i]).value_or(std::string()));
  }
  ::LocalFree(wide);
  return arguments;
}

void write_standard_output(const char* data, std::size_t size) {
  // A service has no console: the handle is null or invalid, and the record goes to the file only.
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  while (size > 0) {
    DWORD written = 0;
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!::WriteFile(out, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}

tl::expected<void, ErrorCode> remove_file(const std::string& path) {
  const auto wide = utf16::from_utf8(path);
  if (!wide) return tl::make_unexpected(static_cast<ErrorCode>(ERROR_NO_UNICODE_TRANSLATION));
  // A file that someone holds open (sharing deletion) is only marked for deletion and keeps its
  // name until the last handle closes, which would make the log's roll fail to move the active
  // file onto that name. Renamed away first, the name is free at once.
  const std::wstring doomed = *wide + L".deleted-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(::GetTickCount64());
  const std::wstring* target = &doomed;
  if (!::MoveFileExW(wide->c_str(), doomed.c_str(), 0)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    target = &*wide;
  }
  if (!::DeleteFileW(target->c_str())) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      return tl::make_unexpected(static_cast<ErrorCode>(error));
    }
  }
  return {};
}

tl::expected<void, ErrorCode> rename_file(const std::string& from, const std::string& to) {
  const auto wide_from = utf16::from_utf8(from);
  const auto wide_to = utf16::from_utf8(to);
  if (!wide_from || !wide_to) {
    return tl::make_unexpected(static_cast<ErrorCode>(ERROR_NO_UNICODE_TRANSLATION));
  }
  if (!::MoveFileExW(wide_from->c_str(), wide_to->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return tl::make_unexpected(last_error());
  }
  return {};
}

tl::expected<void, ErrorCode> write_file_atomically(const std::string& path,
                                                    std::string_view bytes) {
  const auto wide = utf16::from_utf8(path);
  if (!wide) return tl::make_unexpected(static_cast<ErrorCode>(ERROR_NO_UNICODE_TRANSLATION));
  const std::wstring temporary = *wide + L".tmp";
  HANDLE handle = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return tl::make_unexpected(last_error());
  auto failed = [&](ErrorCode error) {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    ::DeleteFileW(temporary.c_str());
    return tl::make_unexpected(error);
  };
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return failed(last_error());
    if (written == 0) return failed(static_cast<ErrorCode>(ERROR_WRITE_FAULT));
    bytes.remove_prefix(written);
  }
  // On the disk before the replace: otherwise a power cut may leave the new name on empty data.
  if (!::FlushFileBuffers(handle)) return failed(last_error());
  ::CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
  // WRITE_THROUGH: the call returns once the replace itself is on the disk.
  if (!::MoveFileExW(temporary.c_str(), wide->c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return failed(last_error());
  }
  return {};
}

tl::expected<std::intptr_t, ErrorCode> open_listening_socket(const void* address, std::size_t size,
                                                             bool dual_stack) {
  const auto family = static_cast<const sockaddr*>(address)->sa_family;
  // Overlapped, as the runtime's completion port needs; never inherited by a child process.
  const SOCKET socket = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return tl::make_unexpected(::WSAGetLastError());
  const DWORD on = 1;
  const DWORD v6_only = dual_stack ? 0 : 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0 ||
      (family == AF_INET6 &&
       ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6_only),
                    sizeof v6_only) != 0) ||
      ::bind(socket, static_cast<const sockaddr*>(address), static_cast<int>(size)) != 0 ||
      ::listen(socket, SOMAXCONN) != 0) {
    const int error = ::WSAGetLastError();
    ::closesocket(socket);
    return tl::make_unexpected(error);
  }
  return static_cast<std::intptr_t>(socket);
}

void close_socket(std::intptr_t socket) { ::closesocket(static_cast<SOCKET>(socket)); }

bool is_address_in_use(ErrorCode error) { return error == WSAEADDRINUSE; }

}  // namespace tessarune::os
