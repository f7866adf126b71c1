// The built service against faults from both sides: a back end that is missing or stops
// answering, a definitions file rewritten faster than it can be mirrored, peers that come and go
// a thousand times, and bytes that are no protocol at all.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/message.hpp"
#include "soak/soak_support.hpp"
#include "support/recording_server.hpp"

namespace tessarune::soak {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessarune::testing::RecordedRequest;
using tessarune::testing::RecordingServer;
using tessarune::testing::Reply;

constexpr const char* one_location = R"(<ZefDefs>
  <Location Code="12" Name="Hal">
    <Alarm Code="3" Name="Brand"/>
  </Location>
</ZefDefs>
)";

std::string alarm_segment(std::uint32_t location, std::uint32_t category, const std::string& text) {
  return "[ZEF RCVALARM," + std::to_string(location) + "," + std::to_string(category) + ",T,1," +
         text + "]";
}

// A back end with no records of its own: empty lists, and every write taken.
Reply empty_back_end(const RecordedRequest& request) {
  Reply reply;
  if (request.method == "GET" && request.path == "/Locations") reply.body = R"({"locations":[]})";
  if (request.method == "GET" && request.path == "/Categories") {
    reply.body = R"({"categories":[]})";
  }
  return reply;
}

std::vector<json> alarm_bodies(const RecordingServer& backend) {
  std::vector<json> out;
  for (const auto& request : backend.requests()) {
    if (request.method == "POST" && request.path == "/Categories/Alarm") {
      out.push_back(json::parse(request.body, nullptr, false));
    }
  }
  return out;
}

std::vector<std::string> alarm_messages(const RecordingServer& backend) {
  std::vector<std::string> out;
  for (const auto& body : alarm_bodies(backend)) {
    out.push_back(body.is_object() ? body.value("message", std::string()) : std::string());
  }
  return out;
}

bool has_request(const RecordingServer& backend, std::string_view method, std::string_view path,
                 std::string_view body_part = {}) {
  auto all = backend.requests();
  return std::any_of(all.begin(), all.end(), [&](const RecordedRequest& request) {
    return request.method == method && request.path == path &&
           request.body.find(body_part) != std::string::npos;
  });
}

// The exchange log's records of failed calls whose debug form holds `detail`.
std::vector<std::string> failed_responses(const Service& service, std::string_view kind,
                                          std::string_view detail) {
  std::vector<std::string> out;
  for (const auto& record : service.records()) {
    if (record.starts_with(
            "INFO tessarune::service::log - response = Err(Transport(Transport { kind: ") &&
        record.find(kind) != std::string::npos && record.find(detail) != std::string::npos) {
      out.push_back(record);
    }
  }
  return out;
}

class FaultTest : public ::testing::Test {
 protected:
  FaultTest() { backend_.set_handler(empty_back_end); }

  fs::path zefdef() const { return dir_.path() / "zefdef.xml"; }

  // The service with `definitions` as its file, posting to `api_url`, or to backend_ when that
  // is empty.
  ::testing::AssertionResult start_service(const std::string& definitions,
                                           const std::string& api_url = "") {
    e2e::write_file(zefdef(), definitions);
    service_.emplace(dir_.path(), api_url.empty() ? backend_.url() : api_url, zefdef());
    return service_->start();
  }

  void expect_clean_stop() {
    auto ended = service_->stop();
    ASSERT_TRUE(ended.has_value()) << "tessarune did not stop";
    EXPECT_EQ(ended->text(), "exit 0") << e2e::read_file(dir_.path() / "service.err");
  }

  // Declared first so that it goes last, after the processes writing into it.
  TempDir dir_;
  RecordingServer backend_;
  std::optional<Service> service_;
};

