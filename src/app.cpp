#include "app.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "base/backoff.hpp"
#include "base/blocking_pool.hpp"
#include "base/health.hpp"
#include "base/host_port.hpp"
#include "base/log_limit.hpp"
#include "base/resolve.hpp"
#include "operations/run_config.hpp"
#include "operations/sender_filter.hpp"
#include "operations/status_server.hpp"
#include "platform/listen_socket.hpp"
#include "platform/os.hpp"
#include "platform/watcher.hpp"
#include "restapi/restclient.hpp"
#include "service/chains.hpp"
#include "service/group_state.hpp"
#include "service/message.hpp"
#include "service/zefdef.hpp"
#include "settings.hpp"

namespace tessarune::app {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// ---- Shared by the parts ----

const std::shared_ptr<spdlog::logger>& app_log() {
  static const auto log = loggers::get("tessarune::app");
  return log;
}

// The client connections open now, by socket: a stop closes them so that none holds the port in
// TIME_WAIT against the next start (os::skip_time_wait_at_close). Shared with the connections'
// tasks, which may outlive the run until the runtime is torn down.
class OpenClients : public std::enable_shared_from_this<OpenClients> {
 public:
  // Counted in while the returned token lives.
  std::shared_ptr<void> add(std::intptr_t socket) {
    std::lock_guard lock(mutex_);
    sockets_.insert(socket);
    return std::shared_ptr<void>(nullptr, [self = shared_from_this(), socket](void*) {
      std::lock_guard lock(self->mutex_);
      if (auto found = self->sockets_.find(socket); found != self->sockets_.end()) {
        self->sockets_.erase(found);
      }
    });
  }

  void skip_time_wait_at_close() {
    std::lock_guard lock(mutex_);
    for (auto socket : sockets_) os::skip_time_wait_at_close(socket);
  }

 private:
  std::mutex mutex_;
  std::multiset<std::intptr_t> sockets_;
};

void log_exception(std::exception_ptr e, std::string_view what_failed) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    app_log()->error("{}: {}", what_failed, ex.what());
  } catch (...) {
    app_log()->error("{}: unknown exception", what_failed);
  }
}

std::string delay_text(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return fmt::format("{} s", delay.count() / 1000);
  return fmt::format("{} ms", delay.count());
}

std::string peer_text(const tcp::endpoint& peer) {
  return host_port::join_host_port(peer.address().to_string(), std::to_string(peer.port()));
}

namespace {

// The listener's accept loop (part 2), which the run starts beside the definitions loop.
asio::awaitable<void> accept_loop(tcp::acceptor listener, service::MessageService service,
                                  sender_filter::AllowedSenders senders,
                                  std::shared_ptr<OpenClients> open_clients);

}  // namespace

// ---- 1. Start-up and run: the settings, the shared objects, the listener, then the two loops ----

