// os: the portable part, built on the per-platform calls.
#include "platform/os.hpp"

#include <cerrno>
#include <exception>
#include <system_error>

namespace tessarune::os {

std::string error_text(const std::error_code& error) {
  // The socket library's system errors are the system's own codes (errno, or WSA and Win32
  // codes); its other categories (end of stream and the like) have texts of its own.
  if (error.category() == std::system_category()) return error_text(error.value());
  return error.message();
}

// Only the handle moves; close() is each platform's own.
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

tl::expected<std::string, std::string> read_regular_file(File& file) {
  const auto kind = file.kind();
  if (!kind) return tl::make_unexpected(error_text(kind.error()));
  if (*kind == FileKind::Directory) {
    return tl::make_unexpected(std::generic_category().message(EISDIR));
  }
  if (*kind != FileKind::Regular) return tl::make_unexpected(std::string("not a regular file"));
  try {
    std::string text;
    text.reserve(static_cast<std::size_t>(file.size().value_or(0)));
    char buffer[8192];
    for (;;) {
      auto got = file.read_some(buffer, sizeof buffer);
      if (!got) return tl::make_unexpected(error_text(got.error()));
      if (*got == 0) return text;
      text.append(buffer, *got);
    }
  } catch (const std::exception& e) {
    // A file too large to hold in memory, for one, must not take the process down.
    return tl::make_unexpected(std::string(e.what()));
  }
}

}  // namespace tessarune::os
