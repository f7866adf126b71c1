// app: the service once its runtime runs, in four parts, in the order of the road: (1) the
// start-up and the run, until its stop; (2) the listener and its accept loop; (3) the task of one
// connection; (4) the definitions loop. A newcomer starts here.
//
// Every task of the application runs on the one runtime thread. The back-end calls (an alarm, a
// watchdog kick, each request of the definitions mirror) are synchronous and made straight from
// these tasks, so each one holds that thread, for up to about 5 seconds, and nothing else moves
// meanwhile. That is by design: back-end calls never overlap, and alarms reach the back end in
// the order in which they were read. Work of many calls (the mirror, a restore) gives way to the
// connections' messages between two of its calls: see base/between_calls.hpp.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <tuple>

#include "base/awaiting.hpp"
#include "base/between_calls.hpp"
#include "base/loggers.hpp"
#include "base/metrics.hpp"
#include "base/stop_signal.hpp"
#include "platform/listen_socket.hpp"
#include "platform/os.hpp"
#include "platform/watcher.hpp"
#include "segment_reader.hpp"
#include "service/zefdef.hpp"

namespace tessarune::restapi {
class RestClient;
}

namespace tessarune::status_server {
class StatusServer;
}

namespace tessarune::app {

// ---- Shared by the parts ----

using awaiting::use_nothrow;

// The logger of the `tessarune::app` target.
const std::shared_ptr<spdlog::logger>& app_log();

// "30 s"; "250 ms" for the short times that tests use.
[[nodiscard]] std::string delay_text(std::chrono::milliseconds delay);

// "a.b.c.d:port" or "[v6]:port", as peers appear in the log.
[[nodiscard]] std::string peer_text(const asio::ip::tcp::endpoint& peer);

// Completion of a detached task: an escaped exception is logged as "<what_failed>: <text>",
// never rethrown into the runtime.
void log_exception(std::exception_ptr e, std::string_view what_failed);

// ---- 1. Start-up and run ----

// How a run of the application ended, as the service host reports it.
enum class RunEnd { Stopped, Failed };

struct RunResult {
  RunEnd end = RunEnd::Failed;
  // Why a failed run ended: the text of the error line that said so, when there was one.
  std::string reason;
};

class OpenClients;

// What the run tells its host, and what it learns of a stop while it holds the runtime thread.
struct RunEvents {
  // Called once, on the runtime thread, when the start-up is done: the listener is bound and
  // the definitions file is watched. Never called for a run that fails to start.
  std::function<void()> started;
  // Looked at between two back-end requests of a mirror or a restore.
  stop_signal::StopFlag stop;
  // Called on the runtime thread each time the start tries its port again: the host shows
  // progress meanwhile.
  std::function<void()> still_starting;
  // How long a port in use (or, on Windows, an address not yet assigned) is tried again before
  // the start fails. A Windows service waits out the TIME_WAIT of a previous run's connections.
  std::chrono::milliseconds bind_patience = listen_socket::in_use_patience;
  // The run's client connections, which serve_until_stopped closes at a stop; made by the run
  // when not given.
  std::shared_ptr<OpenClients> open_clients;
};

// The whole run: settings, shared objects, the listener, then the accept loop beside the
// definitions loop. Returns only when something failed; its error is the text of the error line
// logged for it. With StatusAddress set it starts the status listener into `status`, which the
// caller keeps past the run so that the listener can still tell that the service is stopping.
[[nodiscard]] asio::awaitable<tl::expected<void, std::string>> run_application(
    asio::thread_pool& blocking, std::unique_ptr<status_server::StatusServer>& status,
    RunEvents events = {});

// The top-level task: runs the application until the stop signal arrives (or its sender is
// destroyed) or the application ends by itself; logs "Server shutting down" either way. The
// events are passed on to the run (their stop flag is the signal's own).
[[nodiscard]] asio::awaitable<RunResult> serve_until_stopped(stop_signal::StopReceiver stop,
                                                             asio::thread_pool& blocking,
                                                             RunEvents events = {});

// ---- 2. The listener and its accept loop ----

// Resolves ServerAddress ("host:port", "a.b.c.d:port", "[v6]:port") and binds the first address
// that can be bound and put into the listening state. Host names are looked up on `blocking`.
// A port in use (see os::bind_may_succeed_later) is tried again for `patience`, waiting on the
// runtime (a stop ends the wait), with `still_trying` called before each new try.
[[nodiscard]] asio::awaitable<tl::expected<asio::ip::tcp::acceptor, std::string>> bind_listener(
    std::string address, asio::thread_pool& blocking,
    std::chrono::milliseconds patience = listen_socket::in_use_patience,
    std::function<void()> still_trying = {});

// ---- 3. A connection ----

// How a connection's input ended.
enum class InputEnd {
  EndOfStream,  // the peer closed and every segment it sent was handed out
  TooLong,      // a segment passed max_segment_bytes without its CR
  TimedOut,     // a started segment went without its CR for longer than its time
  ReadFailed,
};

// What a connection may take of the service: a started segment's time.
struct ConnectionLimits {
  // From the first byte of a segment to its CR. ZefVX sends a message in one go; bytes that stay
  // unfinished for longer hold a connection (and its buffer) for nothing. A connection that is
  // idle between segments has no limit.
  std::chrono::milliseconds segment_time{std::chrono::seconds(60)};
};

// One connection's input: the bytes not yet handed out, and since when a started segment waits
// for its CR.
struct ConnectionInput {
  segment_reader::SegmentReader reader;
  std::optional<std::chrono::steady_clock::time_point> segment_started;
};

// The next CR-ended segment of `socket`, without its CR, or how the input ended. Bytes after the
// last CR form one final segment when the peer closes. The segment is a view into `input.reader`,
// valid until the next call. The length limit holds however the peer's bytes were cut into reads;
// a segment unfinished `limits.segment_time` after its first byte ends the input (TimedOut).
// `in_hand` is let go while the call waits for the peer and held from when bytes came.
[[nodiscard]] asio::awaitable<tl::expected<std::string_view, InputEnd>> read_segment(
    asio::ip::tcp::socket& socket, ConnectionInput& input, const ConnectionLimits& limits,
    between_calls::MessageInHand& in_hand);

// Serves one connection until end of stream, a read error or a failed write. One segment at a
// time: the next is read only after the previous one's reply has been written.
// While a message is in hand (read, handled, its reply written), long work of the service does
// not start its next back-end call (see between_calls). `in_hand` is the hold taken when the
// connection was accepted.
template <class MessageHandler>
asio::awaitable<void> serve_client(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                   MessageHandler service, ConnectionLimits limits = {},
                                   between_calls::MessageInHand in_hand = {}) {
  const auto& log = app_log();
  auto& counts = metrics::global();
  counts.connections_open.add(1);
  // Counted down however the task ends, its destruction at shutdown included.
  struct OpenConnection {
    metrics::Metrics& counts;
    ~OpenConnection() { counts.connections_open.add(-1); }
  } open{counts};
  ConnectionInput input;
  // Replies are tried without waiting first (see below); the socket's reads stay asynchronous.
  asio::error_code blocking_ec;
  socket.non_blocking(true, blocking_ec);
  for (;;) {
    auto segment = co_await read_segment(socket, input, limits, in_hand);
    if (!segment) {
      switch (segment.error()) {
        case InputEnd::EndOfStream:
          log->info("client ({}) disconnected", peer_text(peer));
          break;
        case InputEnd::TooLong:
          counts.segments_too_long.add();
          log->error(
              "Handling client error: segment longer than {} bytes without a carriage return",
              segment_reader::max_segment_bytes);
          break;
        case InputEnd::TimedOut:
          counts.segments_unfinished.add();
          log->error("Handling client error: segment without a carriage return for {}",
                     delay_text(limits.segment_time));
          break;
        case InputEnd::ReadFailed:
          break;  // a read error ends the connection silently
      }
      co_return;
    }
    const auto arrived = std::chrono::steady_clock::now();
    counts.segments_received.add();
    auto outcome = co_await service.call(*segment);
    if (!outcome) {
      counts.segments_undecodable.add();
      continue;  // undecodable: already logged, no reply
    }
    // Written at once where the socket takes it, as it nearly always does: the next message,
    // maybe already read, keeps its place ahead of the long work. Only a peer that does not read
    // its replies is waited for, and then long work goes on meanwhile.
    asio::error_code ec;
    auto written = socket.write_some(asio::buffer(*outcome), ec);
    if (ec == asio::error::would_block || (!ec && written < outcome->size())) {
      in_hand.release();
      std::size_t rest = 0;
      std::tie(ec, rest) = co_await asio::async_write(
          socket, asio::buffer(outcome->substr(ec ? 0 : written)), use_nothrow);
    }
    if (ec) {
      log->error("Handling client error: {}", os::error_text(ec));
      co_return;
    }
    counts.replies(outcome->starts_with('O') ? metrics::Reply::Ok : metrics::Reply::Error).add();
    counts.reply_duration.observe(std::chrono::steady_clock::now() - arrived);
  }
}

// ---- 4. The definitions loop ----

// How long the definitions loop waits before it tries again, each wait doubling up to its last
// while the failures go on: a mirror whose back end failed, and a watch that was lost.
struct DefinitionsRetry {
  std::chrono::milliseconds first_update{std::chrono::seconds(30)};
  std::chrono::milliseconds last_update{std::chrono::minutes(10)};
  std::chrono::milliseconds first_watch{std::chrono::seconds(1)};
  std::chrono::milliseconds last_watch{std::chrono::seconds(60)};
};

// The definitions loop: one update at start-up, then one per change the watcher reports or per
// batch of notifications it lost. A mirror that failed at the back end is tried again; a watch
// that ended (its folder removed, moved or unmounted) is set up again, then followed by an
// update. Returns only when the file cannot be watched at start-up (logged here, since that
// ends the run; the error is the logged line, "Failed to watch zefdef.xml: ..."), or when
// cancelled. `watching` is called once the file is watched, before the start-up update. An
// update whose mirror meets a raised `stop` ends between two requests and is not tried again.
// The file is read and parsed on `blocking`; the mirror gives way to alarms between its calls.
[[nodiscard]] asio::awaitable<tl::expected<void, std::string>> watch_definitions(
    std::string path, service::SharedDefinitions definitions,
    std::shared_ptr<restapi::RestClient> client, asio::any_io_executor blocking,
    DefinitionsRetry retry = {}, std::function<void()> watching = {},
    stop_signal::StopFlag stop = {});

// The handler that the definitions loop gives its watcher: every result is sent into `channel`,
// waiting while it is full; a result that cannot be delivered because the loop has gone is
// logged ("ZefDefs updated, but failed to notify handler: channel closed") and dropped.
watcher::FileWatcher::Handler definitions_handler(
    watcher::EventChannel<watcher::WatchResult> channel);

}  // namespace tessarune::app
