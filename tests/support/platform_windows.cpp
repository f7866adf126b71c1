#include <stdlib.h>
#include <windows.h>
#include <winsock2.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "platform/os.hpp"
#include "platform/utf16.hpp"
#include "support/platform.hpp"

namespace tessarune::testing {

bool on_windows() { return true; }

bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string failure_text(Failure failure) {
  // In the order of Failure's values.
  constexpr os::ErrorCode codes[] = {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
                                     ERROR_ACCESS_DENIED, WSAEADDRINUSE};
  return os::error_text(codes[static_cast<std::size_t>(failure)]);
}

bool runs_as_root() { return false; }

Fifo::Fifo(const std::filesystem::path& path) {
  static std::atomic<int> made = 0;
  path_ = "\\\\.\\pipe\\tessarune-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
          std::to_string(++made) + "-" + path.filename().string();
  const auto wide = utf16::from_utf8(path_).value();
  // Outbound: the program opens it to read.
  const HANDLE pipe = ::CreateNamedPipeW(
      wide.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("CreateNamedPipeW " + path_ + ": error " +
                             std::to_string(::GetLastError()));
  }
  handle_ = reinterpret_cast<std::intptr_t>(pipe);
}

Fifo::~Fifo() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

Pipe::Pipe() {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) throw std::runtime_error("CreatePipe");
  read_ = reinterpret_cast<std::intptr_t>(read_end);
  write_ = reinterpret_cast<std::intptr_t>(write_end);
}

Pipe::~Pipe() {
  close_reader();
  ::CloseHandle(reinterpret_cast<HANDLE>(write_));
}

bool Pipe::write(const char* data, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(write_), data, static_cast<DWORD>(size), &written,
                     nullptr)) {
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

std::string Pipe::read_available() {
  std::string out;
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(reinterpret_cast<HANDLE>(read_), nullptr, 0, nullptr, &available,
                         nullptr) ||
        available == 0) {
      return out;
    }
    std::string chunk(available, '\0');
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(read_), chunk.data(), available, &got, nullptr)) {
      return out;
    }
    out.append(chunk, 0, got);
  }
}

void Pipe::close_reader() {
  if (read_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(read_));
  read_ = -1;
}

std::string device_path() { return "NUL"; }

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  const auto wide_name = utf16::from_utf8(name);
  const auto wide_value = utf16::from_utf8(value.value_or(""));
  if (!wide_name || !wide_value) throw std::invalid_argument("not UTF-8: " + name);
  // The C runtime keeps a copy of its own for getenv (libcurl reads its proxy variables there);
  // _wputenv_s sets both copies, but takes an empty value for an unset, so the system's copy is
  // set again afterwards.
  ::_wputenv_s(wide_name->c_str(), wide_value->c_str());
  ::SetEnvironmentVariableW(wide_name->c_str(), value ? wide_value->c_str() : nullptr);
}

DescriptorsExhausted::DescriptorsExhausted() {
  throw std::logic_error("descriptor limits are Linux's: the case skips in the Windows program");
}

DescriptorsExhausted::~DescriptorsExhausted() = default;

bool DescriptorsExhausted::complete() const { return false; }

}  // namespace tessarune::testing
