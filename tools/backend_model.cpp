#include "backend_model.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "backend_json.hpp"
#include "backend_page.hpp"
#include "base/text.hpp"

namespace tessarune::tools {
namespace {

using nlohmann::json;
using std::chrono::system_clock;

HttpReply make_reply(int status, std::string body, std::string content_type = "application/json") {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

HttpReply json_reply(int status, const json& body) { return make_reply(status, dump(body)); }

HttpReply error_reply(int status, std::string text) {
  return json_reply(status, json{{"error", std::move(text)}});
}

HttpReply no_content() { return make_reply(204, {}); }

HttpReply method_not_allowed(const char* allow) {
  auto reply = error_reply(405, "method not allowed");
  reply.headers.emplace_back("Allow", allow);
  return reply;
}

std::string iso_time(system_clock::time_point time) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (ms - secs).count());
}

// Its time depends on the presented text's length only, never on how much of the token matches.
bool same_secret(std::string_view presented, std::string_view expected) {
  unsigned diff = presented.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    auto e = expected.empty() ? 0u : static_cast<unsigned char>(expected[i % expected.size()]);
    diff |= static_cast<unsigned char>(presented[i]) ^ e;
  }
  return diff == 0;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

std::string normalized_base(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  if (!base.empty() && !base.starts_with('/')) base = "/" + base;
  return base;
}

// The identifiers end up in paths of later requests, so one that no path can carry is refused.
std::optional<std::string> bad_identifier(std::string_view member, const std::string& value) {
  if (value.empty()) return fmt::format("member \"{}\" is empty", member);
  if (value.find('/') != std::string::npos) return fmt::format("member \"{}\" holds a /", member);
  return std::nullopt;
}

json location_json(const std::string& custom_id, const std::string& name) {
  return {{"custom_id", custom_id}, {"name", name}};
}

json category_json(const std::pair<std::string, std::string>& key, const std::string& name) {
  return {{"location_custom_id", key.first}, {"topic", key.second}, {"name", name}};
}

template <class T>
void push_bounded(std::deque<T>& history, T entry) {
  history.push_back(std::move(entry));
  if (history.size() > Backend::max_history) history.pop_front();
}

}  // namespace

