// app: start-up, the accept loop and shutdown; the connection task; the definitions loop.
#pragma once
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "logger.hpp"
#include "stop_signal.hpp"

namespace tessarune::app {

constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Read buffer of one connection, and the longest segment a peer may send without a CR: beyond
// it the connection is ended instead of growing the buffer for ever.
inline constexpr std::size_t read_buffer_bytes = 8192;
inline constexpr std::size_t max_segment_bytes = 65536;

// How a run of the application ended, as the service host reports it.
enum class RunEnd { Stopped, Failed };

// Cuts a byte stream into CR-ended segments. Pure: the connection task feeds it what it read and
// takes out whole segments, so framing can be tested without sockets.
class SegmentReader {
 public:
  // Room for the next read: at least one byte, normally up to read_buffer_bytes. The buffer is
  // allocated on first use, so a connection that never sends holds none.
  std::pair<char*, std::size_t> prepare();
  void commit(std::size_t bytes);

  // The next whole segment without its CR, or nullopt when no CR is buffered. The view stays
  // valid until the next call of prepare().
  std::optional<std::string_view> next_segment();

  // Bytes received after the last CR: the last segment when the peer closes.
  std::string_view pending() const;
  // Takes the pending bytes as the final segment (the peer closed without a CR).
  std::optional<std::string_view> take_final();

  bool too_long() const { return pending().size() > max_segment_bytes; }
  bool allocated() const { return buffer_ != nullptr; }

 private:
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // first byte not yet handed out
  std::size_t scan_ = 0;   // bytes before this have been searched for a CR
  std::size_t end_ = 0;
};

std::string peer_text(const asio::ip::tcp::endpoint& peer);

// Completion of a detached task: an escaped exception is logged as "<what_failed>: <text>",
// never rethrown into the runtime.
void log_exception(std::exception_ptr e, std::string_view what_failed);

// Serves one connection until end of stream, a read error or a failed write. One segment at a
// time: the next is read only after the previous one's reply has been written.
template <class MessageHandler>
asio::awaitable<void> serve_client(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                   MessageHandler service) {
  static const auto log = logger::get("tessarune::app");
  const auto too_long = [] {
    return "segment longer than " + std::to_string(max_segment_bytes) +
           " bytes without a carriage return";
  };
  SegmentReader reader;
  std::string failure;
  bool peer_closed = false;
  for (;;) {
    auto segment = reader.next_segment();
    if (!segment) {
      if (reader.too_long()) {
        failure = too_long();
        break;
      }
      if (peer_closed) {
        log->info("client ({}) disconnected", peer_text(peer));
        co_return;
      }
      if (!reader.allocated()) {
        // Idle connections wait here without holding a read buffer.
        auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, use_nothrow);
        if (ec) co_return;
      }
      auto [data, size] = reader.prepare();
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(data, size), use_nothrow);
      if (ec == asio::error::eof) {
        // Bytes after the last CR form one last segment, handled like any other. The end of
        // stream is remembered: the reactor reports it only once.
        peer_closed = true;
        segment = reader.take_final();
        if (!segment) continue;
      } else if (ec) {
        co_return;  // a read error ends the connection silently
      } else {
        reader.commit(n);
        continue;
      }
    }
    // The CR of an overlong segment may come in the same read as its excess: the limit must not
    // depend on how the peer's bytes happened to be cut into reads.
    if (segment->size() > max_segment_bytes) {
      failure = too_long();
      break;
    }
    auto outcome = co_await service.call(*segment);
    if (!outcome) continue;  // undecodable: already logged, no reply
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*outcome), use_nothrow);
    if (ec) {
      failure = ec.message();
      break;
    }
  }
  log->error("Handling client error: {}", failure);
}

// Resolves ServerAddress ("host:port", "a.b.c.d:port", "[v6]:port") and binds the first address
// that can be bound and put into the listening state. Host names are looked up on `blocking`.
asio::awaitable<tl::expected<asio::ip::tcp::acceptor, std::string>> bind_listener(
    std::string address, asio::thread_pool& blocking);

// The whole run: settings, shared objects, the listener, then the accept loop beside the
// definitions loop. Returns only when something failed; its error text is for the caller.
asio::awaitable<tl::expected<void, std::string>> run_application(asio::thread_pool& blocking);

// The top-level task: runs the application until the stop signal arrives (or its sender is
// destroyed) or the application ends by itself; logs "Server shutting down" either way.
asio::awaitable<RunEnd> serve_until_stopped(stop_signal::StopReceiver stop,
                                            asio::thread_pool& blocking);

}  // namespace tessarune::app
