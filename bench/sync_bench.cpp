// sync-bench: times one mirror of the definitions into the back end, as the service's update
// task makes it, with the log set up as in production.
//
//   sync-bench zefdef LOCATIONS ALARMS
//     Prints a definitions file with LOCATIONS locations of ALARMS alarms each.
//   sync-bench requests ZEFDEF
//     Prints the requests that the first mirror of ZEFDEF into an empty back end makes, one a
//     line in bare-curl-loop's notation (METHOD PATH [BODY]), with the same bodies.
//   sync-bench run BASE_URL TOKEN ZEFDEF
//     Loads ZEFDEF, then times sync_definitions against BASE_URL; the log goes to
//     $TESSARUNE_LOG_LOCATION/tessarune.log and standard output. Prints "seconds=<s>
//     cpu_seconds=<s>" (wall and CPU time from the first request to the last answer) on standard
//     error, since standard output carries the log, and exits 0 when the mirror succeeded.
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "logger.hpp"
#include "restapi/category.hpp"
#include "restapi/location.hpp"
#include "restapi/restclient.hpp"
#include "service/zefdef.hpp"
#include "zefdef/zefdef.hpp"

namespace {

using namespace tessarune;

int usage() {
  std::fputs(
      "usage: sync-bench zefdef LOCATIONS ALARMS\n"
      "       sync-bench requests ZEFDEF\n"
      "       sync-bench run BASE_URL TOKEN ZEFDEF\n",
      stderr);
  return 2;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int print_zefdef(long locations, long alarms) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ZefDefs>\n";
  for (long l = 1; l <= locations; ++l) {
    out += "  <Location Code=\"" + std::to_string(l) + "\" Name=\"Locatie " + std::to_string(l) +
           "\">\n";
    for (long a = 1; a <= alarms; ++a) {
      out += "    <Alarm Code=\"" + std::to_string(a) + "\" Name=\"Alarm " + std::to_string(a) +
             " van locatie " + std::to_string(l) + "\"/>\n";
    }
    out += "  </Location>\n";
  }
  out += "</ZefDefs>\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

tl::expected<zefdef::ZefConfig, std::string> load(const char* path) {
  auto config = zefdef::load_definitions(path);
  if (!config) return tl::make_unexpected(config.error().text());
  return std::move(*config);
}

int print_requests(const char* path) {
  auto config = load(path);
  if (!config) {
    std::fprintf(stderr, "sync-bench: %s\n", config.error().c_str());
    return 1;
  }
  std::string out = "GET /Locations\nGET /Categories\n";
  for (const auto& [id, location] : config->locations) {
    out += "POST /Locations ";
    out += restapi::location_body(
        restapi::prepare_location(restapi::make_location(id, location.name)));
    out += '\n';
  }
  for (const auto& [key, category] : config->categories) {
    out += "POST /Categories ";
    out += restapi::category_body(
        restapi::prepare_category(restapi::make_category(key.first, key.second, category.name)));
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int run(const char* base_url, const char* token, const char* path) {
  auto log_config = logger::build_log_config();
  if (!log_config) {
    std::fprintf(stderr, "sync-bench: %s\n", log_config.error().text.c_str());
    return 1;
  }
  if (auto installed = logger::install_logger(*log_config); !installed) {
    std::fprintf(stderr, "sync-bench: %s\n", installed.error().text.c_str());
    return 1;
  }
  auto config = load(path);
  if (!config) {
    std::fprintf(stderr, "sync-bench: %s\n", config.error().c_str());
    return 1;
  }
  restapi::RestClient client(base_url, token);

  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  // Alone on its runtime, as at a start with no ZefVX connected: the yields between calls cost
  // two trips round the queue each, which this figure includes.
  tl::expected<void, service::UpdateError> synced;
  asio::io_context runtime;
  asio::co_spawn(runtime, service::sync_definitions(client, *config),
                 [&synced](std::exception_ptr, tl::expected<void, service::UpdateError> result) {
                   synced = std::move(result);
                 });
  runtime.run();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double cpu = cpu_seconds() - cpu_start;

  if (!synced) {
    std::fprintf(stderr, "sync-bench: %s\n", synced.error().text.c_str());
    return 1;
  }
  std::fprintf(stderr, "seconds=%.6f cpu_seconds=%.6f\n", elapsed.count(), cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view mode(argv[1]);
  if (mode == "zefdef" && argc == 4) {
    long locations = std::strtol(argv[2], nullptr, 10);
    long alarms = std::strtol(argv[3], nullptr, 10);
    if (locations < 0 || alarms < 0) return usage();
    return print_zefdef(locations, alarms);
  }
  if (mode == "requests" && argc == 3) return print_requests(argv[2]);
  if (mode == "run" && argc == 5) return run(argv[2], argv[3], argv[4]);
  return usage();
}
