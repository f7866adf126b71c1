#include "zefdef/zefdef.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/loggers.hpp"
#include "base/text.hpp"
#include "platform/os.hpp"

namespace tessarune::zefdef {
namespace {

constexpr std::size_t read_buffer_bytes = 8192;

struct DocumentAlarm {
  std::uint32_t code = 0;
  std::string name;
  std::uint32_t group_delay = 0;
};

struct DocumentLocation {
  std::uint32_t code = 0;
  std::string name;
  std::vector<DocumentAlarm> alarms;
};

struct DefinitionsDocument {
  std::vector<DocumentLocation> locations;
};

// Prefixes are dropped by hand rather than through Expat's namespace mode, which would reject a
// prefix that no xmlns attribute declares.
std::string_view local_name(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_namespace_declaration(std::string_view name) {
  return name == "xmlns" || name.starts_with("xmlns:");
}

enum class Field { Code, Name, GroupDelay };

std::string_view field_name(Field field) {
  switch (field) {
    case Field::Code:
      return "Code";
    case Field::Name:
      return "Name";
    case Field::GroupDelay:
      return "GroupDelay";
  }
  return "";
}

// One scalar field of a Location or Alarm, whichever of its two forms supplied it.
struct FieldValue {
  bool present = false;
  std::string text;
};

// Where the parser stands. `Scalar` collects the text of a field element; `Skip` swallows an
// ignored element with everything inside it, counting depth instead of growing the stack.
enum class FrameKind { Root, Location, Alarm, Scalar, Skip };

// Which list elements may still come: a run of list elements ends at the first element of
// another name, after which a further list element is an error.
enum class ListState { NotStarted, Running, Ended };

struct Frame {
  explicit Frame(FrameKind k) : kind(k) {}
  FrameKind kind;
  ListState list = ListState::NotStarted;
  FieldValue fields[3];
  Field scalar_field = Field::Code;  // Scalar: which field of the parent this element fills
  std::string text;                  // Scalar: the pieces of text seen so far, untrimmed
  std::size_t skip_depth = 0;
  std::vector<DocumentAlarm> alarms;  // Location only
};

class DocumentReader {
 public:
  explicit DocumentReader(XML_Parser parser) : parser_(parser) {}

  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char** attributes) {
    guarded(self, [&](DocumentReader& reader) { reader.start_element(name, attributes); });
  }
  static void XMLCALL on_end(void* self, const XML_Char*) {
    guarded(self, [](DocumentReader& reader) { reader.end_element(); });
  }
  static void XMLCALL on_text(void* self, const XML_Char* text, int length) {
    guarded(self, [&](DocumentReader& reader) {
      reader.character_data(std::string_view(text, static_cast<std::size_t>(length)));
    });
  }

  bool failed() const { return error_.has_value() || out_of_memory_; }
  std::string error() const { return error_ ? *error_ : "out of memory while reading"; }
  bool finished() const { return finished_; }
  DefinitionsDocument take_document() { return std::move(document_); }

  // Records the first failure with the parser's position and stops the parser.
  void fail(std::string what) {
    if (failed()) return;
    error_ = fmt::format("{} at line {}, column {}", what, XML_GetCurrentLineNumber(parser_),
                         XML_GetCurrentColumnNumber(parser_) + 1);
    XML_StopParser(parser_, XML_FALSE);
  }

 private:
  // Allocation failures are the only exceptions here; they must not cross Expat's C frames.
  template <class Step>
  static void guarded(void* self, Step step) {
    auto* reader = static_cast<DocumentReader*>(self);
    try {
      step(*reader);
    } catch (...) {
      // Recording a description could throw again; a flag cannot.
      reader->out_of_memory_ = true;
      XML_StopParser(reader->parser_, XML_FALSE);
    }
  }

  void start_element(std::string_view qualified, const XML_Char** attributes) {
    if (failed() || finished_) return;
    auto name = local_name(qualified);
    if (stack_.empty()) {
      stack_.push_back(Frame{FrameKind::Root});
      return;
    }
    Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::Skip:
        ++top.skip_depth;
        return;
      case FrameKind::Scalar:
        fail(fmt::format("unexpected element `{}` inside field `{}`", name,
                         field_name(top.scalar_field)));
        return;
      case FrameKind::Root:
        if (!enter_list_element(top, name, "Location")) return;
        if (name == "Location") {
          open_record(FrameKind::Location, attributes);
        } else {
          push_skip();
        }
        return;
      case FrameKind::Location:
        if (!enter_list_element(top, name, "Alarm")) return;
        if (name == "Alarm") {
          open_record(FrameKind::Alarm, attributes);
        } else if (name == "Code" || name == "Name") {
          open_scalar(top, name == "Code" ? Field::Code : Field::Name);
        } else {
          push_skip();
        }
        return;
      case FrameKind::Alarm:
        if (name == "Code") {
          open_scalar(top, Field::Code);
        } else if (name == "Name") {
          open_scalar(top, Field::Name);
        } else if (name == "GroupDelay") {
          open_scalar(top, Field::GroupDelay);
        } else {
          push_skip();
        }
        return;
    }
  }

