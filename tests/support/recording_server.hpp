// recording_server: a loopback HTTP server for tests that stands in for the back end: it records
// every request and answers with replies chosen per method and path, or by a handler that can
// keep state like a fake back end.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace tessarune::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // the request target exactly as sent, query included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int client_port = 0;  // the same for every request over one connection

  // The first value of the header `name` (any letter case), nullopt when it was not sent.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  // Extra response headers. Without a "Content-Type" here, a non-empty body goes out as
  // "application/json; charset=utf-8", which the server never compresses on its own.
  std::vector<std::pair<std::string, std::string>> headers;
  // Held back this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Send the body gzip-compressed with "Content-Encoding: gzip".
  bool gzip = false;
};

// Listens on 127.0.0.1 on a free port from construction to destruction, on a thread of its own.
// Every member is safe to call while requests are being served.
class RecordingServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  RecordingServer();
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string url() const;

  // The reply to every later request with this method and target; others get 200 and no body.
  void set_reply(const std::string& method, const std::string& path, Reply reply);
  // While set, answers every request (fixed replies are ignored); an empty function unsets it.
  void set_handler(Handler handler);
  // Shorthands for a back end's list answers: 200 with the given JSON text.
  void answer_locations(std::string json);
  void answer_categories(std::string json);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  void clear();
  // Waits until at least `count` requests have arrived; false when `timeout` passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  Reply answer(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<std::string, std::string>, Reply> replies_;
  Handler handler_;
};

}  // namespace tessarune::testing