asio::awaitable<tl::expected<void, std::string>> run_application(
    asio::thread_pool& blocking, std::unique_ptr<status_server::StatusServer>& status,
    RunEvents events) {
  const auto& log = app_log();
  const auto failed = [&log](std::string line) {
    log->error("{}", line);
    return tl::make_unexpected(std::move(line));
  };
  log->info("Step 1/7: Opening and reading configuration file (settings.xml)");
  // The settings and the files they name are read on the blocking pool; what the reading found is
  // logged here, in order, up to the first fault.
  auto load = [] { return run_config::load(std::nullopt); };
  auto config = co_await blocking_pool::run(blocking, std::move(load));
  for (const auto& step : config.steps) {
    if (const auto* finding = std::get_if<run_config::Finding>(&step)) {
      co_return failed(run_config::run_line(*finding));
    }
    const auto& note = std::get<run_config::Note>(step);
    if (note.level == run_config::Note::Level::Warning) {
      log->warn("{}", note.text);
    } else {
      log->info("{}", note.text);
    }
  }
  const settings::Settings& settings = *config.settings;
  if (settings.status_address) {
    // Started early: while the run starts, it answers that it is starting.
    auto started = status_server::StatusServer::start(*settings.status_address, health::global(),
                                                      metrics::global());
    if (!started) {
      co_return failed("Failed to start the status listener: " + started.error());
    }
    status = std::move(*started);
  }

  auto definitions = service::make_shared_definitions();
  auto rest_client = std::make_shared<restapi::RestClient>(
      settings.rest_api_url, settings.bearer_token, std::move(config.network));

  log->info("Step 3/7: Setting up message handlers");
  auto groups = service::make_group_alarms();
  std::shared_ptr<service::GroupStateFile> state_file;
  if (settings.state_file) {
    // Before the listener is bound: no alarm may meet a store that is still loading.
    state_file = std::make_shared<service::GroupStateFile>(*settings.state_file);
    state_file->write_on(blocking.get_executor());
    auto load = [state_file] { return state_file->load(); };
    *groups = co_await blocking_pool::run(blocking, std::move(load));
    metrics::global().group_alarms_stored.set(
        static_cast<std::int64_t>(service::stored_alarm_count(*groups)));
  }
  auto message_service = service::build_message_service(definitions, std::move(groups), rest_client,
                                                        std::move(state_file), events.stop);

  log->info("Step 4/7: Binding the server on {}", settings.server_address);
  auto listener = co_await bind_listener(settings.server_address, blocking, events.bind_patience,
                                         events.still_starting);
  if (!listener) {
    co_return failed("Failed to bind the server on " + settings.server_address + ": " +
                     listener.error());
  }
  health::global().listener_bound();

  log->info("Step 5/7: Running message handlers");
  log->info("Step 6/7: Setting up zefdef.xml file watcher");
  log->info("Step 7/7: Running zefdef.xml file watcher");

  // The two loops are named before the co_await: GCC 12 mishandles temporaries there.
  if (!events.open_clients) events.open_clients = std::make_shared<OpenClients>();
  auto accepting = accept_loop(std::move(*listener), std::move(message_service),
                               std::move(config.senders), events.open_clients);
  auto watching = watch_definitions(settings.zef_file, definitions, rest_client,
                                    blocking.get_executor(), {}, events.started, events.stop);
  auto ended = co_await (std::move(accepting) || std::move(watching));
  if (ended.index() == 1) co_return std::get<1>(ended);
  co_return tl::make_unexpected(std::string("accept loop ended"));
}

asio::awaitable<RunResult> serve_until_stopped(stop_signal::StopReceiver stop,
                                               asio::thread_pool& blocking, RunEvents events) {
  // Outlives the run: health checks answer "stopping" while the run is torn down.
  std::unique_ptr<status_server::StatusServer> status;
  auto stopping = [](stop_signal::StopReceiver& stop) -> asio::awaitable<void> {
    co_await stop.wait();
    // Before the run is torn down, so that readiness drops while connections still close.
    health::global().stopping();
  }(stop);
  events.stop = stop.flag();
  auto open_clients = std::make_shared<OpenClients>();
  events.open_clients = open_clients;
  auto running = run_application(blocking, status, std::move(events));
  auto first = co_await (std::move(stopping) || std::move(running));
  health::global().stopping();
  // Their sockets close when the runtime is torn down, which comes next.
  open_clients->skip_time_wait_at_close();
  // The run's own error was logged where it happened; the host only passes its text on.
  loggers::get("tessarune")->info("Server shutting down");
  if (first.index() == 0) co_return RunResult{RunEnd::Stopped, {}};
  const auto& ended = std::get<1>(first);
  co_return RunResult{RunEnd::Failed, ended ? std::string("the run ended") : ended.error()};
}

// ---- 2. The listener and its accept loop ----

