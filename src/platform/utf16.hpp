// utf16: Windows speaks UTF-16, the program UTF-8. Only Windows code includes this.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tessarune::utf16 {

// nullopt when the input is not valid text in its encoding (no replacement characters are made).
std::optional<std::wstring> from_utf8(std::string_view text);
std::optional<std::string> to_utf8(std::wstring_view text);

}  // namespace tessarune::utf16
