#include "zefdef/zefdef.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/loggers.hpp"
#include "base/text.hpp"
#include "base/xml_reader.hpp"
#include "platform/os.hpp"

namespace tessarune::zefdef {
namespace {

constexpr std::size_t read_buffer_bytes = 8192;
// The longest cause a definitions error keeps of what the XML reader said.
constexpr std::size_t max_cause_bytes = 1000;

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

class DocumentHandler : public xml_reader::Handler {
 public:
  DefinitionsDocument take_document() { return std::move(document_); }

  void start_element(std::string_view qualified,
                     const xml_reader::Attributes& attributes) override {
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
        refuse(fmt::format("unexpected element `{}` inside field `{}`", name,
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

  void text(std::string_view piece) override {
    if (stack_.empty()) return;
    Frame& top = stack_.back();
    if (top.kind == FrameKind::Scalar) top.text.append(piece);
  }

  void end_element() override {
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
        // The reader stops here: whatever follows the root is never read.
        stack_.pop_back();
        return;
    }
  }

 private:
  // Moves the list state of `parent` past the element `name`; false (after failing) when it is
  // a list element that comes after the run of its list has ended.
  bool enter_list_element(Frame& parent, std::string_view name, std::string_view list_name) {
    if (name == list_name) {
      if (parent.list == ListState::Ended) {
        refuse(fmt::format("duplicate field `{}`: its elements must stand together", list_name));
        return false;
      }
      parent.list = ListState::Running;
    } else if (parent.list == ListState::Running) {
      parent.list = ListState::Ended;
    }
    return true;
  }

  void push_skip() { stack_.push_back(Frame{FrameKind::Skip}); }

  void open_record(FrameKind kind, const xml_reader::Attributes& attributes) {
    Frame frame{kind};
    for (const auto& [qualified, value] : attributes) {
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
        refuse("invalid type: attribute `Alarm`, expected a sequence of elements");
        return;
      }
      if (!field) continue;
      if (!set_field(frame, *field, value)) return;
    }
    stack_.push_back(std::move(frame));
  }

  void open_scalar(Frame& parent, Field field) {
    if (parent.fields[static_cast<int>(field)].present) {
      refuse(fmt::format("duplicate field `{}`", field_name(field)));
      return;
    }
    Frame frame{FrameKind::Scalar};
    frame.scalar_field = field;
    stack_.push_back(std::move(frame));
  }

  bool set_field(Frame& frame, Field field, std::string_view value) {
    auto& slot = frame.fields[static_cast<int>(field)];
    if (slot.present) {
      refuse(fmt::format("duplicate field `{}`", field_name(field)));
      return false;
    }
    slot.present = true;
    slot.text = value;
    return true;
  }

  [[nodiscard]] std::optional<std::uint32_t> required_number(Frame& frame, Field field) {
    auto& slot = frame.fields[static_cast<int>(field)];
    if (!slot.present) {
      refuse(fmt::format("missing field `{}`", field_name(field)));
      return std::nullopt;
    }
    return number(slot.text, field);
  }

  [[nodiscard]] std::optional<std::uint32_t> number(const std::string& value, Field field) {
    auto parsed = text::parse_u32(value);
    if (!parsed) {
      refuse(fmt::format("invalid value {} for field `{}`, expected an unsigned 32-bit integer",
                         text::debug_quoted(value), field_name(field)));
    }
    return parsed;
  }

  [[nodiscard]] std::optional<std::string> required_text(Frame& frame, Field field) {
    auto& slot = frame.fields[static_cast<int>(field)];
    if (!slot.present) {
      refuse(fmt::format("missing field `{}`", field_name(field)));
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

  std::vector<Frame> stack_;
  DefinitionsDocument document_;
};

DefinitionsError xml_error(std::string description,
                           std::optional<xml_reader::Position> position = std::nullopt) {
  return DefinitionsError{DefinitionsErrorKind::XmlError, {}, 0, std::move(description), position};
}

// Reads the open file into a document, or the XmlError that says why it could not.
[[nodiscard]] tl::expected<DefinitionsDocument, DefinitionsError> read_document(os::File& file) {
  DocumentHandler handler;
  xml_reader::Reader reader(handler, xml_reader::Reader::Encoding::AsDeclared);
  char buffer[read_buffer_bytes];
  std::uint64_t total = 0;
  for (;;) {
    auto got = file.read_some(buffer, sizeof buffer);
    if (!got) return tl::make_unexpected(xml_error("read error: " + os::error_text(got.error())));
    total += *got;
    if (total > max_definitions_bytes) {
      return tl::make_unexpected(xml_error(fmt::format(
          "the file grew past the limit of {} bytes while it was read", max_definitions_bytes)));
    }
    auto read = reader.feed(std::string_view(buffer, *got), *got == 0);
    if (!read) {
      auto& error = read.error();
      if (error.kind == xml_reader::ReadErrorKind::OutOfMemory) {
        return tl::make_unexpected(xml_error(std::move(error.description)));
      }
      // The cause may quote a value of the file, as long as the file is: it goes into the log,
      // the update line and every readiness answer, so it is cut like any text a file makes.
      return tl::make_unexpected(
          xml_error(loggers::cut_for_log(error.description, max_cause_bytes), error.position));
    }
    if (*read) return handler.take_document();
  }
}

// The cause with its place in the document when it has one, `separator` between line and column.
std::string cause(const DefinitionsError& error, std::string_view separator) {
  if (!error.position) return error.reason;
  return fmt::format("{} at line {}{}column {}", error.reason, error.position->line, separator,
                     error.position->column);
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
      return "Invalid XML detected: " + cause(*this, " ");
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
        ->error("failed to deserialize zefdefs: {}", cause(document.error(), ", "));
    return tl::make_unexpected(std::move(document.error()));
  }
  return build_model(*document);
}

std::string dump(const ZefConfig& config) {
  Dumper dumper;
  dumper.config(config);
  return dumper.take();
}

}  // namespace tessarune::zefdef
