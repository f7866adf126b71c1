#include "app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/blocking_pool.hpp"
#include "base/health.hpp"
#include "base/host_port.hpp"
#include "base/log_limit.hpp"
#include "base/text.hpp"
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
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

const std::shared_ptr<spdlog::logger>& app_log() {
  static const auto log = loggers::get("tessarune::app");
  return log;
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(asio::thread_pool& pool, F work) {
  return blocking_pool::run(pool.get_executor(), std::move(work));
}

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

}  // namespace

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

namespace {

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
  std::chrono::milliseconds shortage_pause{0};
  for (;;) {
    // A fixed text that others rely on: logged before every accept, not only the first,
    // although it reads like a start-up line.
    app_log()->info("starting accept loop");
    auto [ec, socket] = co_await listener.async_accept(use_nothrow);
    if (ec == asio::error::operation_aborted) co_return;  // the run is being torn down
    if (ec) {
      app_log()->error("Error accepting connection: {}", os::error_text(ec));
      if (is_resource_shortage(ec)) {
        shortage_pause = std::clamp<std::chrono::milliseconds>(
            shortage_pause * 2, first_shortage_pause, last_shortage_pause);
        pause.expires_after(shortage_pause);
        auto [waited] = co_await pause.async_wait(use_nothrow);
        if (waited == asio::error::operation_aborted) co_return;
      }
      continue;
    }
    shortage_pause = std::chrono::milliseconds(0);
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

// Waits that start at `first` and double up to `last` while failures go on.
class Backoff {
 public:
  using Clock = asio::steady_timer::clock_type;

  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds last)
      : first_(first), last_(last), next_(first) {}

  // What the next failure waits.
  [[nodiscard]] std::chrono::milliseconds next() const { return next_; }
  // When the wait of the last failure ends, if one is under way.
  [[nodiscard]] const std::optional<Clock::time_point>& due() const { return due_; }
  [[nodiscard]] bool due_by(Clock::time_point now) const { return due_ && *due_ <= now; }

  void failed() {
    due_ = Clock::now() + next_;
    next_ = std::min(next_ * 2, last_);
  }
  void reset() {
    next_ = first_;
    due_.reset();
  }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds last_;
  std::chrono::milliseconds next_;
  std::optional<Clock::time_point> due_;
};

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
  Backoff mirror(retry.first_update, retry.last_update);
  Backoff rewatch(retry.first_watch, retry.last_watch);
  // A watcher that keeps failing the same way says so once a minute, not at every attempt.
  log_limit::OncePerInterval<std::string> error_lines;
  asio::steady_timer timer(executor);
  const auto cancelled = [] {
    return tl::make_unexpected(std::string("definitions loop cancelled"));
  };
  for (;;) {
    // The next result of the watcher, or the time for a retry or a new watch.
    std::optional<watcher::WatchResult> result;
    auto due = rewatch.due();
    if (mirror.due() && (!due || *mirror.due() < *due)) due = mirror.due();
    if (due) {
      timer.expires_at(*due);
      auto first = co_await (channel.receive() || timer.async_wait(use_nothrow));
      if (first.index() == 0) {
        result = std::move(std::get<0>(first));
        if (!result) co_return cancelled();
      } else if (std::get<0>(std::get<1>(first))) {
        co_return cancelled();
      }
    } else {
      result = co_await channel.receive();
      if (!result) co_return cancelled();
    }
    const auto now = Backoff::Clock::now();

    if (!result && rewatch.due_by(now)) {
      // A watcher that fails closes its channel: the loop's own is taken only for one that works.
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
    } else if (!result) {
      if (!mirror.due_by(now)) continue;
      app_log()->info("Retrying the zefdefs update");
      const bool again =
          co_await update_task(path, definitions, client, blocking, mirror.next(), stop);
      again ? mirror.failed() : mirror.reset();
      continue;
    } else if (!*result) {
      const auto& error = result->error();
      if (error.kind == watcher::WatchError::Kind::Stopped) {
        if (error_lines.should_log(error.text)) {
          app_log()->error("Watching zefdef.xml error: {}; watching it again in {}", error.text,
                           delay_text(rewatch.next()));
        }
        health::global().definitions_watch_lost(error.text);
        // Its destruction closes the channel; a fresh one waits for the next watcher.
        file_watcher.reset();
        channel = DefinitionsChannel(executor, 10);
        rewatch.failed();
        continue;
      }
      // Notifications were lost: one of them may have been a change.
      if (error_lines.should_log(error.text)) {
        app_log()->error("Watching zefdef.xml error: {}; updating in case the file changed",
                         error.text);
      }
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

asio::awaitable<tl::expected<tcp::acceptor, std::string>> bind_listener(
    std::string address, asio::thread_pool& blocking, std::chrono::milliseconds patience,
    std::function<void()> still_trying) {
  auto executor = co_await asio::this_coro::executor;
  auto split = host_port::split_host_port(address);
  if (!split) co_return tl::make_unexpected(split.error());
  auto& [host, port] = *split;

  std::vector<tcp::endpoint> endpoints;
  asio::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    auto lookup = [host = host,
                   port = port]() -> tl::expected<std::vector<tcp::endpoint>, std::string> {
      asio::io_context lookup_context;
      tcp::resolver resolver(lookup_context);
      asio::error_code lookup_ec;
      auto results =
          resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, lookup_ec);
      if (lookup_ec) return tl::make_unexpected(os::error_text(lookup_ec));
      std::vector<tcp::endpoint> found;
      for (const auto& entry : results) found.push_back(entry.endpoint());
      return found;
    };
    auto resolved = co_await on_blocking_pool(blocking, std::move(lookup));
    if (!resolved) co_return tl::make_unexpected(resolved.error());
    endpoints = std::move(*resolved);
  }
  if (endpoints.empty()) co_return tl::make_unexpected("could not resolve to any address");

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
      auto socket = co_await on_blocking_pool(blocking, std::move(open));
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

asio::awaitable<tl::expected<void, std::string>> run_application(
    asio::thread_pool& blocking, std::unique_ptr<status_server::StatusServer>& status,
    RunEvents events) {
  const auto& log = app_log();
  const auto failed = [&log](std::string line) {
    log->error("{}", line);
    return tl::make_unexpected(std::move(line));
  };
  const auto config_path = os::environment_variable("TESSARUNE_CONFIG_FILE");
  log->info("Step 1/7: Opening and reading configuration file (settings.xml)");
  if (!config_path) {
    co_return failed(
        "Failed to open config file: environment variable TESSARUNE_CONFIG_FILE is not set");
  }
  // Named rather than a temporary inside co_await: GCC 12 destroys such temporaries twice.
  auto read_file = [path = *config_path] { return settings::read_settings_file(path); };
  auto text = co_await on_blocking_pool(blocking, std::move(read_file));
  if (!text) {
    co_return failed("Failed to open config file: " + text.error());
  }

  log->info("Step 2/7: Parsing configuration file (settings.xml) for settings");
  auto parsed = settings::parse_settings(*text);
  if (!parsed) {
    co_return failed("Failed to construct config from config file: " + parsed.error().text);
  }
  const settings::Settings settings = std::move(*parsed);
  // The optional values are read here, so that a bad one stops the start as a settings error.
  auto senders = sender_filter::AllowedSenders::parse(settings.allowed_senders.value_or(""));
  if (!senders) {
    co_return failed("Failed to construct config from config file: " + senders.error());
  }
  auto read_network = [&settings] {
    return restapi::read_site_network(settings.trusted_ca_file, settings.proxy_url);
  };
  auto network = co_await on_blocking_pool(blocking, std::move(read_network));
  if (!network) {
    co_return failed("Failed to construct config from config file: " + network.error());
  }
  auto skip_revocation = settings::skips_revocation_check(settings);
  if (!skip_revocation) {
    co_return failed("Failed to construct config from config file: " + skip_revocation.error());
  }
  network->skip_revocation_check = *skip_revocation;
  if (*skip_revocation) log->warn("Certificate revocation is not checked (SkipRevocationCheck)");
  if (settings.trusted_ca_file) {
    log->info("Trusting the certificates of {} besides the built-in roots",
              *settings.trusted_ca_file);
  }
  if (settings.state_file && settings.state_file->empty()) {
    co_return failed("Failed to construct config from config file: StateFile is set but empty");
  }
  if (network->proxy) log->info("Back-end calls go through the proxy {}", network->proxy->shown());
  if (settings.status_address) {
    if (auto address = status_server::parse_status_address(*settings.status_address); !address) {
      co_return failed("Failed to construct config from config file: " + address.error());
    }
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
      settings.rest_api_url, settings.bearer_token, std::move(*network));

  log->info("Step 3/7: Setting up message handlers");
  auto groups = service::make_group_alarms();
  std::shared_ptr<service::GroupStateFile> state_file;
  if (settings.state_file) {
    // Before the listener is bound: no alarm may meet a store that is still loading.
    state_file = std::make_shared<service::GroupStateFile>(*settings.state_file);
    state_file->write_on(blocking.get_executor());
    auto load = [state_file] { return state_file->load(); };
    *groups = co_await on_blocking_pool(blocking, std::move(load));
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
                               std::move(*senders), events.open_clients);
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

}  // namespace tessarune::app