TEST_F(FaultTest, BackEndRefusingConnectionsIsAnsweredWithErrorUntilItComesBack) {
  BackendProcess backend(dir_.path());
  int backend_port = e2e::free_port();  // nothing listens there yet
  ASSERT_TRUE(
      start_service(one_location, "http://127.0.0.1:" + std::to_string(backend_port) + "/api"));
  ASSERT_TRUE(e2e::eventually(
      [&] {
        return service_->count_records(
                   "ERROR tessarune::app - Updating zefdefs error: Failed to get locations: ") == 1;
      },
      reply_limit))
      << service_->log_text();

  e2e::PeerSocket peer(service_->port());
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.send(alarm_segment(12, 3, "refused") + "\r"));
  EXPECT_EQ(peer.read(6, reply_limit), "ERROR\r");
  ASSERT_TRUE(peer.send("[ZEF WD 5 \r"));
  EXPECT_EQ(peer.read(6, reply_limit), "ERROR\r");
  // A burst finds nothing stuck: every message gets its own answer.
  std::string burst;
  for (int i = 0; i < 10; ++i) burst += alarm_segment(12, 3, "burst " + std::to_string(i)) + "\r";
  ASSERT_TRUE(peer.send(burst));
  std::string errors;
  for (int i = 0; i < 10; ++i) errors += "ERROR\r";
  EXPECT_EQ(peer.read(errors.size(), reply_limit), errors);
  // Refused at once, not given up on after the time limit.
  EXPECT_EQ(failed_responses(*service_, "ConnectionFailed", "Couldn't connect to server").size(),
            12u)
      << service_->log_text();

  ASSERT_TRUE(backend.start(backend_port));
  ASSERT_TRUE(peer.send(alarm_segment(12, 3, "back again") + "\r"));
  EXPECT_EQ(peer.read(3, reply_limit), "OK\r");
  ASSERT_TRUE(peer.send("[ZEF WD 5 \r"));
  EXPECT_EQ(peer.read(3, reply_limit), "OK\r");
  auto events = backend.state().value("events", json::array());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value("message", ""), "back again");
  // The definitions are mirrored again at the next change of the file.
  e2e::write_file(zefdef(), one_location);
  auto holds = [](const json& list, const json& record) {
    return std::find(list.begin(), list.end(), record) != list.end();
  };
  auto mirrored = [&] {
    auto mirror = backend.mirror();
    return holds(mirror["locations"], {{"custom_id", "12"}, {"name", "Hal"}}) &&
           holds(mirror["categories"],
                 {{"location_custom_id", "12"}, {"topic", "3"}, {"name", "Brand"}});
  };
  EXPECT_TRUE(e2e::eventually(mirrored, reply_limit)) << backend.mirror().dump();
  ASSERT_NO_FATAL_FAILURE(expect_clean_stop());
}

TEST_F(FaultTest, AlarmPostNeverAnsweredIsAnErrorAfterTheTimeLimitAndTheRestWaitsItsTurn) {
  backend_.set_handler([](const RecordedRequest& request) {
    Reply reply = empty_back_end(request);
    if (request.path == "/Categories/Alarm" &&
        request.body.find("\"message\":\"hang\"") != std::string::npos) {
      // Held until the server stops; the service must not wait that long.
      reply.status = 503;
      reply.delay = std::chrono::minutes(5);
    }
    return reply;
  });
  ASSERT_TRUE(start_service(one_location));

  e2e::PeerSocket hanging(service_->port());
  e2e::PeerSocket waiting(service_->port());
  ASSERT_TRUE(hanging.connected() && waiting.connected());
  ASSERT_TRUE(hanging.send(alarm_segment(12, 3, "hang") + "\r"));
  ASSERT_TRUE(e2e::eventually(
      [&] { return has_request(backend_, "POST", "/Categories/Alarm", "\"hang\""); }, reply_limit));
  // Sent while the service is stuck in the call above: it must be handled once that ends.
  ASSERT_TRUE(waiting.send(alarm_segment(12, 3, "while hung") + "\r"));

  EXPECT_EQ(hanging.read(6, reply_limit), "ERROR\r");
  EXPECT_EQ(waiting.read(3, reply_limit), "OK\r");
  ASSERT_TRUE(hanging.send(alarm_segment(12, 3, "after") + "\r[ZEF WD 5 \r"));
  EXPECT_EQ(hanging.read(6, reply_limit), "OK\rOK\r");

  EXPECT_EQ(alarm_messages(backend_), (std::vector<std::string>{"hang", "while hung", "after"}));
  EXPECT_EQ(failed_responses(*service_, "Io", "timed out").size(), 1u) << service_->log_text();
  ASSERT_NO_FATAL_FAILURE(expect_clean_stop());
}