namespace {

// Out of descriptors or kernel memory, accept fails at once for as long as the shortage lasts:
// retrying without a pause spins the runtime thread and writes the two log lines so fast that the
// log rolls its history away within a second. The pause doubles up to a second while it lasts.
bool is_resource_shortage(const asio::error_code& ec) {
  return ec.category() == asio::system_category() && os::is_resource_shortage(ec.value());
}

constexpr auto first_shortage_pause = std::chrono::milliseconds(5);
constexpr auto last_shortage_pause = std::chrono::seconds(1);

// A ZefVX that vanishes without closing (a power cut, a NAT that forgot the flow) would hold its
// connection for ever: probed after a minute of silence, it is dropped within about two.
constexpr os::KeepAlive client_keep_alive{.idle_seconds = 60, .interval_seconds = 10, .probes = 5};

// One connection, counted among the open ones for as long as its task lives.
asio::awaitable<void> serve_counted_client(std::shared_ptr<void> /*counted*/, tcp::socket socket,
                                           tcp::endpoint peer, service::MessageService service,
                                           between_calls::MessageInHand in_hand) {
  co_await serve_client(std::move(socket), peer, std::move(service), ConnectionLimits{},
                        std::move(in_hand));
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, service::MessageService service,
                                  sender_filter::AllowedSenders senders,
                                  std::shared_ptr<OpenClients> open_clients) {
  sender_filter::RefusalLog refusals;
  asio::steady_timer pause(listener.get_executor());
  backoff::Backoff shortage(first_shortage_pause, last_shortage_pause);
  for (;;) {
    // A fixed text that others rely on: logged before every accept, not only the first,
    // although it reads like a start-up line.
    app_log()->info("starting accept loop");
    auto [ec, socket] = co_await listener.async_accept(use_nothrow);
    if (ec == asio::error::operation_aborted) co_return;  // the run is being torn down
    if (ec) {
      app_log()->error("Error accepting connection: {}", os::error_text(ec));
      if (is_resource_shortage(ec)) {
        pause.expires_after(shortage.failed());
        auto [waited] = co_await pause.async_wait(use_nothrow);
        if (waited == asio::error::operation_aborted) co_return;
      }
      continue;
    }
    shortage.reset();
    asio::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    if (!senders.allows(peer.address())) {
      // Closed unread and unanswered: nothing of a refused sender reaches the message handlers.
      metrics::global().connections_refused(metrics::RefusalReason::NotAllowed).add();
      if (refusals.should_log(peer.address())) {
        app_log()->warn("Refused client ({}): not an allowed sender",
                        sender_filter::unmapped(peer.address()).to_string());
      }
      // We close first: without this, each refusal would hold the port in TIME_WAIT.
      os::skip_time_wait_at_close(static_cast<std::intptr_t>(socket.native_handle()));
      asio::error_code ignored;
      socket.close(ignored);
      continue;
    }
    metrics::global().connections_accepted.add();
    app_log()->info("New client ({}) connected", peer_text(peer));
    if (auto probing = os::enable_keep_alive(static_cast<std::intptr_t>(socket.native_handle()),
                                             client_keep_alive);
        !probing) {
      app_log()->warn("Client ({}) will not be probed while idle: {}", peer_text(peer),
                      os::error_text(probing.error()));
    }
    // Held from here: what a new connection sends first is a message in hand as soon as it came.
    auto in_hand = between_calls::global().hold();
    auto counted = open_clients->add(static_cast<std::intptr_t>(socket.native_handle()));
    asio::co_spawn(listener.get_executor(),
                   serve_counted_client(std::move(counted), std::move(socket), peer, service,
                                        std::move(in_hand)),
                   [](std::exception_ptr e) {
                     if (e) log_exception(e, "Handling client error");
                   });
  }
}

}  // namespace

asio::awaitable<tl::expected<tcp::acceptor, std::string>> bind_listener(
    std::string address, asio::thread_pool& blocking, std::chrono::milliseconds patience,
    std::function<void()> still_trying) {
  auto executor = co_await asio::this_coro::executor;
  auto split = host_port::split_host_port(address);
  if (!split) co_return tl::make_unexpected(split.error());
  auto& [host, port] = *split;

  // Named rather than a temporary inside co_await: GCC 12 destroys such temporaries twice.
  auto lookup = [host = host, port = port] { return resolve::resolve(host, port); };
  auto resolved = co_await blocking_pool::run(blocking, std::move(lookup));
  if (!resolved) co_return tl::make_unexpected(resolved.error());
  const std::vector<tcp::endpoint> endpoints = std::move(*resolved);

  // A previous run's port may still be held by its closing connections, and a LAN address may
  // not be assigned yet early at boot: tried again until the patience is out.
  const auto give_up = std::chrono::steady_clock::now() + patience;
  constexpr auto pause = std::chrono::milliseconds(250);
  asio::steady_timer wait(executor);
  bool told = false;
  for (;;) {
    std::string last_error;
    bool may_pass = false;
    for (const auto& endpoint : endpoints) {
      auto open = [endpoint] { return listen_socket::open_once(endpoint); };
      auto socket = co_await blocking_pool::run(blocking, std::move(open));
      if (!socket) {
        may_pass = may_pass || os::bind_may_succeed_later(socket.error());
        last_error = os::bind_error_text(socket.error(), endpoint.port());
        continue;
      }
      tcp::acceptor acceptor(executor);
      asio::error_code assign_ec;
      acceptor.assign(endpoint.protocol(), static_cast<tcp::acceptor::native_handle_type>(*socket),
                      assign_ec);
      if (!assign_ec) co_return acceptor;
      os::close_socket(*socket);
      last_error = os::error_text(assign_ec);
    }
    if (!may_pass || std::chrono::steady_clock::now() + pause > give_up) {
      co_return tl::make_unexpected(last_error);
    }
    // Said once, and only where the wait is long enough to be noticed.
    if (!told && patience > listen_socket::in_use_patience) {
      told = true;
      app_log()->warn("Binding the server on {}: {}; trying again for up to {} s", address,
                      last_error,
                      std::chrono::duration_cast<std::chrono::seconds>(patience).count());
    }
    if (still_trying) still_trying();
    wait.expires_after(pause);
    co_await wait.async_wait(asio::use_awaitable);
  }
}