  // Moves the list state of `parent` past the element `name`; false (after failing) when it is
  // a list element that comes after the run of its list has ended.
  bool enter_list_element(Frame& parent, std::string_view name, std::string_view list_name) {
    if (name == list_name) {
      if (parent.list == ListState::Ended) {
        fail(fmt::format("duplicate field `{}`: its elements must stand together", list_name));
        return false;
      }
      parent.list = ListState::Running;
    } else if (parent.list == ListState::Running) {
      parent.list = ListState::Ended;
    }
    return true;
  }

  void push_skip() { stack_.push_back(Frame{FrameKind::Skip}); }

  void open_record(FrameKind kind, const XML_Char** attributes) {
    Frame frame{kind};
    for (auto attribute = attributes; *attribute; attribute += 2) {
      std::string_view qualified = attribute[0];
      if (is_namespace_declaration(qualified)) continue;
      auto name = local_name(qualified);
      std::optional<Field> field;
      if (name == "Code") {
        field = Field::Code;
      } else if (name == "Name") {
        field = Field::Name;
      } else if (name == "GroupDelay" && kind == FrameKind::Alarm) {
        field = Field::GroupDelay;
      } else if (name == "Alarm" && kind == FrameKind::Location) {
        fail("invalid type: attribute `Alarm`, expected a sequence of elements");
        return;
      }
      if (!field) continue;
      if (!set_field(frame, *field, attribute[1])) return;
    }
    stack_.push_back(std::move(frame));
  }

  void open_scalar(Frame& parent, Field field) {
    if (parent.fields[static_cast<int>(field)].present) {
      fail(fmt::format("duplicate field `{}`", field_name(field)));
      return;
    }
    Frame frame{FrameKind::Scalar};
    frame.scalar_field = field;
    stack_.push_back(std::move(frame));
  }

  bool set_field(Frame& frame, Field field, std::string_view value) {
    auto& slot = frame.fields[static_cast<int>(field)];
    if (slot.present) {
      fail(fmt::format("duplicate field `{}`", field_name(field)));
      return false;
    }
    slot.present = true;
    slot.text = value;
    return true;
  }

  void character_data(std::string_view text) {
    if (failed() || finished_ || stack_.empty()) return;
    Frame& top = stack_.back();
    if (top.kind == FrameKind::Scalar) top.text.append(text);
  }

  void end_element() {
    if (failed() || finished_) return;
    Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::Skip:
        if (top.skip_depth > 0) {
          --top.skip_depth;
          return;
        }
        stack_.pop_back();
        return;
      case FrameKind::Scalar: {
        auto field = top.scalar_field;
        std::string value(text::trim(top.text));
        stack_.pop_back();
        set_field(stack_.back(), field, value);
        return;
      }
      case FrameKind::Alarm: {
        auto alarm = finish_alarm(top);
        stack_.pop_back();
        if (alarm) stack_.back().alarms.push_back(std::move(*alarm));
        return;
      }
      case FrameKind::Location: {
        auto location = finish_location(top);
        stack_.pop_back();
        if (location) document_.locations.push_back(std::move(*location));
        return;
      }
      case FrameKind::Root:
        stack_.pop_back();
        finished_ = true;
        // Whatever follows the root is never read, not even to check that it is well formed.
        XML_StopParser(parser_, XML_FALSE);
        return;
    }
  }

  [[nodiscard]] std::optional<std::uint32_t> required_number(Frame& frame, Field field) {
    auto& slot = frame.fields[static_cast<int>(field)];
    if (!slot.present) {
      fail(fmt::format("missing field `{}`", field_name(field)));
      return std::nullopt;
    }
    return number(slot.text, field);
  }

  [[nodiscard]] std::optional<std::uint32_t> number(const std::string& value, Field field) {
    auto parsed = text::parse_u32(value);
    if (!parsed) {
      fail(fmt::format("invalid value {} for field `{}`, expected an unsigned 32-bit integer",
                       text::debug_quoted(value), field_name(field)));
    }
    return parsed;
  }