TEST_F(FaultTest, DefinitionsListNeverAnsweredFailsThatUpdateOnlyAndAlarmsStillGetNames) {
  auto location_lists = std::make_shared<std::atomic<int>>(0);
  backend_.set_handler([location_lists](const RecordedRequest& request) {
    Reply reply = empty_back_end(request);
    if (request.method == "GET" && request.path == "/Locations" && (*location_lists)++ == 0) {
      reply.delay = std::chrono::minutes(5);
    }
    return reply;
  });
  ASSERT_TRUE(start_service(one_location));
  ASSERT_TRUE(e2e::eventually([&] { return location_lists->load() == 1; }, reply_limit));

  // The definitions were published before the back end was asked, so this alarm is named from
  // them even though the mirror is stuck.
  e2e::PeerSocket peer(service_->port());
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.send(alarm_segment(12, 3, "") + "\r"));
  EXPECT_EQ(peer.read(3, reply_limit), "OK\r");
  auto bodies = alarm_bodies(backend_);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].value("name", ""), "Brand");
  auto failures = service_->records();
  EXPECT_TRUE(std::any_of(failures.begin(), failures.end(), [](const std::string& record) {
    return record.starts_with(
               "ERROR tessarune::app - Updating zefdefs error: Failed to get locations: ") &&
           record.find("timed out") != std::string::npos;
  })) << service_->log_text();

  // The next change of the file is mirrored as usual.
  e2e::write_file(zefdef(), one_location);
  EXPECT_TRUE(e2e::eventually(
      [&] {
        return has_request(backend_, "POST", "/Categories",
                           R"({"location_custom_id":"12","name":"Brand","topic":"3"})");
      },
      reply_limit));
  ASSERT_NO_FATAL_FAILURE(expect_clean_stop());
}

// One version of a definitions file that changes in every way from one version to the next:
// renamed locations and alarms, an alarm that comes and goes, a location that moves.
struct Definitions {
  std::string xml;
  json mirror;  // as tessarune-backend's /state lists it
  std::string first_alarm_name;
};

Definitions definitions_version(int version) {
  std::map<std::string, std::string> locations;
  std::map<std::pair<std::string, std::string>, std::string> categories;
  std::string xml = "<ZefDefs>\n";
  auto v = std::to_string(version);
  auto add_location = [&](int id, const std::vector<int>& alarms) {
    auto name = "Loc" + std::to_string(id) + " v" + v;
    xml += "  <Location Code=\"" + std::to_string(id) + "\" Name=\"" + name + "\">\n";
    locations[std::to_string(id)] = name;
    for (int alarm : alarms) {
      auto alarm_name = "Alarm " + std::to_string(id) + "." + std::to_string(alarm) + " v" + v;
      xml += "    <Alarm Code=\"" + std::to_string(alarm) + "\" Name=\"" + alarm_name + "\"/>\n";
      categories[{std::to_string(id), std::to_string(alarm)}] = alarm_name;
    }
    xml += "  </Location>\n";
  };
  for (int id = 1; id <= 4; ++id) {
    add_location(id, version % 2 == 0 ? std::vector<int>{1, 2} : std::vector<int>{1});
  }
  add_location(10 + version % 3, {1});
  xml += "</ZefDefs>\n";
  locations["9999"] = "ZEF VX";
  categories[{"9999", "8"}] = "Connection to VX-server lost";
  categories[{"9999", "9"}] = "Unassigned alarms in ZEF-VX";

  Definitions out{xml, {{"locations", json::array()}, {"categories", json::array()}}, ""};
  for (const auto& [id, name] : locations) {
    out.mirror["locations"].push_back({{"custom_id", id}, {"name", name}});
  }
  for (const auto& [key, name] : categories) {
    out.mirror["categories"].push_back(
        {{"location_custom_id", key.first}, {"topic", key.second}, {"name", name}});
  }
  out.first_alarm_name = categories[{"1", "1"}];
  return out;
}