// ---- 3. A connection: its segments in, its replies out (serve_client is in app.hpp) ----

asio::awaitable<tl::expected<std::string_view, InputEnd>> read_segment(
    tcp::socket& socket, ConnectionInput& input, const ConnectionLimits& limits,
    between_calls::MessageInHand& in_hand) {
  auto& reader = input.reader;
  // The CR of an overlong segment may come in the same read as its excess: the limit must not
  // depend on how the peer's bytes happened to be cut into reads.
  const auto within_limit =
      [&input](std::string_view segment) -> tl::expected<std::string_view, InputEnd> {
    input.segment_started.reset();
    if (segment.size() > segment_reader::max_segment_bytes) {
      return tl::make_unexpected(InputEnd::TooLong);
    }
    return segment;
  };
  const auto take_hold = [&in_hand] {
    if (!in_hand.held()) in_hand = between_calls::global().hold();
  };
  for (;;) {
    if (auto segment = reader.next_segment()) {
      take_hold();
      co_return within_limit(*segment);
    }
    if (reader.too_long()) co_return tl::make_unexpected(InputEnd::TooLong);
    // The end of stream is remembered by the reader, not read again: whatever a further read
    // would report, the connection ends as a disconnection.
    if (reader.ended()) co_return tl::make_unexpected(InputEnd::EndOfStream);
    // Bytes already here are a message in hand: long work waiting to make its next call must
    // not slip in while the read that takes them goes round the runtime's queue.
    asio::error_code available_ec;
    const bool bytes_here = socket.available(available_ec) > 0 && !available_ec;
    if (!bytes_here) in_hand.release();
    if (!reader.allocated() && !bytes_here) {
      // Idle connections wait here without holding a read buffer.
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_nothrow);
      if (ec) co_return tl::make_unexpected(InputEnd::ReadFailed);
      take_hold();
    }
    if (reader.pending().empty()) {
      input.segment_started.reset();
    } else if (!input.segment_started) {
      input.segment_started = std::chrono::steady_clock::now();
    }
    auto [data, size] = reader.prepare();
    asio::error_code ec;
    std::size_t n = 0;
    if (input.segment_started) {
      // Only a started segment has a time; the timer is made for that rare case alone.
      asio::steady_timer deadline(socket.get_executor(),
                                  *input.segment_started + limits.segment_time);
      auto first = co_await (socket.async_read_some(asio::buffer(data, size), use_nothrow) ||
                             deadline.async_wait(use_nothrow));
      if (first.index() == 1) co_return tl::make_unexpected(InputEnd::TimedOut);
      std::tie(ec, n) = std::get<0>(first);
    } else {
      std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(data, size), use_nothrow);
    }
    take_hold();
    if (ec == asio::error::eof) {
      // Bytes after the last CR form one last segment, handled like any other.
      if (auto last = reader.take_final()) co_return within_limit(*last);
    } else if (ec) {
      co_return tl::make_unexpected(InputEnd::ReadFailed);
    } else {
      reader.commit(n);
    }
  }
}

// ---- 4. The definitions loop ----

