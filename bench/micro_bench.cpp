// micro-bench: the per-message work of the relay path that involves no I/O: decoding a segment,
// writing the alarm body, and formatting one log line.
#include <benchmark/benchmark.h>
#include <spdlog/details/log_msg.h>

#include <chrono>
#include <string>
#include <string_view>

#include "logger.hpp"
#include "restapi/alarm.hpp"
#include "service/message.hpp"

namespace {

using namespace tessarune;

void decode_message(benchmark::State& state, std::string segment) {
  for (auto _ : state) {
    auto message = service::decode_message(segment);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * segment.size()));
}

BENCHMARK_CAPTURE(decode_message, alarm, std::string("[ZEF RCVALARM,12,3,T,1,Brand hal 2]"));
// A comma inside the text and ISO 8859-1 bytes: the text is rebuilt byte by byte.
BENCHMARK_CAPTURE(decode_message, alarm_latin1,
                  std::string("[ZEF RCVALARM,12,3,R,1,Lift, verdieping 4 \xE9\xEB caf\xE9]"));
BENCHMARK_CAPTURE(decode_message, watchdog, std::string("[ZEF WD 5 "));
BENCHMARK_CAPTURE(decode_message, invalid, std::string("hello there, nothing to see"));

void alarm_body(benchmark::State& state, restapi::ApiAlarm alarm) {
  for (auto _ : state) {
    auto text = restapi::alarm_body(restapi::prepare_alarm(alarm));
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK_CAPTURE(alarm_body, typical,
                  restapi::ApiAlarm{true, "3", "12", "Brand hal 2", "Brand hal 2", "12Brand_hal_2"});
// Every cut and the unique_id clean-up have work to do.
BENCHMARK_CAPTURE(alarm_body, cut_and_cleaned,
                  restapi::ApiAlarm{false, "3", "12", std::string(150, 'm'),
                                    std::string(45, 'n') + "\"quoted\"",
                                    "12Caf\xC3\xA9 / hal.2 " + std::string(130, 'u')});

void line_format(benchmark::State& state, bool new_second_each_time) {
  auto formatter = loggers::make_line_formatter();
  const std::string_view text =
      "request = ApiAlarm { alarm_value: true, category_topic: \"3\", location_custom_id: \"12\", "
      "message: \"Brand hal 2\", name: \"Brand hal 2\", unique_id: \"12Brand_hal_2\" }";
  spdlog::details::log_msg msg("tessarune::service::log", spdlog::level::info, text);
  msg.time = std::chrono::system_clock::time_point(std::chrono::seconds(1'765'000'000)) +
             std::chrono::microseconds(123'456);
  spdlog::memory_buf_t out;
  for (auto _ : state) {
    // A new second makes the formatter redo the local time, as the first record of each second
    // does.
    if (new_second_each_time) msg.time += std::chrono::seconds(1);
    out.clear();
    formatter->format(msg, out);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK_CAPTURE(line_format, same_second, false);
BENCHMARK_CAPTURE(line_format, new_second, true);

}  // namespace

BENCHMARK_MAIN();