TEST_F(FaultTest, DefinitionsRewrittenAHundredTimesInASecondEndMirroredAsTheLastVersion) {
  BackendProcess backend(dir_.path());
  ASSERT_TRUE(backend.start());
  ASSERT_TRUE(start_service(definitions_version(0).xml, backend.api_url()));
  auto first = definitions_version(0).mirror;
  ASSERT_TRUE(e2e::eventually([&] { return backend.mirror() == first; }, reply_limit))
      << backend.mirror().dump();

  constexpr int versions = 100;
  for (int version = 1; version <= versions; ++version) {
    auto xml = definitions_version(version).xml;
    if (version % 2 == 0) {
      e2e::write_file(zefdef(), xml);
    } else {
      // Editors save by renaming a new file over the old one.
      e2e::write_file(dir_.path() / "zefdef.xml.new", xml);
      fs::rename(dir_.path() / "zefdef.xml.new", zefdef());
    }
    std::this_thread::sleep_for(10ms);
  }

  auto last = definitions_version(versions);
  // Settled: every update that was started has published its model or failed, and the back end
  // shows the last version.
  auto settled = [&] {
    auto started = service_->count_records("INFO tessarune::app - Updating zefdefs");
    auto done = service_->count_records("INFO tessarune::service::zefdef - new zefdefs: ") +
                service_->count_records("ERROR tessarune::app - Updating zefdefs error: ");
    return started == done && backend.mirror() == last.mirror;
  };
  ASSERT_TRUE(e2e::eventually(settled, 120s)) << backend.mirror().dump();
  // A late update of an older version would undo the mirror: it must stay as it is. Late
  // notifications of the last writes may still start updates (a slow build sees them a while
  // after); those read the last version again, so the state settles back to the same mirror.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(e2e::eventually(settled, 120s)) << backend.mirror().dump();

  // Alarms are named from the last version too.
  e2e::PeerSocket peer(service_->port());
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.send(alarm_segment(1, 1, "") + "\r"));
  EXPECT_EQ(peer.read(3, reply_limit), "OK\r");
  auto events = backend.state().value("events", json::array());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("name", ""), last.first_alarm_name);
  ASSERT_NO_FATAL_FAILURE(expect_clean_stop());
}

// How a peer leaves: with or without a message, whole or cut short, closing or resetting.
struct Leaving {
  const char* name;
  const char* message;   // the alarm text it sends, numbered by cycle; nullptr: sends nothing
  bool carriage_return;  // the message is whole
  bool reads_reply;
  bool resets;
};

const Leaving leavings[] = {
    {"closes at once", nullptr, false, false, false},
    {"resets at once", nullptr, false, false, true},
    {"closes in the middle of a message", "cut", false, false, false},
    {"resets in the middle of a message", "cut", false, false, true},
    {"closes without reading its reply", "unread", true, false, false},
    {"resets without reading its reply", "unread", true, false, true},
    {"reads its reply and closes", "read", true, true, false},
};

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(FaultTest, ThousandConnectionsComingAndGoingLeaveNothingBehind) {
  ASSERT_TRUE(start_service(one_location));
  {
    // The first alarm opens the back-end connection the service keeps from then on.
    e2e::PeerSocket warm_up(service_->port());
    ASSERT_TRUE(warm_up.send(alarm_segment(7, 1, "warm up") + "\r"));
    ASSERT_EQ(warm_up.read(3, reply_limit), "OK\r");
  }
  ASSERT_TRUE(e2e::eventually(
      [&] { return service_->count_records("INFO tessarune::app - client (") == 1; }, reply_limit));
  auto baseline = service_->open_descriptors();
  ASSERT_GT(baseline, 0u);

  const std::size_t cycles = scaled(1000);
  std::size_t resets = 0;
  std::map<std::string, const Leaving*> sent_messages;  // message text -> how its peer left
  for (std::size_t cycle = 0; cycle < cycles; ++cycle) {
    const auto& leaving = leavings[cycle % std::size(leavings)];
    if (leaving.resets) ++resets;
    SCOPED_TRACE(std::string(leaving.name) + ", cycle " + std::to_string(cycle));
    int fd = connect_to(service_->port());
    ASSERT_GE(fd, 0);
    std::string bytes;
    if (leaving.message) {
      auto text = std::string(leaving.message) + " " + std::to_string(cycle);
      sent_messages[text] = &leaving;
      bytes = alarm_segment(7, 1, text) + (leaving.carriage_return ? "\r" : "");
    }
    if (!bytes.empty()) {
      ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));
    }
    if (leaving.reads_reply) {
      std::string reply(3, '\0');
      ASSERT_EQ(::recv(fd, reply.data(), reply.size(), MSG_WAITALL), 3);
      EXPECT_EQ(reply, "OK\r");
    }
    if (leaving.resets) {
      linger abort_on_close{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    ::close(fd);
  }

  {
    e2e::PeerSocket fresh(service_->port());
    ASSERT_TRUE(fresh.connected());
    ASSERT_TRUE(fresh.send(alarm_segment(7, 1, "fresh") + "\r"));
    EXPECT_EQ(fresh.read(3, reply_limit), "OK\r");
  }
  // Windows takes a connection reset while it waits in the listen queue out of the queue, and the
  // accept goes on with the next: there only those that left in order must have come in.
  const auto clients = service_->count_records("INFO tessarune::app - New client (");
  EXPECT_LE(clients, cycles + 2);
  EXPECT_GE(clients, cycles + 2 - (e2e::windows_program() ? resets : 0));

  // A message whose peer closed in order was still handled, however the peer left; after a
  // reset it may have been lost, but never handled twice.
  std::map<std::string, int> posted;
  auto all_handled = [&] {
    posted.clear();
    for (const auto& message : alarm_messages(backend_)) ++posted[message];
    return std::all_of(sent_messages.begin(), sent_messages.end(), [&](const auto& sent) {
      return sent.second->resets || posted[sent.first] > 0;
    });
  };
  EXPECT_TRUE(e2e::eventually(all_handled, reply_limit));
  for (const auto& [text, leaving] : sent_messages) {
    if (leaving->resets) {
      EXPECT_LE(posted[text], 1) << text;
    } else {
      EXPECT_EQ(posted[text], 1) << text;
    }
  }
  // Every connection's socket was given back.
  EXPECT_TRUE(
      e2e::eventually([&] { return service_->open_descriptors() <= baseline; }, reply_limit))
      << service_->open_descriptors() << " descriptors open, " << baseline << " before";
  ASSERT_NO_FATAL_FAILURE(expect_clean_stop());
}