namespace {

// One update of the definitions, counted, shown in readiness and logged. The loop awaits it, so
// no other update, a retry included, runs beside it; alarms do, between its back-end calls.
// Returns whether the loop should try again after `retry_in`: failures that may pass by
// themselves are (no answer, 5xx, 408, 429); a file that does not load, or a back end that
// refuses for good, waits for the file's next change.
asio::awaitable<bool> update_task(const std::string& path,
                                  const service::SharedDefinitions& definitions,
                                  const std::shared_ptr<restapi::RestClient>& client,
                                  const asio::any_io_executor& blocking,
                                  std::chrono::milliseconds retry_in,
                                  const stop_signal::StopFlag& stop) {
  using Kind = service::UpdateError::Kind;
  tl::expected<void, service::UpdateError> updated;
  try {
    updated = co_await service::update_definitions(path, definitions, client, blocking, stop);
  } catch (const std::exception& e) {
    // Unforeseen, so not known to be lasting: tried again like a back end that did not answer.
    updated = tl::make_unexpected(service::UpdateError{e.what(), Kind::List, true});
  }
  auto& counts = metrics::global();
  if (updated) {
    counts.definitions_updates(metrics::UpdateResult::Ok).add();
    counts.definitions_last_success.set_now();
    health::global().definitions_updated();
    co_return false;
  }
  const auto& error = updated.error();
  if (error.kind == Kind::Stopped) {
    // Not a fault of the back end: counted nowhere, tried again by the next start. Cut short by
    // the run's end for another reason, it has nothing to say.
    if (stop.raised()) app_log()->info("Updating zefdefs cut short by the stop: {}", error.text);
    co_return false;
  }
  // The run is being torn down (what ended the update was the teardown): nothing to say.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return false;
  counts.definitions_updates(metrics::UpdateResult::Error).add();
  health::global().definitions_failed(error.text);
  if (error.kind == Kind::Requests && error.worth_retrying()) {
    app_log()->error("Updating zefdefs error: {}; trying again in {}", error.text,
                     delay_text(retry_in));
    co_return true;
  }
  // A fixed text that others rely on; the retry gets a line of its own.
  app_log()->error("Updating zefdefs error: {}", error.text);
  if (!error.worth_retrying()) co_return false;
  app_log()->info("Trying the zefdefs update again in {}", delay_text(retry_in));
  co_return true;
}

using DefinitionsChannel = watcher::EventChannel<watcher::WatchResult>;

// A watcher of `path` whose results go into `channel`; its destruction closes the channel.
tl::expected<std::unique_ptr<watcher::FileWatcher>, std::string> watch_file(
    DefinitionsChannel& channel, const std::string& path, watcher::FileWatcher::Absent absent) {
  auto created = watcher::FileWatcher::create(definitions_handler(channel),
                                              [channel]() mutable { channel.close(); });
  if (!created) return created;
  if (auto watched = (*created)->watch(path, absent); !watched) {
    return tl::make_unexpected(watched.error());
  }
  return created;
}

// What wakes the definitions loop.
enum class Wake {
  Changed,            // the watcher saw the file change (the start-up's own notice included)
  NotificationsLost,  // the watcher dropped notifications: one of them may have been a change
  WatchEnded,         // the watch ended (its folder removed, moved or unmounted)
  WatchDue,           // the wait before watching the file again is over
  RetryDue,           // the wait before trying a failed update again is over
  NothingDue,         // the timer ended before either wait did: nothing to do yet
  Cancelled,          // the run is being torn down
};

struct WakeUp {
  Wake kind;
  std::string error;  // the watcher's text, for NotificationsLost and WatchEnded
};

// The watcher's next result, or the end of the earlier of the two waits under way.
asio::awaitable<WakeUp> next_wake(DefinitionsChannel& channel, asio::steady_timer& timer,
                                  const backoff::Backoff& mirror, const backoff::Backoff& rewatch) {
  std::optional<watcher::WatchResult> result;
  auto due = rewatch.due();
  if (mirror.due() && (!due || *mirror.due() < *due)) due = mirror.due();
  if (due) {
    timer.expires_at(*due);
    auto first = co_await (channel.receive() || timer.async_wait(use_nothrow));
    if (first.index() == 0) {
      result = std::move(std::get<0>(first));
    } else if (std::get<0>(std::get<1>(first))) {
      co_return WakeUp{Wake::Cancelled, {}};
    } else {
      const auto now = backoff::Backoff::Clock::now();
      if (rewatch.due_by(now)) co_return WakeUp{Wake::WatchDue, {}};
      if (mirror.due_by(now)) co_return WakeUp{Wake::RetryDue, {}};
      co_return WakeUp{Wake::NothingDue, {}};
    }
  } else {
    result = co_await channel.receive();
  }
  // A closed channel ends the loop, as a cancellation does.
  if (!result) co_return WakeUp{Wake::Cancelled, {}};
  if (*result) co_return WakeUp{Wake::Changed, {}};
  auto& error = result->error();
  const bool ended = error.kind == watcher::WatchError::Kind::Stopped;
  co_return WakeUp{ended ? Wake::WatchEnded : Wake::NotificationsLost, std::move(error.text)};
}

}  // namespace