  [[nodiscard]] std::optional<std::string> required_text(Frame& frame, Field field) {
    auto& slot = frame.fields[static_cast<int>(field)];
    if (!slot.present) {
      fail(fmt::format("missing field `{}`", field_name(field)));
      return std::nullopt;
    }
    return std::move(slot.text);
  }

  [[nodiscard]] std::optional<DocumentAlarm> finish_alarm(Frame& frame) {
    auto code = required_number(frame, Field::Code);
    if (!code) return std::nullopt;
    auto name = required_text(frame, Field::Name);
    if (!name) return std::nullopt;
    DocumentAlarm alarm{*code, std::move(*name), 0};
    auto& delay = frame.fields[static_cast<int>(Field::GroupDelay)];
    if (delay.present) {
      auto value = number(delay.text, Field::GroupDelay);
      if (!value) return std::nullopt;
      alarm.group_delay = *value;
    }
    return alarm;
  }

  [[nodiscard]] std::optional<DocumentLocation> finish_location(Frame& frame) {
    auto code = required_number(frame, Field::Code);
    if (!code) return std::nullopt;
    auto name = required_text(frame, Field::Name);
    if (!name) return std::nullopt;
    return DocumentLocation{*code, std::move(*name), std::move(frame.alarms)};
  }

  XML_Parser parser_;
  std::vector<Frame> stack_;
  DefinitionsDocument document_;
  std::optional<std::string> error_;
  bool out_of_memory_ = false;
  bool finished_ = false;
};

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

std::string expat_error(XML_Parser parser) {
  return fmt::format("{} at line {}, column {}", XML_ErrorString(XML_GetErrorCode(parser)),
                     XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser) + 1);
}

// Reads the open file into a document, or the description of why it could not.
[[nodiscard]] tl::expected<DefinitionsDocument, std::string> read_document(os::File& file) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) return tl::make_unexpected(std::string("out of memory creating the XML parser"));
  DocumentReader reader(parser.get());
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), &DocumentReader::on_start, &DocumentReader::on_end);
  XML_SetCharacterDataHandler(parser.get(), &DocumentReader::on_text);

  char buffer[read_buffer_bytes];
  std::uint64_t total = 0;
  for (;;) {
    auto got = file.read_some(buffer, sizeof buffer);
    if (!got) return tl::make_unexpected("read error: " + os::error_text(got.error()));
    total += *got;
    if (total > max_definitions_bytes) {
      return tl::make_unexpected(fmt::format(
          "the file grew past the limit of {} bytes while it was read", max_definitions_bytes));
    }
    bool last = *got == 0;
    auto status =
        XML_Parse(parser.get(), buffer, static_cast<int>(*got), last ? XML_TRUE : XML_FALSE);
    if (reader.failed()) return tl::make_unexpected(reader.error());
    if (reader.finished()) return reader.take_document();
    if (status != XML_STATUS_OK) return tl::make_unexpected(expat_error(parser.get()));
    // Not reached with Expat: the final piece either closes the root or is an error.
    if (last) return tl::make_unexpected(std::string("unexpected end of document"));
  }
}

ZefConfig build_model(const DefinitionsDocument& document) {
  ZefConfig config;
  bool taken = false;
  for (const auto& location : document.locations) {
    // The system location is the loader's own; the file cannot redefine it or its alarms.
    if (location.code == zefvx_location_id) continue;
    taken = true;
    config.locations[location.code] = ZefLocation{location.code, location.name};
    for (const auto& alarm : location.alarms) {
      config.categories[{location.code, alarm.code}] =
          ZefCategory{location.code, alarm.code, alarm.name, alarm.group_delay};
    }
  }
  if (taken) {
    config.locations[zefvx_location_id] = ZefLocation{zefvx_location_id, "ZEF VX"};
    config.categories[{zefvx_location_id, 8}] =
        ZefCategory{zefvx_location_id, 8, "Connection to VX-server lost", 0};
    config.categories[{zefvx_location_id, 9}] =
        ZefCategory{zefvx_location_id, 9, "Unassigned alarms in ZEF-VX", 0};
  }
  return config;
}

class Dumper {
 public:
  std::string take() { return std::move(out_); }

  void config(const ZefConfig& config) {
    out_ += "ZefConfig {\n";
    ++depth_;
    field("locations");
    map(
        config.locations, [this](std::uint32_t key) { number(key); },
        [this](const ZefLocation& l) { location(l); });
    out_ += ",\n";
    field("categories");
    map(
        config.categories, [this](const CategoryKey& key) { category_key(key); },
        [this](const ZefCategory& c) { category(c); });
    out_ += ",\n";
    --depth_;
    out_ += "}";
  }

