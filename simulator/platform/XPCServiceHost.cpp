#include "platform/XPCServiceHost.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/FdPassing.hpp"
#include "platform/Files.hpp"

namespace simplat {
namespace {

/// An abstract-namespace address; false when the name is too long.
bool address(const std::string& name, sockaddr_un& out, socklen_t& length) {
  out = {};
  out.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof out.sun_path) return false;
  std::memcpy(out.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

void logRequest(const DeviceDirectory& directory, const std::string& service, const XPCObjectPtr& message) {
  nlohmann::json line{{"service", service}};
  auto action = message->type() == XPCType::dictionary ? message->get("CoreDevice.actionIdentifier") : nullptr;
  if (action && action->stringBytes()) line["action"] = *action->stringBytes();
  auto text = line.dump() + "\n";
  int fd =
      ::open((directory.simplatDirectory() + "/xpc.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

void serveConnection(int fd, DeviceDirectory directory, std::string service, XPCServiceHost::Handler handler) {
  std::uint64_t nextId = 1;
  while (auto frame = readXPCFrame(fd)) {
    logRequest(directory, service, frame->payload);
    if (directory.faults().silentServices.contains(service)) continue;
    auto reply = handler(frame->payload);
    if (!reply || !frame->wantsReply) continue;
    if (!writeXPCFrame(fd, XPCFrame{nextId++, frame->id, false, reply})) break;
  }
  ::close(fd);
}

void keepConnection(int fd, DeviceDirectory directory, std::string service, XPCServiceHost::ConnectionHandler serve) {
  auto first = readXPCFrame(fd);
  if (first) {
    logRequest(directory, service, first->payload);
    if (directory.faults().silentServices.contains(service)) {
      while (readXPCFrame(fd)) {}
    } else {
      serve(fd, *first);
    }
  }
  ::close(fd);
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

bool XPCServiceHost::vendConnections(const std::string& service, ConnectionHandler serve) {
  int listener = listenOn(socketName(udid_, service));
  if (listener < 0) return false;
  services_.push_back(service);
  std::thread([listener, directory = directory_, service, serve] {
    for (;;) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::thread(keepConnection, client, directory, service, serve).detach();
    }
  }).detach();
  return true;
}

std::string XPCServiceHost::socketName(const std::string& udid, const std::string& service) {
  return "simplat/" + udid + "/" + service;
}

bool XPCServiceHost::vend(const std::string& service, Handler handler) {
  sockaddr_un where;
  socklen_t length;
  if (!address(socketName(udid_, service), where, length)) return false;
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(listener, 16) != 0) {
    ::close(listener);
    return false;
  }
  services_.push_back(service);
  std::thread([listener, directory = directory_, service, handler] {
    for (;;) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::thread(serveConnection, client, directory, service, handler).detach();
    }
  }).detach();
  return true;
}

bool XPCServiceHost::vendPort(const std::string& name, int sendEnd) {
  int listener = listenOn(socketName(udid_, name) + ".port");
  if (listener < 0) return false;
  services_.push_back(name);
  std::thread([listener, sendEnd] {
    for (;;) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      sendDescriptor(client, sendEnd);
      ::close(client);
    }
  }).detach();
  return true;
}

void XPCServiceHost::publish() const {
  std::filesystem::create_directories(directory_.simplatDirectory());
  writeAtomically(directory_.simplatDirectory() + "/services.json", nlohmann::json(services_).dump() + "\n");
}

std::optional<std::vector<std::string>> XPCServiceHost::vended(const DeviceDirectory& directory) {
  auto text = readFile(directory.simplatDirectory() + "/services.json");
  if (!text) return std::nullopt;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& name : json) {
    if (name.is_string()) names.push_back(name.get<std::string>());
  }
  return names;
}

int XPCServiceHost::connect(const std::string& udid, const std::string& service) {
  if (int fd = connectTo(socketName(udid, service)); fd >= 0) return fd;
  int handOver = connectTo(socketName(udid, service) + ".port");
  if (handOver < 0) return -1;
  int port = receiveDescriptor(handOver);
  ::close(handOver);
  return port;
}

}  // namespace simplat
