// zefdef: the definitions file zefdef.xml, and the model read from it that names and groups alarms.
// It only reads; service/zefdef mirrors the model into the back end.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "base/xml_reader.hpp"

namespace tessarune::zefdef {

struct ZefLocation {
  std::uint32_t id = 0;
  std::string name;
  bool operator==(const ZefLocation&) const = default;
};

struct ZefCategory {
  std::uint32_t location_id = 0;
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t group_delay = 0;
  bool operator==(const ZefCategory&) const = default;
};

// The location number ZefVX uses for itself: the loader adds it with two built-in categories,
// and the alarm relay drops ZefVX's report about itself there.
inline constexpr std::uint32_t zefvx_location_id = 9999;

using CategoryKey = std::pair<std::uint32_t, std::uint32_t>;  // (location id, category id)

// The whole model; a plain value, copied whole when it is published.
struct ZefConfig {
  std::map<std::uint32_t, ZefLocation> locations;
  std::map<CategoryKey, ZefCategory> categories;
  bool operator==(const ZefConfig&) const = default;
};

// The largest definitions file that is read. A large site's file is a few hundred KB (1,000
// locations of 5 alarms make about 400 KB); parsing takes about 20 times the file's size in
// memory, so a file far past any site's (an export gone wrong, a wrong file) is refused unread.
inline constexpr std::uint64_t max_definitions_bytes = 4 * 1024 * 1024;

// How long an open is tried again while another program holds the file without sharing it: a
// copy, robocopy or an export tool on Windows holds it so while it writes.
inline constexpr std::chrono::milliseconds held_file_patience{5000};

// FileNotFound: nothing at the path, or no regular file there. Unreadable: a file there that
// cannot be opened (access denied, held by another program), with the system's reason.
enum class DefinitionsErrorKind { FileNotFound, XmlError, TooLarge, Unreadable };

struct DefinitionsError {
  DefinitionsErrorKind kind;
  std::string path;        // FileNotFound, TooLarge, Unreadable: the path exactly as configured
  std::uint64_t size = 0;  // TooLarge: the file's size
  // Unreadable: the system's text. XmlError: why the document did not deserialise (malformed
  // XML, a missing or duplicate field, a number that does not parse, a read error).
  std::string reason;
  // XmlError: where in the document, when the cause lies in the document.
  std::optional<xml_reader::Position> position = std::nullopt;
  // "The file '<path>' could not be found", "Invalid XML detected: <reason> at line <L> column
  // <C>" (without the position when there is none), "The file '<path>' is <size> bytes, over the
  // limit of 4194304 bytes for a definitions file", or "The file '<path>' could not be opened:
  // <reason>".
  std::string text() const;
};

// Reads the whole file afresh; never a partial model. A document that does not deserialise is
// logged ("failed to deserialize zefdefs: <reason> at line <L>, column <C>", or the reason alone)
// before XmlError is returned. A file
// over max_definitions_bytes is refused before it is parsed (TooLarge). A file held by another
// program is tried again for up to `held_patience`, blocking the calling thread (the
// definitions are read on the blocking pool).
[[nodiscard]] tl::expected<ZefConfig, DefinitionsError> load_definitions(
    const std::string& path, std::chrono::milliseconds held_patience = held_file_patience);

// The multi-line text dump of the model, as logged after "new zefdefs: ".
std::string dump(const ZefConfig& config);

}  // namespace tessarune::zefdef
