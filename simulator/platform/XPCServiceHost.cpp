/*
 * Serves framed messages on abstract Unix sockets, with a listener thread for each vended name and
 * a thread for each connection that vend() and vendConnections() accept. listen() binds the name
 * and runs the accept loop; a connection thread then reads frames, logs them and calls the
 * handler, while vendPort() answers a client with a descriptor and hangs up. These threads share
 * one Threads object, whose lock guards the listeners, the running threads and the stopping flag.
 * services_ has no lock, so vend calls and publish() must not overlap, and publish() lists only
 * what was vended before it.
 */
#include "platform/XPCServiceHost.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/FdPassing.hpp"
#include "platform/Files.hpp"

namespace simplat {
namespace {

/// An abstract-namespace address; false when the name is too long.
bool address(const std::string& name, sockaddr_un& out, socklen_t& length) {
  // Clearing the struct leaves sun_path[0] zero, which marks the name as abstract; the name itself
  // is copied from the second byte on.
  out = {};
  out.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof out.sun_path) return false;
  std::memcpy(out.sun_path + 1, name.data(), name.size());
  // Every byte within the length belongs to an abstract name, so the length must end at the last
  // character: an 11-byte name gives the offset plus 12. Passing the full struct size would bind a
  // different, zero-padded name.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

// The action is added only when a dictionary message carries it as a string; other messages are
// logged with the service alone. A log that cannot be opened is ignored and the request goes on.
void logRequest(const DeviceDirectory& directory, const std::string& service, const XPCObjectPtr& message) {
  nlohmann::json line{{"service", service}};
  auto action = message->type() == XPCType::dictionary ? message->get("CoreDevice.actionIdentifier") : nullptr;
  if (action && action->stringBytes()) line["action"] = *action->stringBytes();
  auto text = line.dump() + "\n";
  int fd =
      ::open((directory.simplatDirectory() + "/xpc.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write on an O_APPEND descriptor puts the line at the file's end, so connection threads
  // logging at once do not overwrite each other.
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// Runs until a frame cannot be read or a reply cannot be written; the socket is closed afterwards
// by Threads::start, not here.
void serveConnection(int fd, DeviceDirectory directory, std::string service, XPCServiceHost::Handler handler) {
  std::uint64_t nextId = 1;
  while (auto frame = readXPCFrame(fd)) {
    logRequest(directory, service, frame->payload);
    if (directory.faults().silentServices.contains(service)) continue;
    auto reply = handler(frame->payload);
    // The handler has already run, even for a message that wants no reply; its result is then
    // dropped.
    if (!reply || !frame->wantsReply) continue;
    if (!writeXPCFrame(fd, XPCFrame{nextId++, frame->id, false, reply})) break;
  }
}

void keepConnection(int fd, DeviceDirectory directory, std::string service, XPCServiceHost::ConnectionHandler serve) {
  auto first = readXPCFrame(fd);
  if (first) {
    logRequest(directory, service, first->payload);
    if (directory.faults().silentServices.contains(service)) {
      // Reading on without answering keeps the socket open, so the peer meets silence rather than
      // a hang-up until it closes or stop() shuts the socket down.
      while (readXPCFrame(fd)) {}
    } else {
      serve(fd, *first);
    }
  }
}

/// A listening socket for the service, or -1.
int listenOn(const std::string& name) {
  sockaddr_un where;
  socklen_t length;
  if (!address(name, where, length)) return -1;
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(listener, 16) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

void sendDescriptor(int socket, int descriptor) {
  char byte = 'p';
  // One ordinary byte goes along because a stream socket does not carry a descriptor alone;
  // MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE.
  [[maybe_unused]] auto sent = FdPassing::send(socket, &byte, 1, std::span(&descriptor, 1), MSG_NOSIGNAL);
}

int receiveDescriptor(int socket) {
  char byte = 0;
  std::vector<int> descriptors;
  auto got = FdPassing::receive(socket, &byte, 1, descriptors, 0);
  if (got <= 0 || descriptors.empty()) {
    FdPassing::closeFrom(descriptors, 0);
    return -1;
  }
  // The first descriptor passes to the caller; extra ones are closed here so they do not leak.
  FdPassing::closeFrom(descriptors, 1);
  return descriptors.front();
}

/// A connected stream socket to the abstract name, or -1.
int connectTo(const std::string& name) {
  sockaddr_un where;
  socklen_t length;
  if (!address(name, where, length)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&where), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

/// The threads of a host: the listeners and one per open connection. A
/// connection thread that ends hands itself to `ended`, joined by the next
/// start or by stop().
struct XPCServiceHost::Threads {
  std::mutex lock;
  bool stopping = false;
  std::vector<int> listeners;  ///< and the send ends of ports, closed at stop
  /// The threads running, by number, with the socket each serves (-1 for a listener).
  std::map<std::uint64_t, std::pair<std::thread, int>> running;
  std::vector<std::thread> ended;
  std::uint64_t next = 0;

  /// Runs `body` on a thread of the host, then closes `socket` (-1: none);
  /// false (the socket closed) once the host stops.
  bool start(int socket, std::function<void()> body) {
    std::vector<std::thread> finished;
    std::lock_guard guard(lock);
    finished.swap(ended);
    if (stopping) {
      if (socket >= 0) ::close(socket);
      for (auto& thread : finished) thread.join();
      return false;
    }
    auto number = next++;
    // The slot is filled while the lock is held. A body that returns at once waits for that lock,
    // so it finds its own thread handle in place.
    auto& slot = running[number];
    slot.second = socket;
    slot.first = std::thread([this, number, socket, body = std::move(body)]() mutable {
      body();
      body = nullptr;  // the handler's captures go before the host may end
      std::lock_guard guard(lock);
      // Once stop() has taken the handles the number is no longer in the map, and stop() does the
      // join.
      if (auto found = running.find(number); found != running.end()) {
        ended.push_back(std::move(found->second.first));
        running.erase(found);
      }
      // Closed under the lock: stop() never shuts down a number reused meanwhile.
      if (socket >= 0) ::close(socket);
    });
    // Joining with the lock held cannot deadlock: a thread enters `ended` during its last locked
    // section and never asks for the lock again.
    for (auto& thread : finished) thread.join();
    return true;
  }

  void stop() {
    // Handles are moved out under the lock but joined after it is released, because each ending
    // thread needs the lock to finish.
    std::vector<std::thread> all;
    {
      std::lock_guard guard(lock);
      if (stopping) return;
      stopping = true;
      // Wakes the blocked accepts and reads; each thread then returns.
      for (int listener : listeners) ::shutdown(listener, SHUT_RDWR);
      for (auto& [number, entry] : running) {
        if (entry.second >= 0) ::shutdown(entry.second, SHUT_RDWR);
        all.push_back(std::move(entry.first));
      }
      running.clear();
      for (auto& thread : ended) all.push_back(std::move(thread));
      ended.clear();
    }
    for (auto& thread : all) thread.join();
    std::lock_guard guard(lock);
    for (auto& thread : ended) thread.join();
    ended.clear();
    // Closed only after the joins, so no accept loop is still using a number the system could hand
    // out again.
    for (int listener : listeners) ::close(listener);
    listeners.clear();
  }
};

XPCServiceHost::XPCServiceHost(DeviceDirectory directory, std::string udid)
    : directory_(std::move(directory)), udid_(std::move(udid)), threads_(std::make_shared<Threads>()) {}

// The threads hold a bare pointer to Threads, so they must be joined before threads_ is released.
XPCServiceHost::~XPCServiceHost() { stop(); }

void XPCServiceHost::stop() { threads_->stop(); }

bool XPCServiceHost::listen(const std::string& name, std::function<void(int client)> accepted) {
  int listener = listenOn(name);
  if (listener < 0) return false;
  auto* threads = threads_.get();
  {
    // Recorded before its thread starts, so that stop() can find the listener and wake its accept.
    std::lock_guard guard(threads->lock);
    threads->listeners.push_back(listener);
  }
  return threads->start(-1, [threads, listener, accepted = std::move(accepted)] {
    for (;;) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        accepted(client);
        continue;
      }
      // stop() sets the flag and shuts the listener down under this lock, so an accept woken by it
      // sees the flag. After a failure of another kind the loop tries again.
      std::lock_guard guard(threads->lock);
      if (threads->stopping) return;
    }
  });
}

bool XPCServiceHost::vendConnections(const std::string& service, ConnectionHandler serve) {
  auto* threads = threads_.get();
  bool listening = listen(socketName(udid_, service), [threads, directory = directory_, service, serve](int client) {
    threads->start(client, [client, directory, service, serve] { keepConnection(client, directory, service, serve); });
  });
  if (listening) services_.push_back(service);
  return listening;
}

std::string XPCServiceHost::socketName(const std::string& udid, const std::string& service) {
  return "simplat/" + udid + "/" + service;
}

bool XPCServiceHost::vend(const std::string& service, Handler handler) {
  auto* threads = threads_.get();
  bool listening = listen(socketName(udid_, service), [threads, directory = directory_, service, handler](int client) {
    threads->start(client,
                   [client, directory, service, handler] { serveConnection(client, directory, service, handler); });
  });
  if (listening) services_.push_back(service);
  return listening;
}

bool XPCServiceHost::vendPort(const std::string& name, int sendEnd) {
  // The client is served on the listener's own thread and closed here, since no connection thread
  // owns it.
  bool listening = listen(socketName(udid_, name) + ".port", [sendEnd](int client) {
    sendDescriptor(client, sendEnd);
    ::close(client);
  });
  if (!listening) return false;
  services_.push_back(name);
  // From here stop() shuts down and closes `sendEnd`; when listening failed above, it stays with
  // the caller. The shutdown also reaches the duplicates clients hold, as they share one socket.
  std::lock_guard guard(threads_->lock);
  threads_->listeners.push_back(sendEnd);
  return true;
}

void XPCServiceHost::publish() const {
  std::filesystem::create_directories(directory_.simplatDirectory());
  writeAtomically(directory_.simplatDirectory() + "/services.json", nlohmann::json(services_).dump() + "\n");
}

std::optional<std::vector<std::string>> XPCServiceHost::vended(const DeviceDirectory& directory) {
  auto text = readFile(directory.simplatDirectory() + "/services.json");
  if (!text) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which is not an array and so
  // counts as no list. An empty array is a list with no names.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& name : json) {
    if (name.is_string()) names.push_back(name.get<std::string>());
  }
  return names;
}

// Tries the service's own socket first, then the ".port" one. There the connection only carries
// the descriptor, so it is closed and the received send end is returned in its place.
int XPCServiceHost::connect(const std::string& udid, const std::string& service) {
  if (int fd = connectTo(socketName(udid, service)); fd >= 0) return fd;
  int handOver = connectTo(socketName(udid, service) + ".port");
  if (handOver < 0) return -1;
  int port = receiveDescriptor(handOver);
  ::close(handOver);
  return port;
}

}  // namespace simplat
