#include "platform/watcher.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

namespace tessarune::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

// Runs `task` on a fresh io_context until it finishes; a bounded run so a lost wake-up fails the
// test instead of hanging it.
template <class Task>
void run_task(asio::io_context& io, Task task) {
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await task();
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(20s);
  ASSERT_TRUE(done) << "the task did not finish";
}

TEST(EventChannel, QueuesInOrderRefusesWhenFullAndDrainsAfterClose) {
  asio::io_context io;
  EventChannel<int> channel(io.get_executor(), 2);
  EXPECT_TRUE(channel.try_send(1));
  EXPECT_TRUE(channel.try_send(2));
  EXPECT_FALSE(channel.try_send(3));
  channel.close();
  EXPECT_FALSE(channel.try_send(4));
  auto sent = channel.send(5);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "channel closed");

  std::vector<std::optional<int>> got;
  run_task(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) got.push_back(co_await channel.receive());
  });
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

TEST(EventChannel, BlockedSenderWaitsForTheReceiver) {
  asio::io_context io;
  EventChannel<int> channel(io.get_executor(), 2);
  std::atomic<int> sent = 0;
  std::thread sender([&] {
    for (int i = 0; i < 20; ++i) {
      if (!channel.send(i)) return;
      ++sent;
    }
  });
  ASSERT_TRUE(testing::eventually([&] { return sent == 2; }, 5s));
  // A sender that did not block would have run far ahead by now.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent, 2);

  std::vector<int> got;
  run_task(io, [&]() -> asio::awaitable<void> {
    while (got.size() < 20) got.push_back(*co_await channel.receive());
  });
  sender.join();
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(got, expected);
}

TEST(EventChannel, CloseFromAnotherThreadEndsAWaitingReceive) {
  asio::io_context io;
  EventChannel<int> channel(io.get_executor(), 1);
  std::thread closer;
  std::optional<int> got = 0;
  run_task(io, [&]() -> asio::awaitable<void> {
    closer = std::thread([&] {
      std::this_thread::sleep_for(20ms);
      channel.close();
    });
    got = co_await channel.receive();
  });
  closer.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(EventChannel, FullChannelReleasesItsSenderOnClose) {
  asio::io_context io;
  EventChannel<int> channel(io.get_executor(), 1);
  ASSERT_TRUE(channel.try_send(1));
  std::atomic<bool> returned = false;
  tl::expected<void, std::string> result;
  std::thread sender([&] {
    result = channel.send(2);
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);
  channel.close();
  sender.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "channel closed");
}

TEST(EventChannel, CancelledReceiveLosesNothing) {
  asio::io_context io;
  EventChannel<int> channel(io.get_executor(), 4);
  std::vector<std::optional<int>> got;
  run_task(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    auto first = co_await (channel.receive() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);  // the timer won; the receive was cancelled
    // A value sent after the cancelled wait still reaches the next receive.
    std::thread([&] { EXPECT_TRUE(channel.try_send(7)); }).join();
    got.push_back(co_await channel.receive());
  });
  EXPECT_EQ(got, (std::vector<std::optional<int>>{7}));
}

// The value's ring and the other side's completion ready in the same turn of the runtime: whichever
// wins, the value must come out of the channel exactly once, never be taken by the losing wait.
TEST(EventChannel, ValueArrivingAsTheOtherSideWinsIsNotLost) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    asio::io_context io;
    EventChannel<int> channel(io.get_executor(), 4);
    std::vector<int> delivered;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
          auto first = co_await (channel.receive() || timer.async_wait(asio::use_awaitable));
          if (first.index() == 0 && std::get<0>(first)) delivered.push_back(*std::get<0>(first));
          // Whatever is still queued is the next receive's.
          asio::steady_timer later(co_await asio::this_coro::executor, 200ms);
          auto second = co_await (channel.receive() || later.async_wait(asio::use_awaitable));
          if (second.index() == 0 && std::get<0>(second)) delivered.push_back(*std::get<0>(second));
          done = true;
        },
        asio::detached);
    io.run_for(5ms);                       // the receive is waiting
    std::this_thread::sleep_for(30ms);     // past the timer, with the runtime not running
    ASSERT_TRUE(channel.try_send(round));  // the ring is posted beside the timer's expiry
    for (int i = 0; i < 200 && !done; ++i) io.run_for(5ms);
    ASSERT_TRUE(done);
    EXPECT_EQ(delivered, std::vector<int>{round});
  }
}

