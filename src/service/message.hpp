// service/message: what ZefVX sends (the decoded messages and their decoder) and the router that
// turns one received segment into the reply for it.
//
// The road of one segment, from the socket to the back end and back:
//   app::serve_client       reads up to a CR and hands the segment to its copy of the router
//   MessageService::call    logs "Received from ZefVX: ", then decode_message
//   ResponseService::call   turns the outcome of the layers below into reply_ok / reply_error
//   AlarmService::call      names and groups an Alarm (service/alarm), or
//   WatchdogService::call   makes the ApiWatchdog of an interval (service/watchdog)
//   LogService::call        logs "request = " and "response = " (service/log)
//   ClientService::call     RestClient::post_alarm / kick_watchdog (service/client)
// and the reply goes back up the same layers to serve_client, which writes it to the socket.
// Both chains are built once at start-up, by build_message_service (service/chains). The
// back-end call blocks the one runtime thread until answered (at most about 5 s), by design:
// calls never overlap, go out in arrival order, and every other task waits meanwhile.
#pragma once
#include <asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>

#include "service/response.hpp"

namespace tessarune::service {

enum class AlarmKind { Recover, General, Active };

// The variant's own name ("Recover", "General", "Active"), as debug renderings show it.
[[nodiscard]] std::string_view kind_name(AlarmKind kind);

struct Alarm {
  std::uint32_t location_id = 0;
  std::uint32_t category_id = 0;
  AlarmKind alarm_kind = AlarmKind::Recover;
  std::string message;  // UTF-8, each received byte read as ISO 8859-1
  bool operator==(const Alarm&) const = default;
};

struct Watchdog {
  std::uint32_t seconds = 0;  // the announced minutes times 60, held at 4294967295
  bool operator==(const Watchdog&) const = default;
};

using PeerMessage = std::variant<Alarm, Watchdog>;

enum class MessageError { AlarmDecodeError, WatchdogDecodeError, InvalidInput };

// "Failed to decode alarm: AlarmDecodeError", "Failed to decode watchdog: WatchdogDecodeError"
// or "Received invalid input".
[[nodiscard]] std::string_view error_text(MessageError error);

// Decodes one segment (without its carriage return). The bytes need not be UTF-8. A segment that
// starts with neither known prefix is InvalidInput; a malformed one of a known kind is that kind's
// decode error, whatever the fault.
[[nodiscard]] tl::expected<PeerMessage, MessageError> decode_message(std::string_view segment);

// The longest segment the log shows whole. A real message is far shorter: the alarm prefix, two
// numbers of ten digits, a kind, the unused field and a text of which the back end keeps 120 bytes
// at most, some 200 bytes in all; a watchdog message less. The rest leaves room for padded numbers
// and words in the kind and unused fields. A longer segment is junk: shown cut, with its length,
// a flood of the longest segments a connection takes writes a sixtieth of what it sends.
inline constexpr std::size_t max_logged_segment_bytes = 1024;

// The router every connection holds a copy of. Copies share the handlers behind them.
class MessageService {
 public:
  using AlarmHandler = std::function<asio::awaitable<std::string_view>(Alarm)>;
  using WatchdogHandler = std::function<asio::awaitable<std::string_view>(std::uint32_t)>;

  MessageService(AlarmHandler alarm, WatchdogHandler watchdog)
      : alarm_(std::move(alarm)), watchdog_(std::move(watchdog)) {}

  // Logs and decodes one segment (raw bytes, without its carriage return; it must stay alive
  // until the call completes). A decoded message completes with `reply_ok` or `reply_error`; an
  // undecodable one is logged and completes with the error's text, to which nothing is replied.
  asio::awaitable<tl::expected<std::string_view, std::string>> call(std::string_view segment);

 private:
  AlarmHandler alarm_;
  WatchdogHandler watchdog_;
};

// The outermost layer of a chain: it answers every request with reply bytes.
template <class S, class Request>
concept ReplyingService = Service<S, Request> && requires(S& s, Request r) {
  { s.call(std::move(r)) } -> std::same_as<asio::awaitable<std::string_view>>;
};

class MessageServiceBuilder {
 public:
  template <class S>
  requires ReplyingService<S, Alarm> MessageServiceBuilder& alarm_service(
      std::shared_ptr<S> service) {
    alarm_ = [service = std::move(service)](Alarm alarm) {
      return reply(service, std::move(alarm));
    };
    return *this;
  }

  template <class S>
  requires ReplyingService<S, std::uint32_t> MessageServiceBuilder& watchdog_service(
      std::shared_ptr<S> service) {
    watchdog_ = [service = std::move(service)](std::uint32_t seconds) {
      return reply(service, seconds);
    };
    return *this;
  }

  // A slot left empty is a wiring mistake in the program itself, not a run-time condition, so
  // it stops the program ("No value for alarm_service!" / "No value for watdog_service!").
  [[nodiscard]] MessageService build() const;

 private:
  // A free coroutine owning its own pointer, so the chain outlives the router copy that started
  // it.
  template <class S, class Request>
  static asio::awaitable<std::string_view> reply(std::shared_ptr<S> service, Request request) {
    co_return co_await service->call(std::move(request));
  }

  MessageService::AlarmHandler alarm_;
  MessageService::WatchdogHandler watchdog_;
};

}  // namespace tessarune::service