bool is_loopback_address(std::string_view address) {
  std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

Backend::Backend(BackendConfig config)
    : config_([&] {
        config.base = normalized_base(std::move(config.base));
        return std::move(config);
      }()) {}

HttpReply Backend::handle(const HttpRequest& request) {
  // The contract is no secret: integrators read it from wherever they reach the stand-in.
  if (request.method == "GET" && request.path == api_document_path) {
    if (config_.api_document.empty()) return error_reply(404, "not found");
    return make_reply(200, std::string(config_.api_document), "application/yaml");
  }
  if (request.method == "GET" && (request.path == "/" || request.path == "/state")) {
    if (!request.from_loopback && !config_.public_status) {
      return error_reply(403, "the status pages are served to loopback peers only");
    }
    auto now_state = state();
    if (request.path == "/state") return make_reply(200, dump(now_state, 2));
    return make_reply(200, status_page(now_state, config_.service_status),
                      "text/html; charset=utf-8");
  }

  std::lock_guard lock(mutex_);
  Stamp stamp{next_seq_, config_.clock()};
  HttpReply reply;
  if (!authorized(request)) {
    reply = error_reply(401, "missing or wrong bearer token");
    reply.headers.emplace_back("WWW-Authenticate", "Bearer");
  } else if (request.path == "/_faults") {
    // Fault control stays out of the request history, which is about what the service sent.
    return faults_resource(request);
  } else {
    auto taken = faults_.take(request.method, request.path);
    reply = taken.status != 0 ? error_reply(taken.status, "injected fault") : route(request, stamp);
    reply.delay = taken.delay;
  }
  push_bounded(requests_, Logged{stamp, request.method, request.path, reply.status});
  ++next_seq_;
  return reply;
}

bool Backend::authorized(const HttpRequest& request) const {
  if (!request.authorization) return false;
  std::string_view presented = *request.authorization;
  constexpr std::string_view scheme = "bearer ";
  if (presented.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    // The scheme name is case-insensitive in HTTP; the token is not.
    if ((presented[i] | 0x20) != scheme[i]) return false;
  }
  return same_secret(presented.substr(scheme.size()), config_.token);
}

HttpReply Backend::route(const HttpRequest& request, Stamp stamp) {
  std::string_view path = request.path;
  if (!path.starts_with(config_.base)) return error_reply(404, "not found");
  path.remove_prefix(config_.base.size());
  if (!path.starts_with('/')) return error_reply(404, "not found");
  auto parts = split_path(path);

  if (parts[0] == "Locations") return locations(request, parts);
  if (parts.size() == 2 && parts[0] == "Categories" && parts[1] == "Alarm") {
    return request.method == "POST" ? post_alarm(request, stamp) : method_not_allowed("POST");
  }
  if (parts[0] == "Categories") return categories(request, parts);
  if (parts.size() == 2 && parts[0] == "Interface" && parts[1] == "Watchdog") {
    return request.method == "POST" ? post_watchdog(request, stamp) : method_not_allowed("POST");
  }
  return error_reply(404, "not found");
}

HttpReply Backend::locations(const HttpRequest& request,
                             const std::vector<std::string_view>& parts) {
  if (parts.size() == 1) {
    if (request.method == "GET") {
      json list = json::array();
      for (const auto& [id, name] : locations_) list.push_back(location_json(id, name));
      return json_reply(200, json{{"locations", std::move(list)}});
    }
    if (request.method != "POST") return method_not_allowed("GET, POST");
    auto body = parse_object(request.body);
    if (!body) return error_reply(400, body.error());
    auto members = string_members(*body, {"custom_id", "name"});
    if (!members) return error_reply(400, members.error());
    const auto& id = (*members)[0];
    const auto& name = (*members)[1];
    if (auto bad = bad_identifier("custom_id", id)) return error_reply(400, *bad);
    if (locations_.contains(id)) {
      return error_reply(409, fmt::format("location {} exists", text::debug_quoted(id)));
    }
    locations_.emplace(id, name);
    return json_reply(201, location_json(id, name));
  }
  if (parts.size() != 3 || parts[1] != "CustomId") return error_reply(404, "not found");
  std::string id(parts[2]);
  if (request.method != "PUT" && request.method != "DELETE") {
    return method_not_allowed("PUT, DELETE");
  }
  auto it = locations_.find(id);
  if (it == locations_.end()) {
    return error_reply(404, fmt::format("no location {}", text::debug_quoted(id)));
  }
  if (request.method == "DELETE") {
    locations_.erase(it);
    std::erase_if(categories_, [&](const auto& entry) { return entry.first.first == id; });
    return no_content();
  }
  auto body = parse_object(request.body);
  if (!body) return error_reply(400, body.error());
  auto members = string_members(*body, {"custom_id", "name"});
  if (!members) return error_reply(400, members.error());
  // The path names the record; the body's custom_id may be a shortened copy and is not a rename.
  it->second = (*members)[1];
  return json_reply(200, location_json(id, it->second));
}

HttpReply Backend::categories(const HttpRequest& request,
                              const std::vector<std::string_view>& parts) {
  if (parts.size() == 1) {
    if (request.method == "GET") {
      json list = json::array();
      for (const auto& [key, name] : categories_) list.push_back(category_json(key, name));
      return json_reply(200, json{{"categories", std::move(list)}});
    }
    if (request.method != "POST") return method_not_allowed("GET, POST");
    auto body = parse_object(request.body);
    if (!body) return error_reply(400, body.error());
    auto members = string_members(*body, {"location_custom_id", "topic", "name"});
    if (!members) return error_reply(400, members.error());
    CategoryKey key{(*members)[0], (*members)[1]};
    if (auto bad = bad_identifier("location_custom_id", key.first)) return error_reply(400, *bad);
    if (auto bad = bad_identifier("topic", key.second)) return error_reply(400, *bad);
    if (!locations_.contains(key.first)) {
      return error_reply(404, fmt::format("no location {}", text::debug_quoted(key.first)));
    }
    if (categories_.contains(key)) {
      return error_reply(
          409, fmt::format("category {} of location {} exists", text::debug_quoted(key.second),
                           text::debug_quoted(key.first)));
    }
    categories_.emplace(key, (*members)[2]);
    return json_reply(201, category_json(key, (*members)[2]));
  }
  if (parts.size() != 6 || parts[1] != "Locations" || parts[2] != "CustomId" ||
      parts[4] != "Topic") {
    return error_reply(404, "not found");
  }
  if (request.method != "PUT" && request.method != "DELETE") {
    return method_not_allowed("PUT, DELETE");
  }
  CategoryKey key{std::string(parts[3]), std::string(parts[5])};
  auto it = categories_.find(key);
  if (it == categories_.end()) {
    return error_reply(404,
                       fmt::format("no category {} of location {}", text::debug_quoted(key.second),
                                   text::debug_quoted(key.first)));
  }
  if (request.method == "DELETE") {
    categories_.erase(it);
    return no_content();
  }
  auto body = parse_object(request.body);
  if (!body) return error_reply(400, body.error());
  auto members = string_members(*body, {"location_custom_id", "topic", "name"});
  if (!members) return error_reply(400, members.error());
  it->second = (*members)[2];
  return json_reply(200, category_json(key, it->second));
}

HttpReply Backend::post_alarm(const HttpRequest& request, Stamp stamp) {
  auto body = parse_object(request.body);
  if (!body) return error_reply(400, body.error());
  auto members = string_members(
      *body, {"category_topic", "location_custom_id", "message", "name", "unique_id"});
  if (!members) return error_reply(400, members.error());
  auto value = body->find("alarm_value");
  if (value == body->end()) return error_reply(400, "missing member \"alarm_value\"");
  if (!value->is_boolean()) return error_reply(400, "member \"alarm_value\" is not a boolean");

  Event event{stamp,
              {{"alarm_value", *value},
               {"category_topic", (*members)[0]},
               {"location_custom_id", (*members)[1]},
               {"message", (*members)[2]},
               {"name", (*members)[3]},
               {"unique_id", (*members)[4]}}};
  // Only the latest word on a unique_id counts: a repeat keeps it active, a restore clears it.
  if (value->get<bool>()) {
    active_.insert_or_assign((*members)[4], event);
  } else {
    active_.erase((*members)[4]);
  }
  push_bounded(events_, std::move(event));
  return json_reply(201, json{{"seq", stamp.seq}});
}

HttpReply Backend::post_watchdog(const HttpRequest& request, Stamp stamp) {
  auto body = parse_object(request.body);
  if (!body) return error_reply(400, body.error());
  auto value = body->find("next_kick_before_secs");
  if (value == body->end()) return error_reply(400, "missing member \"next_kick_before_secs\"");
  if (!value->is_number_unsigned() || value->get<std::uint64_t>() > UINT32_MAX) {
    return error_reply(400, "member \"next_kick_before_secs\" is not an unsigned 32-bit number");
  }
  Kick kick{stamp, value->get<std::uint32_t>()};
  last_kick_ = kick;
  push_bounded(kicks_, kick);
  return json_reply(200, json{{"seq", stamp.seq}});
}

HttpReply Backend::faults_resource(const HttpRequest& request) {
  auto listing = [&](int status) {
    return json_reply(status, json{{"faults", faults_.to_json()}});
  };
  if (request.method == "GET") return listing(200);
  if (request.method == "DELETE") {
    faults_.clear();
    return listing(200);
  }
  if (request.method != "POST") return method_not_allowed("GET, POST, DELETE");

  auto fault = parse_object(request.body).and_then(fault_from_json);
  if (!fault) return error_reply(400, fault.error());
  faults_.add(std::move(*fault));
  return listing(201);
}

void Backend::add_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.add(std::move(fault));
}

