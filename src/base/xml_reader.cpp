#include "base/xml_reader.hpp"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <utility>

namespace tessarune::xml_reader {

void Reader::ParserFree::operator()(XML_ParserStruct* parser) const noexcept {
  XML_ParserFree(parser);
}

// They run inside Expat's C frames: nothing may unwind through them. Allocation is the only
// thing a handler may throw; recording a description could throw again, a flag cannot.
struct Reader::Callbacks {
  static void XMLCALL start(void* data, const XML_Char* name, const XML_Char** attributes) {
    guarded(data, [&](Reader& reader) {
      ++reader.depth_;
      reader.handler_.start_element(name, Attributes(attributes));
    });
  }

  static void XMLCALL end(void* data, const XML_Char*) {
    guarded(data, [](Reader& reader) {
      reader.handler_.end_element();
      if (--reader.depth_ == 0 && !reader.handler_.refusal_) {
        reader.finished_ = true;
        reader.stop();
      }
    });
  }

  static void XMLCALL text(void* data, const XML_Char* text, int length) {
    guarded(data, [&](Reader& reader) {
      reader.handler_.text(std::string_view(text, static_cast<std::size_t>(length)));
    });
  }

  template <class Step>
  static void guarded(void* data, Step step) {
    auto& reader = *static_cast<Reader*>(data);
    // Expat still reports the end of an empty element after a stop in its start.
    if (reader.stopped()) return;
    try {
      step(reader);
    } catch (...) {
      reader.out_of_memory_ = true;
      reader.stop();
      return;
    }
    if (auto& refusal = reader.handler_.refusal_) {
      reader.error_ = ReadError{ReadErrorKind::Content, std::move(*refusal), reader.position()};
      reader.stop();
    }
  }
};

Reader::Reader(Handler& handler, Encoding encoding)
    : parser_(XML_ParserCreate(encoding == Encoding::Utf8 ? "UTF-8" : nullptr)), handler_(handler) {
  if (!parser_) return;
  XML_SetUserData(parser_.get(), this);
  XML_SetElementHandler(parser_.get(), &Callbacks::start, &Callbacks::end);
  XML_SetCharacterDataHandler(parser_.get(), &Callbacks::text);
}

tl::expected<bool, ReadError> Reader::feed(std::string_view piece, bool last) {
  if (!parser_ && !error_) {
    error_ = ReadError{ReadErrorKind::OutOfMemory, "out of memory creating the XML parser", {}};
  }
  if (error_) return tl::make_unexpected(*error_);
  if (finished_) return true;
  // XML_Parse takes an int length, so a larger piece goes in parts.
  constexpr std::size_t max_part = INT_MAX / 2;
  do {
    const auto part = std::min(piece.size(), max_part);
    const bool final_part = last && part == piece.size();
    const auto status = XML_Parse(parser_.get(), piece.data(), static_cast<int>(part),
                                  final_part ? XML_TRUE : XML_FALSE);
    piece.remove_prefix(part);
    if (out_of_memory_) {
      error_ = ReadError{ReadErrorKind::OutOfMemory, "out of memory while reading", {}};
    } else if (!error_ && !finished_ && status != XML_STATUS_OK) {
      error_ = ReadError{ReadErrorKind::Syntax, XML_ErrorString(XML_GetErrorCode(parser_.get())),
                         position()};
    }
    if (error_) return tl::make_unexpected(*error_);
    if (finished_) return true;
  } while (!piece.empty());
  if (last) {
    // Not reached with Expat: a final part either closes the root or is an error.
    error_ = ReadError{ReadErrorKind::Syntax, XML_ErrorString(XML_ERROR_NO_ELEMENTS), position()};
    return tl::make_unexpected(*error_);
  }
  return false;
}

bool Reader::stopped() const noexcept { return finished_ || error_ || out_of_memory_; }

Position Reader::position() const noexcept {
  // Expat counts columns from 0.
  return {XML_GetCurrentLineNumber(parser_.get()), XML_GetCurrentColumnNumber(parser_.get()) + 1};
}

void Reader::stop() noexcept { XML_StopParser(parser_.get(), XML_FALSE); }

}  // namespace tessarune::xml_reader
