// xml_reader: the one XML parser of the service (Expat), read as a stream of elements and text.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

// Expat's parser, named here without its header: only xml_reader.cpp includes it.
struct XML_ParserStruct;

namespace tessarune::xml_reader {

// Where the parser stood: both count from 1, as people and editors do.
struct Position {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  bool operator==(const Position&) const = default;
};

// Syntax: the document is not well formed. Content: the handler refused what it read.
// OutOfMemory: the parser could not be made, or an allocation failed while reading.
enum class ReadErrorKind { Syntax, Content, OutOfMemory };

struct ReadError {
  ReadErrorKind kind;
  // Syntax: the parser's own description ("not well-formed (invalid token)", ...); Content: the
  // handler's; OutOfMemory: "out of memory creating the XML parser" or "out of memory while
  // reading".
  std::string description;
  Position position;  // Syntax and Content; zero for OutOfMemory
};

// The attributes of one start tag, as written (prefixes kept), values decoded.
class Attributes {
 public:
  struct Attribute {
    std::string_view name;
    std::string_view value;
  };
  struct End {};
  class Iterator {
   public:
    explicit Iterator(const char* const* at) : at_(at) {}
    Attribute operator*() const { return {at_[0], at_[1]}; }
    Iterator& operator++() {
      at_ += 2;
      return *this;
    }
    bool operator==(End) const { return *at_ == nullptr; }

   private:
    const char* const* at_;
  };
  // `pairs`: name, value, name, value, ..., then a null name.
  explicit Attributes(const char* const* pairs) : pairs_(pairs) {}
  Iterator begin() const { return Iterator(pairs_); }
  End end() const { return {}; }

 private:
  const char* const* pairs_;
};

// What a document is read into. Names are as written, prefix included: the parser runs without
// namespace processing, so a prefix that no xmlns attribute declares is not an error. Text may
// come in several pieces for one run (across reads, around entities and CDATA); comments and
// processing instructions never reach it. A handler may throw only what allocation throws.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void start_element(std::string_view name, const Attributes& attributes) = 0;
  virtual void end_element() = 0;
  virtual void text(std::string_view piece) = 0;

 protected:
  // Refuses the document: nothing more reaches the handler, and the reading fails with a Content
  // error carrying `description` and the position of the item being handled. The first refusal
  // stands.
  void refuse(std::string description) {
    if (!refusal_) refusal_ = std::move(description);
  }

 private:
  friend class Reader;
  std::optional<std::string> refusal_;
};

// One document, fed in pieces into `handler`. Reading ends at the root's end tag: whatever
// follows it is never read, not even to check that it is well formed.
class Reader {
 public:
  // AsDeclared: the document's declaration or byte-order mark names the encoding (UTF-8 without
  // either; UTF-16, ISO-8859-1 and US-ASCII are known). Utf8: UTF-8 whatever the document says.
  enum class Encoding { AsDeclared, Utf8 };

  Reader(Handler& handler, Encoding encoding);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads the next piece of the document (any size; `last` on the final one, which may be empty).
  // Returns true once the root element has closed and the handler took its end without refusal,
  // false while more is wanted; never false for the last piece. Fails with the first error;
  // after a failure or the root's end, further pieces change nothing.
  [[nodiscard]] tl::expected<bool, ReadError> feed(std::string_view piece, bool last);

 private:
  struct Callbacks;  // Expat's C entry points, which reach the private state
  friend struct Callbacks;
  struct ParserFree {
    void operator()(XML_ParserStruct* parser) const noexcept;
  };

  bool stopped() const noexcept;
  Position position() const noexcept;
  void stop() noexcept;

  std::unique_ptr<XML_ParserStruct, ParserFree> parser_;
  Handler& handler_;
  std::optional<ReadError> error_;
  std::uint64_t depth_ = 0;
  bool finished_ = false;
  bool out_of_memory_ = false;
};

}  // namespace tessarune::xml_reader
