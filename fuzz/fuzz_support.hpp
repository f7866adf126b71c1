// fuzz_support: what several fuzz targets share: reporting a broken property, writing XML.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tessarune::fuzz {

// A broken property must end the run the way a sanitizer report does, so that libFuzzer keeps
// the input as a reproducer; the text says which property broke.
inline void check(bool holds, std::string_view property) {
  if (holds) return;
  std::fprintf(stderr, "broken property: %.*s\n", static_cast<int>(property.size()),
               property.data());
  std::abort();
}

// ` name="value"` for an XML start tag, such that the reader gives the value back byte for byte:
// white space and the characters with a meaning in markup go as character references, so
// nothing is normalised.
inline std::string xml_attribute(std::string_view name, std::string_view value) {
  std::string out = " " + std::string(name) + "=\"";
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '&' || c == '<' || c == '"' || byte < 0x20) {
      out += "&#" + std::to_string(byte) + ";";
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

}  // namespace tessarune::fuzz
