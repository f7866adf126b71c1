// backend_server: the HTTP side of tessarune-backend: cpp-httplib's requests handed to a Backend.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tl/expected.hpp>

#include "backend_model.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tessarune::tools {

using LineSink = std::function<void(const std::string&)>;

class BackendServer {
 public:
  // `record`, when not null, is the open --record file: each API exchange is added to it as a
  // line. `log_request`, when set, gets a line per request ("GET /state 200").
  BackendServer(Backend& backend, std::FILE* record, LineSink log_request);
  ~BackendServer();

  // Binds host:port; port 0 picks a free one. Returns the bound port, or the errno of the
  // failure.
  tl::expected<std::uint16_t, int> bind(const std::string& host, std::uint16_t port);
  // Serves the bound port until stop(), or until the listener ends on its own.
  void run();
  // Ends run() and cuts every held-back answer short. Safe from any thread.
  void stop();
  // True once stop() was called.
  bool stopping() const;

 private:
  void serve(const httplib::Request& req, httplib::Response& res);
  // Holds a delayed answer back; cut short by a stop so shutdown never waits on a fault.
  void hold(std::chrono::milliseconds delay);

  Backend& backend_;
  std::FILE* const record_;
  std::mutex record_mutex_;
  std::unique_ptr<httplib::Server> server_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
};

}  // namespace tessarune::tools
