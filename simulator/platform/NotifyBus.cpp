/*
 * Counts posts in one small file per notification name and reports directory changes back as
 * names. post() reads the count, adds one and replaces the file, while a NotifyWatcher waits in
 * poll() on its own thread and turns each inotify file name back through nameOf() before calling
 * its handler. The watcher does not read the counts; the event itself is the signal.
 */
#include "platform/NotifyBus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "platform/Files.hpp"

namespace simplat {

namespace fs = std::filesystem;

namespace {
constexpr const char* lockName = ".lock";
}

// The percent sign is escaped too, so that the mapping can be undone: a literal "%2F" in a name
// becomes "%252F", and nameOf() reads that back as "%2F", not "/".
std::string NotifyBus::fileFor(const std::string& name) const {
  std::string file;
  for (char c : name) {
    if (c == '%')
      file += "%25";
    else if (c == '/')
      file += "%2F";
    else
      file += c;
  }
  return directory_ + "/" + file;
}

std::string NotifyBus::nameOf(const std::string& fileName) {
  if (fileName.empty() || fileName[0] == '.') return {};
  std::string name;
  for (std::size_t i = 0; i < fileName.size(); ++i) {
    if (fileName.compare(i, 3, "%25") == 0) {
      name += '%';
      i += 2;
    } else if (fileName.compare(i, 3, "%2F") == 0) {
      name += '/';
      i += 2;
    } else {
      name += fileName[i];
    }
  }
  return name;
}

std::uint64_t NotifyBus::generation(const std::string& name) const {
  auto text = readFile(fileFor(name));
  std::uint64_t value = 0;
  // An absent file or unparsable number leaves 0, and parsing stops at the newline, so "7\n" gives
  // 7.
  if (text) std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

void NotifyBus::post(const std::string& name) const {
  fs::create_directories(directory_);
  // Without the lock two posters could both read 4 and both write 5, losing a post.
  FileLock lock(directory_ + "/" + lockName);
  writeAtomically(fileFor(name), std::to_string(generation(name) + 1) + "\n");
}

NotifyWatcher::NotifyWatcher(const NotifyBus& bus, std::function<void(const std::string&)> handler)
    : handler_(std::move(handler)) {
  std::error_code ignored;
  fs::create_directories(bus.directory(), ignored);
  inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_ >= 0 && ::inotify_add_watch(inotify_, bus.directory().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    ::close(inotify_);
    inotify_ = -1;
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because run() uses both descriptors and the handler.
  if (inotify_ >= 0) thread_ = std::thread([this] { run(); });
}

NotifyWatcher::~NotifyWatcher() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The thread must have left its loop before its descriptors are closed.
    thread_.join();
  }
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
}

void NotifyWatcher::run() {
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    ssize_t n = ::read(inotify_, buffer, sizeof buffer);
    if (n <= 0) continue;
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + event->len;
      if (event->len == 0) continue;
      auto name = NotifyBus::nameOf(event->name);
      if (!name.empty()) handler_(name);
    }
  }
}

}  // namespace simplat