// A receiver still waiting when the runtime is torn down must be destroyed with it, not kept
// alive by the channel it waits on.
TEST(EventChannel, RuntimeShutdownDestroysAWaitingReceiver) {
  auto io = std::make_unique<asio::io_context>();
  auto task_state = std::make_shared<int>(0);
  std::weak_ptr<int> task_alive = task_state;
  {
    EventChannel<int> channel(io->get_executor(), 1);
    asio::co_spawn(
        *io,
        [channel, task_state = std::move(task_state)]() mutable -> asio::awaitable<void> {
          co_await channel.receive();
        },
        asio::detached);
    io->run_for(10ms);
  }
  EXPECT_FALSE(task_alive.expired());
  io.reset();
  EXPECT_TRUE(task_alive.expired());
}

// Collects what the watcher's thread hands over.
class Inbox {
 public:
  FileWatcher::Handler handler() {
    return [this](WatchResult result) {
      std::lock_guard lock(mutex_);
      if (!result) errors_.push_back(result.error());
      results_.push_back(std::move(result));
      changed_.notify_all();
    };
  }

  // Waits up to five seconds for an event naming `path`; returns every result taken so far,
  // that one included, and forgets them.
  std::vector<WatchResult> until_event_for(const std::string& path) {
    std::unique_lock lock(mutex_);
    auto names = [&] {
      for (const auto& r : results_) {
        if (r && r->paths == std::vector<std::string>{path}) return true;
      }
      return false;
    };
    changed_.wait_for(lock, 5s, names);
    auto taken = std::move(results_);
    results_.clear();
    return taken;
  }

  // Waits up to five seconds for a watcher error; returns the first, or nullopt.
  std::optional<WatchError> until_error() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 5s, [&] { return !errors_.empty(); })) return std::nullopt;
    return errors_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WatchResult> results_;
  std::vector<WatchError> errors_;
};

class FileWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    file_ = (dir_ / "zefdef.xml").string();
    write(file_, "<r/>");
  }

  static void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

  static bool names(const std::vector<WatchResult>& results, const std::string& path) {
    for (const auto& r : results) {
      if (r && r->paths == std::vector<std::string>{path}) return true;
    }
    return false;
  }

  testing::TempDir tmp_;
  fs::path dir_;
  std::string file_;
};

TEST_F(FileWatcherTest, EveryWayOfChangingTheFileIsReported) {
  Inbox inbox;
  auto watcher = FileWatcher::create(inbox.handler());
  ASSERT_TRUE(watcher) << watcher.error();
  ASSERT_TRUE((*watcher)->watch(file_));

  const std::string other = (dir_ / "other.xml").string();
  const std::string temp = (dir_ / "zefdef.xml.tmp").string();
  struct Step {
    const char* name;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"write", [&] { write(file_, "<r><Location Code=\"1\" Name=\"a\"/></r>"); }},
      {"rewrite", [&] { write(file_, "<r/>"); }},
      {"properties only",
       [&] {
         fs::last_write_time(file_, fs::file_time_type::clock::now() - std::chrono::hours(1));
       }},
      {"rename over it",
       [&] {
         write(temp, "<r/>");
         fs::rename(temp, file_);
       }},
      {"delete", [&] { fs::remove(file_); }},
      {"create again", [&] { write(file_, "<r/>"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Another file changed first: its notifications, were any passed, would arrive first.
    write(other, step.name);
    step.act();
    auto results = inbox.until_event_for(file_);
    EXPECT_TRUE(names(results, file_));
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->paths, std::vector<std::string>{file_});
    }
  }
}

TEST_F(FileWatcherTest, DirectoryPassesEveryEntry) {
  Inbox inbox;
  auto watcher = FileWatcher::create(inbox.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir_.string()));
  const std::string other = (dir_ / "other.xml").string();
  write(other, "x");
  EXPECT_TRUE(names(inbox.until_event_for(other), other));
}

TEST_F(FileWatcherTest, RelativePathIsTakenFromTheWorkingDirectoryAtWatchTime) {
  Inbox inbox;
  auto watcher = FileWatcher::create(inbox.handler());
  ASSERT_TRUE(watcher);
  auto previous = fs::current_path();
  fs::current_path(dir_);
  auto watched = (*watcher)->watch("zefdef.xml");
  fs::current_path(previous);
  ASSERT_TRUE(watched) << watched.error();
  write(file_, "<r/>");
  EXPECT_TRUE(names(inbox.until_event_for(file_), file_));
}