 private:
  void indent() { out_.append(depth_ * 4, ' '); }

  void field(std::string_view name) {
    indent();
    out_ += name;
    out_ += ": ";
  }

  void number(std::uint32_t value) { fmt::format_to(std::back_inserter(out_), "{}", value); }

  void number_field(std::string_view name, std::uint32_t value) {
    field(name);
    number(value);
    out_ += ",\n";
  }

  void string_field(std::string_view name, const std::string& value) {
    field(name);
    text::append_quoted(out_, value);
    out_ += ",\n";
  }

  template <class Map, class WriteKey, class WriteValue>
  void map(const Map& entries, WriteKey write_key, WriteValue write_value) {
    if (entries.empty()) {
      out_ += "{}";
      return;
    }
    out_ += "{\n";
    ++depth_;
    for (const auto& [key, value] : entries) {
      indent();
      write_key(key);
      out_ += ": ";
      write_value(value);
      out_ += ",\n";
    }
    --depth_;
    indent();
    out_ += "}";
  }

  void category_key(const CategoryKey& key) {
    out_ += "(\n";
    ++depth_;
    indent();
    number(key.first);
    out_ += ",\n";
    indent();
    number(key.second);
    out_ += ",\n";
    --depth_;
    indent();
    out_ += ")";
  }

  void location(const ZefLocation& location) {
    out_ += "ZefLocation {\n";
    ++depth_;
    number_field("id", location.id);
    string_field("name", location.name);
    --depth_;
    indent();
    out_ += "}";
  }

  void category(const ZefCategory& category) {
    out_ += "ZefCategory {\n";
    ++depth_;
    number_field("location_id", category.location_id);
    number_field("id", category.id);
    string_field("name", category.name);
    number_field("group_delay", category.group_delay);
    --depth_;
    indent();
    out_ += "}";
  }

  std::string out_;
  std::size_t depth_ = 0;
};

}  // namespace

std::string DefinitionsError::text() const {
  switch (kind) {
    case DefinitionsErrorKind::FileNotFound:
      return "The file '" + path + "' could not be found";
    case DefinitionsErrorKind::XmlError:
      return "Invalid XML detected";
    case DefinitionsErrorKind::Unreadable:
      return "The file '" + path + "' could not be opened: " + reason;
    case DefinitionsErrorKind::TooLarge:
      return fmt::format(
          "The file '{}' is {} bytes, over the limit of {} bytes for a definitions file", path,
          size, max_definitions_bytes);
  }
  return "Invalid XML detected";
}

tl::expected<ZefConfig, DefinitionsError> load_definitions(
    const std::string& path, std::chrono::milliseconds held_patience) {
  // Only regular files are read, so a FIFO, a device or a directory cannot keep the reader busy
  // for ever.
  auto file = os::File::open_for_reading(path);
  constexpr auto pause = std::chrono::milliseconds(100);
  for (auto waited = std::chrono::milliseconds(0);
       !file && os::is_held_by_another(file.error()) && waited < held_patience; waited += pause) {
    std::this_thread::sleep_for(pause);
    file = os::File::open_for_reading(path);
  }
  if (!file) {
    if (os::is_missing(file.error())) {
      return tl::make_unexpected(DefinitionsError{DefinitionsErrorKind::FileNotFound, path, 0, {}});
    }
    return tl::make_unexpected(
        DefinitionsError{DefinitionsErrorKind::Unreadable, path, 0, os::error_text(file.error())});
  }
  // Only regular files are read. What else is there (a directory, a FIFO) is "not found" as a
  // definitions file, as it always was.
  if (file->kind() != os::FileKind::Regular) {
    return tl::make_unexpected(DefinitionsError{DefinitionsErrorKind::FileNotFound, path, 0, {}});
  }
  // Refused before a byte is parsed: memory and time grow with the file.
  if (auto size = file->size(); size && *size > max_definitions_bytes) {
    return tl::make_unexpected(DefinitionsError{DefinitionsErrorKind::TooLarge, path, *size, {}});
  }
  auto document = read_document(*file);
  if (!document) {
    loggers::get("tessarune::zefdef::zefdef")
        ->error("failed to deserialize zefdefs: {}", document.error());
    return tl::make_unexpected(DefinitionsError{DefinitionsErrorKind::XmlError, {}, 0, {}});
  }
  return build_model(*document);
}

std::string dump(const ZefConfig& config) {
  Dumper dumper;
  dumper.config(config);
  return dumper.take();
}

}  // namespace tessarune::zefdef
