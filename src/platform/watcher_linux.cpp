#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>

#include "platform/watcher.hpp"
#include "platform/watcher_thread.hpp"

namespace tessarune::watcher {
namespace {

namespace fs = std::filesystem;

// Every watch asks for the same events, so two watches sharing a directory (and so one inotify
// watch descriptor) see the same notifications and filter them by name.
constexpr std::uint32_t watched_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                         IN_MOVE_SELF;

std::string error_text(int error) { return std::system_category().message(error); }

ChangeKind kind_of(std::uint32_t mask) {
  if (mask & IN_CREATE) return ChangeKind::Create;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return ChangeKind::Remove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) return ChangeKind::RenameFrom;
  if (mask & IN_MOVED_TO) return ChangeKind::RenameTo;
  if (mask & IN_MODIFY) return ChangeKind::Modify;
  if (mask & IN_ATTRIB) return ChangeKind::Metadata;
  if (mask & IN_CLOSE_WRITE) return ChangeKind::CloseWrite;
  return ChangeKind::Any;
}

struct Watch {
  fs::path directory;
  std::optional<std::string> file;  // set: only notifications naming this entry pass
  bool operator==(const Watch&) const = default;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct FileWatcher::Impl : WatcherThread {
  using WatcherThread::WatcherThread;

  int inotify_fd = -1;
  int stop_fd = -1;
  std::mutex mutex;  // guards `watches`: watch() runs on the owner's thread
  std::multimap<int, Watch> watches;

  ~Impl() {
    close_fd(inotify_fd);
    close_fd(stop_fd);
  }

  void run() {
    // Room for many events at once; one event with the longest name needs far less.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        deliver({tl::make_unexpected(WatchError{
            "cannot wait for notifications: " + error_text(errno), WatchError::Kind::Stopped})});
        return;
      }
      if (fds[1].revents != 0 || stopping) return;
      if (fds[0].revents == 0) continue;
      auto got = ::read(inotify_fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        deliver({tl::make_unexpected(WatchError{"cannot read notifications: " + error_text(errno),
                                                WatchError::Kind::Stopped})});
        return;
      }
      deliver(results(buffer, static_cast<std::size_t>(got)));
    }
  }

  void deliver(std::vector<WatchResult> batch) {
    for (auto& result : batch) {
      if (stopping) return;
      handler(std::move(result));
    }
  }

  std::vector<WatchResult> results(const char* buffer, std::size_t length) {
    std::vector<WatchResult> out;
    std::lock_guard lock(mutex);
    for (std::size_t offset = 0; offset + sizeof(inotify_event) <= length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        out.push_back(tl::make_unexpected(
            WatchError{"too many notifications at once: the system dropped some",
                       WatchError::Kind::LostChanges}));
        continue;
      }
      // The name is padded with NULs up to `len`.
      std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
      auto [first, last] = watches.equal_range(event->wd);
      // The kernel ends the watch itself (IN_IGNORED) when the directory is removed or its file
      // system unmounted; a directory moved elsewhere would still be watched under its old
      // path, so that watch is ended here.
      const char* ended = (event->mask & IN_UNMOUNT)     ? "its file system was unmounted"
                          : (event->mask & IN_MOVE_SELF) ? "the directory was moved"
                          : (event->mask & IN_IGNORED)   ? "the directory was removed"
                                                         : nullptr;
      if (!ended) {
        for (auto it = first; it != last; ++it) {
          const Watch& watch = it->second;
          if (watch.file && name != *watch.file) continue;
          auto path = name.empty() ? watch.directory : watch.directory / name;
          out.push_back(ChangeEvent{kind_of(event->mask), {path.string()}});
        }
        continue;
      }
      for (auto it = first; it != last; ++it) {
        out.push_back(tl::make_unexpected(WatchError{
            fmt::format("stopped watching '{}': {}", it->second.directory.string(), ended),
            WatchError::Kind::Stopped}));
      }
      // Its IN_IGNORED, which follows, then finds no watch left and says nothing more.
      if (first != last && !(event->mask & IN_IGNORED)) ::inotify_rm_watch(inotify_fd, event->wd);
      watches.erase(first, last);
    }
    return out;
  }
};

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

tl::expected<std::unique_ptr<FileWatcher>, std::string> FileWatcher::create(
    Handler handler, std::function<void()> release) {
  auto impl = std::make_unique<Impl>(std::move(handler), std::move(release));
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) {
    return tl::make_unexpected("cannot create an inotify instance: " + error_text(errno));
  }
  impl->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->stop_fd < 0) {
    return tl::make_unexpected("cannot create the watcher's wake-up event: " + error_text(errno));
  }
  if (auto started = impl->start([raw = impl.get()] { raw->run(); }); !started) {
    return tl::make_unexpected(started.error());
  }
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(impl)));
}

FileWatcher::~FileWatcher() {
  impl_->stop([fd = impl_->stop_fd] {
    std::uint64_t one = 1;
    // The eventfd counter cannot overflow from one write, so this only fails on a closed
    // descriptor, which the thread would then notice through poll.
    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
  });
}

tl::expected<void, std::string> FileWatcher::watch(const std::string& path, Absent absent) {
  auto fail = [&](int error) {
    return tl::make_unexpected(fmt::format("cannot watch '{}': {}", path, error_text(error)));
  };
  std::error_code ec;
  auto absolute = fs::absolute(path, ec);
  if (ec) return fail(ec.value());
  struct stat info {};
  if (::stat(absolute.c_str(), &info) != 0) {
    // A file yet to be created is watched through its directory, which must exist.
    if (errno != ENOENT || absent == Absent::Fails) return fail(errno);
    info.st_mode = S_IFREG;
  }

  Watch watch;
  if (S_ISDIR(info.st_mode)) {
    watch.directory = absolute;
  } else {
    watch.directory = absolute.parent_path();
    watch.file = absolute.filename().string();
  }
  int wd =
      ::inotify_add_watch(impl_->inotify_fd, watch.directory.c_str(), watched_events | IN_ONLYDIR);
  if (wd < 0) return fail(errno);

  std::lock_guard lock(impl_->mutex);
  auto [first, last] = impl_->watches.equal_range(wd);
  for (auto it = first; it != last; ++it) {
    if (it->second == watch) return {};
  }
  impl_->watches.emplace(wd, std::move(watch));
  return {};
}

}  // namespace tessarune::watcher