TEST_F(FileWatcherTest, PathThatDoesNotExistCannotBeWatched) {
  Inbox inbox;
  auto watcher = FileWatcher::create(inbox.handler());
  ASSERT_TRUE(watcher);
  for (const std::string& path : {(dir_ / "missing.xml").string(), (dir_ / "no" / "x").string()}) {
    auto watched = (*watcher)->watch(path);
    ASSERT_FALSE(watched);
    EXPECT_EQ(watched.error(), "cannot watch '" + path + "': No such file or directory");
  }
}

// The destructor must not wait for ever on a handler blocked in a send to a loop that no
// longer receives: the definitions loop's own handler, as the service gives it.
TEST_F(FileWatcherTest, DestroyingReleasesAHandlerBlockedOnAFullChannel) {
  testing::LogCapture cap;
  asio::io_context io;
  EventChannel<WatchResult> channel(io.get_executor(), 1);
  std::atomic<bool> handling = false;
  auto watcher = FileWatcher::create(
      [handler = app::definitions_handler(channel), &handling](WatchResult result) mutable {
        handling = true;
        handler(std::move(result));
      },
      [channel]() mutable { channel.close(); });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(file_));
  ASSERT_TRUE(channel.try_send(ChangeEvent{}));
  write(file_, "<r/>");
  // The change is in the handler, whose next step is the send that blocks.
  ASSERT_TRUE(testing::eventually([&] { return handling.load(); }, 5s));
  watcher->reset();
  // Any result that was in the blocked send is reported as undelivered, nothing else.
  for (const auto& line : cap.messages())
    EXPECT_EQ(line, "ZefDefs updated, but failed to notify handler: channel closed");
}

TEST_F(FileWatcherTest, WhenItsFolderGoesTheWatchEndsAndSaysSo) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> act;
    const char* reason;
  };
  const Case cases[] = {
      {"removed", [](const fs::path& folder) { fs::remove_all(folder); },
       "the directory was removed"},
      // Left watched, it would report the moved folder's files under the old names.
      {"moved", [&](const fs::path& folder) { fs::rename(folder, dir_ / "moved"); },
       "the directory was moved"},
  };
#if defined(_WIN32)
  // Wine's ReadDirectoryChangesW never completes when the watched folder goes (Windows fails the
  // read); this one needs a run on a real Windows.
  GTEST_SKIP() << "not shown under Wine";
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir_ / "defs";
    fs::remove_all(dir_ / "moved");
    fs::create_directory(folder);
    write((folder / "zefdef.xml").string(), "<r/>");
    Inbox inbox;
    auto watcher = FileWatcher::create(inbox.handler());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE((*watcher)->watch((folder / "zefdef.xml").string()));
    c.act(folder);
    auto error = inbox.until_error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, WatchError::Kind::Stopped);
    EXPECT_EQ(error->text, "stopped watching '" + folder.string() + "': " + c.reason);
  }
}

TEST_F(FileWatcherTest, AFileYetToBeCreatedCanBeWatchedThroughItsFolder) {
  Inbox inbox;
  auto watcher = FileWatcher::create(inbox.handler());
  ASSERT_TRUE(watcher);
  const std::string later = (dir_ / "later.xml").string();
  ASSERT_TRUE((*watcher)->watch(later, FileWatcher::Absent::Watched));
  write(later, "<r/>");
  EXPECT_TRUE(names(inbox.until_event_for(later), later));

  const std::string nowhere = (dir_ / "no" / "x").string();
  auto watched = (*watcher)->watch(nowhere, FileWatcher::Absent::Watched);
  ASSERT_FALSE(watched);
  // The rest is the system's own text for a missing path, in its own words on each platform.
  EXPECT_TRUE(watched.error().starts_with("cannot watch '" + nowhere + "': ")) << watched.error();
}

// A handler that does not return stops the thread from reading while the system queues
// notifications up to its limit, and drops the rest.
TEST_F(FileWatcherTest, NotificationsTheSystemDroppedAreReported) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(limit_file >> limit) || limit <= 0 || limit > 1'000'000) {
    GTEST_SKIP() << "queue limit unknown or too high for a test";
  }
  Inbox inbox;
  std::mutex gate;
  std::unique_lock closed(gate);
  auto collect = inbox.handler();
  auto watcher = FileWatcher::create([&](WatchResult result) {
    std::lock_guard wait(gate);
    collect(std::move(result));
  });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir_.string()));
  testing::flood_notifications(dir_, limit);
  closed.unlock();
  auto error = inbox.until_error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, WatchError::Kind::LostChanges);
  EXPECT_EQ(error->text, "too many notifications at once: the system dropped some");
}

}  // namespace
}  // namespace tessarune::watcher