std::optional<std::string> Backend::exchange_record(const HttpRequest& request,
                                                    const HttpReply& reply) const {
  if (request.path == "/" || request.path == "/state" || request.path == "/_faults" ||
      request.path == api_document_path) {
    return std::nullopt;
  }
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
  };
  json record{{"method", request.method}, {"path", request.path}};
  std::string_view path = request.path;
  record["api_path"] =
      path.starts_with(config_.base) && path.substr(config_.base.size()).starts_with('/')
          ? json(std::string(path.substr(config_.base.size())))
          : json(nullptr);
  record["authorization"] = nullptr;
  if (request.authorization) {
    std::string_view header = *request.authorization;
    record["authorization"] = std::string(header.substr(0, header.find(' ')));
  }
  record["content_type"] = optional_text(request.content_type);
  record["body"] = request.body;
  try {
    (void)record["body"].dump();
    record["body_utf8"] = true;
  } catch (const json::exception&) {
    record["body_utf8"] = false;
  }
  record["status"] = reply.status;
  record["answer_content_type"] = reply.body.empty() ? json(nullptr) : json(reply.content_type);
  record["answer"] = reply.body;
  return dump(record);
}

json Backend::state() const {
  std::lock_guard lock(mutex_);
  return state_locked();
}

json Backend::state_locked() const {
  auto now = config_.clock();
  auto event_json = [](const Event& event) {
    json out = event.alarm;
    out["seq"] = event.stamp.seq;
    out["time"] = iso_time(event.stamp.time);
    return out;
  };

  json state;
  state["locations"] = json::array();
  for (const auto& [id, name] : locations_) state["locations"].push_back(location_json(id, name));
  state["categories"] = json::array();
  for (const auto& [key, name] : categories_) {
    state["categories"].push_back(category_json(key, name));
  }
  state["events"] = json::array();
  for (const auto& event : events_) state["events"].push_back(event_json(event));

  std::vector<const Event*> active;
  for (const auto& [id, event] : active_) active.push_back(&event);
  std::sort(active.begin(), active.end(),
            [](const Event* a, const Event* b) { return a->stamp.seq < b->stamp.seq; });
  state["active_alarms"] = json::array();
  for (const Event* event : active) state["active_alarms"].push_back(event_json(*event));

  json watchdog{{"last_kick", nullptr}, {"next_kick_before_secs", nullptr}, {"late", false}};
  if (last_kick_) {
    watchdog["last_kick"] = iso_time(last_kick_->stamp.time);
    watchdog["next_kick_before_secs"] = last_kick_->next_kick_before_secs;
    watchdog["late"] =
        now - last_kick_->stamp.time > std::chrono::seconds(last_kick_->next_kick_before_secs);
  }
  state["watchdog"] = std::move(watchdog);
  state["kicks"] = json::array();
  for (const auto& kick : kicks_) {
    state["kicks"].push_back({{"seq", kick.stamp.seq},
                              {"time", iso_time(kick.stamp.time)},
                              {"next_kick_before_secs", kick.next_kick_before_secs}});
  }
  state["requests"] = json::array();
  for (const auto& logged : requests_) {
    state["requests"].push_back({{"seq", logged.stamp.seq},
                                 {"time", iso_time(logged.stamp.time)},
                                 {"method", logged.method},
                                 {"path", logged.path},
                                 {"status", logged.status}});
  }
  state["faults"] = faults_.to_json();
  return state;
}

}  // namespace tessarune::tools
