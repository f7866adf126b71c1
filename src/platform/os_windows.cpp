#include <windows.h>
#include <winsock2.h>
// After windows.h, which it needs.
#include <fmt/format.h>
#include <mstcpip.h>
#include <shellapi.h>
#include <ws2tcpip.h>

#include <charconv>
#include <climits>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/os.hpp"
#include "platform/utf16.hpp"

namespace tessarune::os {
namespace {

HANDLE handle_of(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

ErrorCode last_error() { return static_cast<ErrorCode>(::GetLastError()); }

// The system's message for `error` in `language` (0: the system's own search order), without
// the trailing line end and full stop; nullopt when it has none in that language.
std::optional<std::string> system_message(DWORD error, DWORD language) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return std::nullopt;
  std::wstring text(buffer, length);
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  return utf16::to_utf8(text);
}

// What a rename gets while another process holds the target (or the source) open without
// sharing deletion: an antivirus scanner, a backup agent or an operator's viewer.
bool held_by_another(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

// Renames the file open as `handle` (with DELETE access) to `to`, replacing a file of that name,
// with POSIX semantics: a target that others hold open while sharing deletion loses its name at
// once, as on Linux, where the classic replace fails with access denied. Returns
// ERROR_NOT_SUPPORTED where the system or the file system lacks it (before Windows 10 1709, FAT,
// some network shares), for the caller to fall back on the classic replace.
DWORD rename_posix(HANDLE handle, const std::wstring& to) {
  // FileRenameInfoEx of the SDK's minwinbase.h, which mingw-w64 declares only for a later
  // _WIN32_WINNT than the program targets.
  constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  // The name is taken whole, as the kernel sees it, so a relative one is made full first.
  const DWORD needed = ::GetFullPathNameW(to.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return ::GetLastError();
  std::wstring full(needed, L'\0');
  const DWORD length = ::GetFullPathNameW(to.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return ::GetLastError();
  full.resize(length);

  const std::size_t name_bytes = full.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes +
                                    sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, full.data(), name_bytes);
  if (::SetFileInformationByHandle(handle, file_rename_info_ex, info,
                                   static_cast<DWORD>(buffer.size()))) {
    return ERROR_SUCCESS;
  }
  const DWORD error = ::GetLastError();
  switch (error) {
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ERROR_NOT_SUPPORTED;
    default:
      return error;
  }
}

// A name beside `path` that nothing else uses, for a file on its way out.
std::wstring doomed_name(const std::wstring& path) {
  return path + L".deleted-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(::GetTickCount64());
}

// Where the classic replace may still succeed: without POSIX semantics, or where a file system
// that takes them still refuses a target that is open, which the classic replace moves aside.
bool posix_refused(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_ACCESS_DENIED;
}

DWORD rename_classic(const std::wstring& from, const std::wstring& to) {
  // WRITE_THROUGH: the call returns once the replace itself is on the disk.
  constexpr DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return ERROR_SUCCESS;
  const DWORD error = ::GetLastError();
  if (error != ERROR_ACCESS_DENIED) return error;
  // Only a file is moved aside: a folder (or a link) in the target's place is the site's, and
  // stays where it is.
  const DWORD attributes = ::GetFileAttributesW(to.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return error;
  }
  // A target that a reader holds open while sharing deletion cannot be replaced, but it can be
  // renamed: moved aside, its name is free at once, and it goes when the reader lets go.
  const std::wstring doomed = doomed_name(to);
  if (!::MoveFileExW(to.c_str(), doomed.c_str(), 0)) return error;
  if (!::MoveFileExW(from.c_str(), to.c_str(), flags)) {
    const DWORD moved = ::GetLastError();
    ::MoveFileExW(doomed.c_str(), to.c_str(), 0);
    return moved;
  }
  ::DeleteFileW(doomed.c_str());
  return ERROR_SUCCESS;
}

}  // namespace

std::string error_text(ErrorCode error) {
  // US English first, so that a log reads the same on every site; a Windows that lacks it (a
  // localized system without the English language pack) gives its own language rather than a
  // bare number.
  auto text =
      system_message(static_cast<DWORD>(error), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (!text) text = system_message(static_cast<DWORD>(error), 0);
  if (!text) return "unknown error " + std::to_string(error);
  return std::move(*text);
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

tl::expected<bool, ErrorCode> File::is_at(const std::string& path) const {
  BY_HANDLE_FILE_INFORMATION open_file{};
  if (!::GetFileInformationByHandle(handle_of(handle_), &open_file)) {
    return tl::make_unexpected(last_error());
  }
  const auto wide = utf16::from_utf8(path);
  if (!wide) return tl::make_unexpected(static_cast<ErrorCode>(ERROR_NO_UNICODE_TRANSLATION));
  HANDLE named = ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    return tl::make_unexpected(static_cast<ErrorCode>(error));
  }
  BY_HANDLE_FILE_INFORMATION named_file{};
  const bool read = ::GetFileInformationByHandle(named, &named_file);
  const DWORD error = ::GetLastError();
  ::CloseHandle(named);
  if (!read) return tl::make_unexpected(static_cast<ErrorCode>(error));
  return open_file.dwVolumeSerialNumber == named_file.dwVolumeSerialNumber &&
         open_file.nFileIndexHigh == named_file.nFileIndexHigh &&
         open_file.nFileIndexLow == named_file.nFileIndexLow;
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

bool write_standard_output(const char* data, std::size_t size) {
  // A service has no console: the handle is null or invalid, and the record goes to the file only.
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return true;
  while (size > 0) {
    DWORD written = 0;
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!::WriteFile(out, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

// The C runtime holds descriptors 0 to 2 as open from its start, with a handle or without, and
// the system's handles are not handed out by lowest number: nothing the program opens can become
// its standard output.
void open_standard_descriptors() {}

tl::expected<void, ErrorCode> remove_file(const std::string& path) {
  const auto wide = utf16::from_utf8(path);
  if (!wide) return tl::make_unexpected(static_cast<ErrorCode>(ERROR_NO_UNICODE_TRANSLATION));
  // A file that someone holds open (sharing deletion) is only marked for deletion and keeps its
  // name until the last handle closes, which would make the log's roll fail to move the active
  // file onto that name. Renamed away first, the name is free at once.
  const std::wstring doomed = doomed_name(*wide);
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
  // A source that another process holds open without sharing deletion fails here, before
  // anything has moved.
  HANDLE handle = ::CreateFileW(wide_from->c_str(), DELETE | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return tl::make_unexpected(last_error());
  DWORD error = rename_posix(handle, *wide_to);
  ::CloseHandle(handle);
  if (posix_refused(error)) error = rename_classic(*wide_from, *wide_to);
  if (error != ERROR_SUCCESS) return tl::make_unexpected(static_cast<ErrorCode>(error));
  return {};
}

tl::expected<void, ErrorCode> write_file_atomically(const std::string& path,
                                                    std::string_view bytes) {
  const auto wide = utf16::from_utf8(path);
  if (!wide) return tl::make_unexpected(static_cast<ErrorCode>(ERROR_NO_UNICODE_TRANSLATION));
  const std::wstring temporary = *wide + L".tmp";
  HANDLE handle = ::CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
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

  // A scanner or a viewer holding the old file open without sharing deletion blocks any
  // replace until it lets go, usually within moments; the state is worth a short wait, and
  // after it the old file stays as it was.
  constexpr int attempts = 10;
  DWORD error = ERROR_SUCCESS;
  bool posix = true;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) ::Sleep(attempt < 4 ? 25u << attempt : 200u);  // 1.55 s in all
    if (posix) {
      error = rename_posix(handle, *wide);
      if (posix_refused(error)) {
        posix = false;
        ::CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
      }
    }
    if (!posix) error = rename_classic(temporary, *wide);
    if (!held_by_another(error)) break;
  }
  if (error != ERROR_SUCCESS) return failed(static_cast<ErrorCode>(error));
  if (handle != INVALID_HANDLE_VALUE) {
    // The rename itself, on the disk before the call returns.
    ::FlushFileBuffers(handle);
    ::CloseHandle(handle);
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
  const DWORD v6_only = 0;
  if (::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0 ||
      (dual_stack && ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY,
                                  reinterpret_cast<const char*>(&v6_only), sizeof v6_only) != 0) ||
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

bool is_missing(ErrorCode error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool is_held_by_another(ErrorCode error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

bool bind_may_succeed_later(ErrorCode error) {
  return error == WSAEADDRINUSE || error == WSAEADDRNOTAVAIL;
}

std::string bind_error_text(ErrorCode error, std::uint16_t port) {
  auto text = error_text(error);
  // What "access denied" means for a bind here: nobody's rights, but a port that another program
  // holds exclusively, or one inside a range that Hyper-V, WinNAT or an administrator reserved.
  if (error != WSAEACCES) return text;
  return fmt::format(
      "{} (port {} is held for exclusive use by another program, or lies in a range the system "
      "reserves: netsh interface ipv4 show excludedportrange protocol=tcp)",
      text, port);
}

void skip_time_wait_at_close(std::intptr_t socket) {
  const ::linger abortive{1, 0};
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER,
               reinterpret_cast<const char*>(&abortive), sizeof abortive);
}

std::string library_text(std::string text) {
  // The HTTP library turns the system's wide texts into bytes through the C runtime's "C" locale:
  // Latin-1 where every character fits, which is not UTF-8 for any accented letter.
  if (!utf16::from_utf8(text)) {
    std::string converted;
    converted.reserve(text.size() * 2);
    for (unsigned char c : text) {
      if (c < 0x80) {
        converted += static_cast<char>(c);
      } else {
        converted += static_cast<char>(0xC0 | (c >> 6));
        converted += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    text = std::move(converted);
  }
  // "<NAME> (0xHHHHHHHH) - <the system's text>": the text, in the system's language or missing
  // when it did not fit, is replaced by the one the log uses everywhere.
  const auto open = text.find("(0x");
  if (open == std::string::npos || open + 13 > text.size() || text[open + 12] != ')') return text;
  std::uint32_t code = 0;
  const char* digits = text.data() + open + 3;
  if (auto [end, ec] = std::from_chars(digits, digits + 8, code, 16);
      ec != std::errc() || end != digits + 8) {
    return text;
  }
  auto reason = system_message(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (!reason) return text;
  text.erase(open + 13);
  return text + " - " + *reason;
}

std::shared_ptr<void> keep_system_awake(std::string* refused) {
  static wchar_t reason[] = L"tessarune relays ZefVX alarms";
  REASON_CONTEXT context{};
  context.Version = POWER_REQUEST_CONTEXT_VERSION;
  context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
  context.Reason.SimpleReasonString = reason;
  // A power request rather than a thread's execution state: it belongs to the process, shows
  // in `powercfg /requests`, and goes with the handle.
  HANDLE request = ::PowerCreateRequest(&context);
  if (request == INVALID_HANDLE_VALUE || request == nullptr) {
    if (refused) *refused = error_text(last_error());
    return nullptr;
  }
  if (!::PowerSetRequest(request, PowerRequestSystemRequired)) {
    if (refused) *refused = error_text(last_error());
    ::CloseHandle(request);
    return nullptr;
  }
  return std::shared_ptr<void>(request, [](void* held) {
    ::PowerClearRequest(held, PowerRequestSystemRequired);
    ::CloseHandle(held);
  });
}

}  // namespace tessarune::os
