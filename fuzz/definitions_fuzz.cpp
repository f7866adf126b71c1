// The definitions file: whatever an editor may save as zefdef.xml.
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "logger.hpp"
#include "zefdef/zefdef.hpp"

namespace {

using tessarune::fuzz::check;
using tessarune::fuzz::xml_attribute;
using namespace tessarune::zefdef;

class CountingSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  std::vector<std::string> messages;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    messages.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

// The loader reads a path; an in-memory file rewritten per input keeps the disk out of the run.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("zefdef.xml", MFD_CLOEXEC)) {
    check(fd_ >= 0, "memfd_create failed");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& write(std::string_view content) {
    check(ftruncate(fd_, 0) == 0, "ftruncate failed");
    std::size_t done = 0;
    while (done < content.size()) {
      auto n = pwrite(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
      check(n > 0, "pwrite failed");
      done += static_cast<std::size_t>(n);
    }
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

// The model written back as a document in attribute form, which must load to the same model.
std::string as_document(const ZefConfig& config) {
  std::string out = "<zefdef>";
  for (const auto& [id, location] : config.locations) {
    if (id == 9999) continue;
    out += "<Location" + xml_attribute("Code", std::to_string(id)) +
           xml_attribute("Name", location.name) + ">";
    for (auto it = config.categories.lower_bound({id, 0});
         it != config.categories.end() && it->first.first == id; ++it) {
      out += "<Alarm" + xml_attribute("Code", std::to_string(it->second.id)) +
             xml_attribute("Name", it->second.name) +
             xml_attribute("GroupDelay", std::to_string(it->second.group_delay)) + "/>";
    }
    out += "</Location>";
  }
  return out + "</zefdef>";
}

void check_model(const ZefConfig& config) {
  for (const auto& [id, location] : config.locations) {
    check(id == location.id, "a location is filed under another id");
    check(tessarune::text::is_valid_utf8(location.name), "a location name is not UTF-8");
  }
  for (const auto& [key, category] : config.categories) {
    check(key.first == category.location_id && key.second == category.id,
          "a category is filed under another key");
    check(config.locations.contains(category.location_id), "a category has no location");
    check(tessarune::text::is_valid_utf8(category.name), "a category name is not UTF-8");
  }
  // The system location and its two alarms come with any location from the file, and only so.
  const bool any = !config.locations.empty();
  check(any == config.locations.contains(9999), "the system location is missing or alone");
  if (!any) {
    check(config.categories.empty(), "categories without locations");
    return;
  }
  check(config.locations.at(9999).name == "ZEF VX", "the system location was redefined");
  std::size_t system_categories = 0;
  for (auto it = config.categories.lower_bound({9999, 0});
       it != config.categories.end() && it->first.first == 9999; ++it) {
    ++system_categories;
  }
  check(system_categories == 2 &&
            config.categories.at({9999, 8}).name == "Connection to VX-server lost" &&
            config.categories.at({9999, 9}).name == "Unassigned alarms in ZEF-VX",
        "the system alarms were redefined");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryFile file;
  static auto sink = [] {
    auto s = std::make_shared<CountingSink>();
    tessarune::loggers::set_sinks({s});
    return s;
  }();
  sink->messages.clear();

  auto config =
      load_definitions(file.write(std::string_view(reinterpret_cast<const char*>(data), size)));
  if (!config) {
    check(config.error().kind == DefinitionsErrorKind::XmlError, "a written file was not found");
    check(sink->messages.size() == 1 &&
              sink->messages[0].starts_with("failed to deserialize zefdefs: "),
          "a failed load did not log exactly one description");
    check(config.error().text().starts_with("Invalid XML detected: ") &&
              sink->messages[0].find(config.error().reason) != std::string::npos,
          "the error and its log line do not name the same cause");
    return 0;
  }
  check(sink->messages.empty(), "a successful load logged");
  check_model(*config);
  (void)dump(*config);

  auto again = load_definitions(file.write(as_document(*config)));
  check(again && *again == *config, "the model did not read back from its own document");
  return 0;
}