TEST_F(FaultTest, RunningOutOfDescriptorsHoldsNewClientsBackUntilSomeAreFree) {
  if (TESSARUNE_SOAK_SANITIZED) {
    // The sanitizer runtime probes memory through a pipe of its own; without a descriptor left
    // for it, it reports a bad object where there is none and ends the service.
    GTEST_SKIP() << "needs a build without sanitizers";
  }
  LINUX_INTERFACE("descriptor limit (prlimit) and /proc");
  ASSERT_TRUE(start_service(one_location));
  e2e::PeerSocket served(service_->port());
  ASSERT_TRUE(served.send(alarm_segment(7, 1, "before") + "\r"));
  ASSERT_EQ(served.read(3, reply_limit), "OK\r");

  // Room for a few more descriptors only, and more clients than that.
  auto open = service_->open_descriptors();
  ASSERT_GT(open, 0u);
  rlimit tight{open + 5, open + 5};
  ASSERT_EQ(::prlimit(service_->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<std::unique_ptr<e2e::PeerSocket>> crowd;
  for (int i = 0; i < 20; ++i) {
    crowd.push_back(std::make_unique<e2e::PeerSocket>(service_->port()));
    ASSERT_TRUE(crowd.back()->connected());
  }
  ASSERT_TRUE(e2e::eventually(
      [&] {
        return service_->count_records("ERROR tessarune::app - Error accepting connection: ") > 0;
      },
      reply_limit));
  // Clients already in are served meanwhile.
  ASSERT_TRUE(served.send(alarm_segment(7, 1, "during") + "\r"));
  EXPECT_EQ(served.read(3, reply_limit), "OK\r");
  // Retrying without a pause wrote thousands of error lines a second and rolled the log's
  // history away; pausing, a second of shortage makes a handful.
  std::this_thread::sleep_for(1s);
  EXPECT_LT(service_->count_records("ERROR tessarune::app - Error accepting connection: "), 50u);

  // Once they leave, every client that waited is taken in, and newcomers are served.
  crowd.clear();
  EXPECT_TRUE(e2e::eventually(
      [&] { return service_->count_records("INFO tessarune::app - New client (") == 21; },
      reply_limit));
  e2e::PeerSocket fresh(service_->port());
  ASSERT_TRUE(fresh.send(alarm_segment(7, 1, "fresh") + "\r"));
  EXPECT_EQ(fresh.read(3, reply_limit), "OK\r");
  ASSERT_NO_FATAL_FAILURE(expect_clean_stop());
}

// Regression: a segment beyond the length limit was handled whenever its carriage return came in
// the same read as the excess, so whether the connection survived depended on how the peer's
// bytes were cut into reads.
TEST_F(FaultTest, SegmentBeyondTheLimitEndsTheConnectionAlsoWhenItsCarriageReturnCameAlong) {
  ASSERT_TRUE(start_service(one_location));

  e2e::PeerSocket peer(service_->port());
  ASSERT_TRUE(peer.connected());
  // One send: the excess and the carriage return reach the service together.
  ASSERT_TRUE(peer.send(alarm_segment(7, 1, "before") + "\r" + std::string(70000, 'x') + "\r" +
                        alarm_segment(7, 1, "after") + "\r"));
  EXPECT_EQ(peer.read(3, reply_limit), "OK\r");
  EXPECT_TRUE(peer.closed_by_peer(reply_limit));
  EXPECT_EQ(alarm_messages(backend_), std::vector<std::string>{"before"});
  EXPECT_EQ(service_->count_records("ERROR tessarune::app - Handling client error: segment longer "
                                    "than 65536 bytes without a carriage return"),
            1u);
  ASSERT_NO_FATAL_FAILURE(expect_clean_stop());
}

// Every CR-ended segment of `bytes` that decodes: each one is owed an "OK".
std::size_t decodable_segments(std::string_view bytes) {
  std::size_t count = 0;
  while (!bytes.empty()) {
    auto cr = bytes.find('\r');
    if (cr == std::string_view::npos) break;
    if (service::decode_message(bytes.substr(0, cr))) ++count;
    bytes.remove_prefix(cr + 1);
  }
  return count;
}

std::string random_bytes(std::mt19937& random, std::size_t size, bool with_cr) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out;
  while (out.size() < size) {
    auto c = static_cast<char>(byte(random));
    if (c != '\r' || with_cr) out.push_back(c);
  }
  return out;
}

// Pieces of the protocol in random order: most segments are malformed messages, some decode.
std::string random_fragments(std::mt19937& random, std::size_t count) {
  static const std::string fragments[] = {"[ZEF WD ",
                                          "[ZEF RCVALARM",
                                          ",",
                                          ",",
                                          "5",
                                          "12",
                                          "+3",
                                          "T",
                                          "R",
                                          "A",
                                          "]",
                                          " ",
                                          "\r",
                                          "\n",
                                          std::string(1, '\0'),
                                          "\xe9",
                                          "\xff",
                                          "4294967296",
                                          "x",
                                          "9999,50"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(fragments) - 1);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += fragments[pick(random)];
  return out;
}

TEST_F(FaultTest, JunkBytesDrawRepliesOnlyForWhatDecodesAndTheServiceGoesOn) {
  ASSERT_TRUE(start_service(one_location));

  std::mt19937 random(20240611);
  struct Junk {
    const char* name;
    std::string bytes;
    bool too_long;  // a segment beyond the limit: the service ends the connection
  };
  std::vector<Junk> junk = {
      {"random bytes", random_bytes(random, 64 * 1024, true), false},
      {"random protocol fragments", random_fragments(random, scaled(8000)), false},
      {"a long segment below the limit", random_bytes(random, 60000, false) + "\r", false},
      {"no carriage return beyond the limit", random_bytes(random, 70000, false), true},
  };
  std::vector<ClientPlan> plans;
  std::vector<std::string> expected;
  for (const auto& j : junk) {
    ClientPlan plan;
    plan.units.push_back({j.bytes, 0});
    // Whatever the junk left unfinished is ended, then one good message must get its answer.
    plan.units.push_back({"\r" + alarm_segment(7, 1, "after junk") + "\r", 1});
    plans.push_back(plan);
    auto owed = j.too_long ? 0 : decodable_segments(j.bytes + "\r") + 1;
    std::string replies;
    for (std::size_t i = 0; i < owed; ++i) replies += "OK\r";
    expected.push_back(replies);
  }

  auto outcomes = drive_clients(service_->port(), plans, 120s, 11);
  for (std::size_t i = 0; i < junk.size(); ++i) {
    SCOPED_TRACE(junk[i].name);
    ASSERT_TRUE(outcomes[i].connected);
    EXPECT_TRUE(outcomes[i].ended || outcomes[i].reset) << "the connection was never closed";
    EXPECT_EQ(outcomes[i].received, expected[i]);
  }
  EXPECT_EQ(service_->count_records("ERROR tessarune::app - Handling client error: segment longer"),
            1u);

  e2e::PeerSocket fresh(service_->port());
  ASSERT_TRUE(fresh.connected());
  ASSERT_TRUE(fresh.send(alarm_segment(7, 1, "fresh") + "\r"));
  EXPECT_EQ(fresh.read(3, reply_limit), "OK\r");
  ASSERT_NO_FATAL_FAILURE(expect_clean_stop());
}

}  // namespace
}  // namespace tessarune::soak