asio::awaitable<tl::expected<void, std::string>> watch_definitions(
    std::string path, service::SharedDefinitions definitions,
    std::shared_ptr<restapi::RestClient> client, asio::any_io_executor blocking,
    DefinitionsRetry retry, std::function<void()> watching, stop_signal::StopFlag stop) {
  auto executor = co_await asio::this_coro::executor;
  DefinitionsChannel channel(executor, 10);
  const auto failed_to_watch = [](const std::string& error) {
    auto line = "Failed to watch zefdef.xml: " + error;
    app_log()->error("{}", line);
    return tl::make_unexpected(std::move(line));
  };
  // Queued before the watcher exists, so the first update runs at start-up.
  if (!channel.try_send(watcher::ChangeEvent{})) {
    co_return failed_to_watch("the start-up notification could not be queued");
  }
  auto watched = watch_file(channel, path, watcher::FileWatcher::Absent::Fails);
  if (!watched) co_return failed_to_watch(watched.error());
  std::unique_ptr<watcher::FileWatcher> file_watcher = std::move(*watched);
  health::global().definitions_watched();
  // Before the start-up update, whose mirror may hold the runtime for a long while.
  if (watching) watching();

  // The updates run here, one after the other, rather than as tasks of their own: a retry must
  // know how the last update ended, and must never be due while another update is waiting.
  backoff::Backoff mirror(retry.first_update, retry.last_update);
  backoff::Backoff rewatch(retry.first_watch, retry.last_watch);
  // A watcher that keeps failing the same way says so once a minute, not at every attempt.
  log_limit::OncePerInterval<std::string> error_lines;
  asio::steady_timer timer(executor);
  const auto cancelled = [] {
    return tl::make_unexpected(std::string("definitions loop cancelled"));
  };
  for (;;) {
    auto wake = co_await next_wake(channel, timer, mirror, rewatch);
    switch (wake.kind) {
      case Wake::Cancelled:
        co_return cancelled();
      case Wake::NothingDue:
        continue;
      case Wake::RetryDue: {
        app_log()->info("Retrying the zefdefs update");
        const bool again =
            co_await update_task(path, definitions, client, blocking, mirror.next(), stop);
        if (again) {
          mirror.failed();
        } else {
          mirror.reset();
        }
        continue;
      }
      case Wake::WatchEnded:
        if (error_lines.should_log(wake.error)) {
          app_log()->error("Watching zefdef.xml error: {}; watching it again in {}", wake.error,
                           delay_text(rewatch.next()));
        }
        health::global().definitions_watch_lost(wake.error);
        // Its destruction closes the channel; a fresh one waits for the next watcher.
        file_watcher.reset();
        channel = DefinitionsChannel(executor, 10);
        rewatch.failed();
        continue;
      case Wake::WatchDue: {
        // A watcher that fails closes its channel: the loop's own is taken only for one that
        // works.
        DefinitionsChannel fresh(executor, 10);
        auto again = watch_file(fresh, path, watcher::FileWatcher::Absent::Watched);
        if (!again) {
          if (error_lines.should_log(again.error())) {
            app_log()->error("Failed to watch zefdef.xml again: {}; trying again in {}",
                             again.error(), delay_text(rewatch.next()));
          }
          rewatch.failed();
          continue;
        }
        channel = std::move(fresh);
        file_watcher = std::move(*again);
        rewatch.reset();
        health::global().definitions_watched();
        app_log()->info("Watching zefdef.xml again");
        // What changed while nobody watched is caught up below, like a change.
        break;
      }
      case Wake::NotificationsLost:
        // One of them may have been a change.
        if (error_lines.should_log(wake.error)) {
          app_log()->error("Watching zefdef.xml error: {}; updating in case the file changed",
                           wake.error);
        }
        break;
      case Wake::Changed:
        break;
    }
    // A change: its update is the next attempt, and a failure waits the first time again.
    mirror.reset();
    app_log()->info("Updating zefdefs");
    const bool again =
        co_await update_task(path, definitions, client, blocking, mirror.next(), stop);
    if (again) mirror.failed();
  }
}

watcher::FileWatcher::Handler definitions_handler(
    watcher::EventChannel<watcher::WatchResult> channel) {
  return [channel](watcher::WatchResult result) mutable {
    auto sent = channel.send(std::move(result));
    if (!sent) {
      app_log()->error("ZefDefs updated, but failed to notify handler: {}", sent.error());
    }
  };
}

}  // namespace tessarune::app
