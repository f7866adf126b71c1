#include "support/recording_server.hpp"

#include <httplib.h>
#include <strings.h>

#include <chrono>
#include <stdexcept>

#include "support/eventually.hpp"

namespace tessarune::testing {
namespace {

constexpr const char* default_content_type = "application/json; charset=utf-8";

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// httplib files the peer's address among the headers; no client ever sent these.
bool is_pseudo_header(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::string gzip(const std::string& body) {
  std::string out;
  httplib::detail::gzip_compressor compressor;
  compressor.compress(body.data(), body.size(), true, [&](const char* data, std::size_t size) {
    out.append(data, size);
    return true;
  });
  return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

RecordingServer::RecordingServer() : server_(std::make_unique<httplib::Server>()) {
  // One connection is kept for a whole test or benchmark, as a real back end would allow.
  server_->set_keep_alive_max_count(1'000'000);
  server_->set_tcp_nodelay(true);
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest request{req.method, req.target, {}, req.body, req.remote_port};
    for (const auto& [key, value] : req.headers) {
      if (!is_pseudo_header(key)) request.headers.emplace_back(key, value);
    }
    Reply reply = answer(request);
    res.status = reply.status;
    std::string content_type = default_content_type;
    for (const auto& [key, value] : reply.headers) {
      if (same_name(key, "Content-Type")) {
        content_type = value;
      } else {
        res.set_header(key, value);
      }
    }
    if (reply.gzip) {
      res.set_header("Content-Encoding", "gzip");
      reply.body = gzip(reply.body);
    }
    if (!reply.body.empty()) res.set_content(reply.body, content_type);
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  server_->Delete(".*", serve);
  server_->Patch(".*", serve);
  server_->Options(".*", serve);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("RecordingServer: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // httplib's stop() is a no-op until the accept loop runs, so a server destroyed before that
  // would never stop.
  eventually([this] { return server_->is_running(); }, std::chrono::seconds(5));
}

RecordingServer::~RecordingServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  thread_.join();
}

std::string RecordingServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RecordingServer::set_reply(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[{method, path}] = std::move(reply);
}

void RecordingServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void RecordingServer::answer_locations(std::string json) {
  Reply reply;
  reply.body = std::move(json);
  set_reply("GET", "/Locations", std::move(reply));
}

void RecordingServer::answer_categories(std::string json) {
  Reply reply;
  reply.body = std::move(json);
  set_reply("GET", "/Categories", std::move(reply));
}

std::vector<RecordedRequest> RecordingServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RecordingServer::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool RecordingServer::wait_for_requests(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

Reply RecordingServer::answer(const RecordedRequest& request) {
  Handler handler;
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    handler = handler_;
    if (!handler) {
      auto it = replies_.find({request.method, request.path});
      if (it != replies_.end()) reply = it->second;
    }
  }
  changed_.notify_all();
  // Called unlocked: a fake back end may call the server's own members.
  if (handler) reply = handler(request);
  if (reply.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, reply.delay, [&] { return stopping_; });
  }
  return reply;
}

}  // namespace tessarune::testing
