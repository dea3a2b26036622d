/*
 * Imitates Mach ports with Unix descriptors, using a mutex-guarded table that maps port names to
 * the descriptors it owns. bootstrap_look_up() connects a socket and registers it under a new
 * name; mach_msg() resolves the destination and any attached right through the table and sends the
 * message bytes. mach_port_deallocate() closes an entry, whereas takePort() gives it up still
 * open. Look-ups accept just the bootstrap port that task_get_special_port() hands out.
 */
#include "platform/Mach.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/FdPassing.hpp"
#include "platform/World.hpp"

namespace simplat {
namespace {

// Neither of these two names is in the table, so portDescriptor() answers -1 for them and
// deallocating them gives KERN_INVALID_NAME.
constexpr mach_port_t taskPort = 0x103;
constexpr mach_port_t bootstrapPort = 0x107;

struct PortTable {
  std::mutex lock;
  std::map<mach_port_t, int> descriptors;
  mach_port_t next = 0x1003;
};

PortTable& table() {
  static PortTable ports;
  return ports;
}

}  // namespace

mach_port_t makePort(int descriptor) {
  auto& ports = table();
  std::lock_guard guard(ports.lock);
  // Names run 0x1003, 0x1007 and so on, and removing a port does not free its name. A stale name
  // is therefore not found, rather than reaching a newer descriptor, until the 32-bit counter
  // wraps.
  auto name = ports.next;
  ports.next += 4;
  ports.descriptors[name] = descriptor;
  return name;
}

// The descriptor still belongs to the table, so callers must not close it. The lock covers the
// search alone, not later use of the result.
int portDescriptor(mach_port_t name) {
  auto& ports = table();
  std::lock_guard guard(ports.lock);
  auto found = ports.descriptors.find(name);
  return found == ports.descriptors.end() ? -1 : found->second;
}

mach_port_t mach_task_self() { return taskPort; }

kern_return_t task_get_special_port(mach_port_t task, int which, mach_port_t* port) {
  if (task != taskPort || which != TASK_BOOTSTRAP_PORT || !port) return KERN_INVALID_ARGUMENT;
  struct stat info {};
  if (::stat((World::current().root() + "/bootstrap").c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return KERN_FAILURE;
  }
  *port = bootstrapPort;
  return KERN_SUCCESS;
}

kern_return_t bootstrap_look_up(mach_port_t bootstrap, const char* serviceName, mach_port_t* port) {
  if (bootstrap != bootstrapPort || !serviceName || !port) return KERN_INVALID_ARGUMENT;
  *port = 0;
  std::string name = serviceName;
  // Refusing a slash keeps the name a direct entry of the bootstrap directory.
  if (name.empty() || name.find('/') != std::string::npos) return BOOTSTRAP_UNKNOWN_SERVICE;
  std::string path = World::current().root() + "/bootstrap/" + name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal length is refused as well, because the copy below includes the terminating NUL.
  if (path.size() >= sizeof address.sun_path) return BOOTSTRAP_UNKNOWN_SERVICE;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return KERN_FAILURE;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return BOOTSTRAP_UNKNOWN_SERVICE;
  }
  *port = makePort(fd);
  return KERN_SUCCESS;
}

kern_return_t mach_port_deallocate(mach_port_t, mach_port_t name) {
  auto& ports = table();
  std::lock_guard guard(ports.lock);
  auto found = ports.descriptors.find(name);
  if (found == ports.descriptors.end()) return KERN_INVALID_NAME;
  ::close(found->second);
  ports.descriptors.erase(found);
  return KERN_SUCCESS;
}

const char* mach_error_string(kern_return_t code) {
  switch (code) {
    case KERN_SUCCESS:
      return "(os/kern) successful";
    case KERN_INVALID_ARGUMENT:
      return "(os/kern) invalid argument";
    case KERN_FAILURE:
      return "(os/kern) failure";
    case KERN_INVALID_NAME:
      return "(os/kern) invalid name";
    case MACH_SEND_INVALID_DATA:
      return "(ipc/send) invalid data";
    case MACH_SEND_INVALID_DEST:
      return "(ipc/send) invalid destination port";
    case MACH_SEND_TIMED_OUT:
      return "(ipc/send) timed out";
    default:
      return "unknown error code";
  }
}

kern_return_t mach_msg(void* message, int options, std::uint32_t sendSize, std::uint32_t, mach_port_t,
                       std::uint32_t timeout, mach_port_t) {
  if (!(options & MACH_SEND_MSG) || !message || sendSize < sizeof(mach_msg_header_t)) return MACH_SEND_INVALID_DATA;
  mach_msg_header_t header;
  // Copied out because the caller's buffer need not be aligned for the struct.
  std::memcpy(&header, message, sizeof header);
  int destination = portDescriptor(header.msgh_remote_port);
  if (destination < 0) return MACH_SEND_INVALID_DEST;
  int attached = -1;
  mach_port_t moved = 0;
  constexpr std::size_t descriptorAt = sizeof(mach_msg_header_t) + sizeof(mach_msg_body_t);
  // A message without the complex bit, or too short to hold a descriptor, is sent with no right
  // attached.
  if ((header.msgh_bits & MACH_MSGH_BITS_COMPLEX) && sendSize >= descriptorAt + sizeof(mach_msg_port_descriptor_t)) {
    mach_msg_port_descriptor_t descriptor;
    std::memcpy(&descriptor, static_cast<char*>(message) + descriptorAt, sizeof descriptor);
    attached = portDescriptor(descriptor.name);
    if (attached < 0) return MACH_SEND_INVALID_DATA;
    // Only noted here: the right is given up after a successful send, so on failure the caller
    // still holds it.
    if (descriptor.disposition == MACH_MSG_TYPE_MOVE_SEND) moved = descriptor.name;
  }
  timeval limit{};
  if (options & MACH_SEND_TIMEOUT) {
    limit.tv_sec = timeout / 1000;
    limit.tv_usec = static_cast<long>(timeout % 1000) * 1000;
    // A zero timeval means wait without limit, so a time-out of 0 ms becomes one microsecond; 1500
    // ms gives 1 s and 500000 µs. Without the time-out option the zero value is set on purpose,
    // clearing a limit left on this socket by an earlier send.
    if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_usec = 1;
  }
  ::setsockopt(destination, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::span<const int> descriptors;
  if (attached >= 0) descriptors = std::span(&attached, 1);
  ssize_t sent;
  do {
    sent = FdPassing::send(destination, message, sendSize, descriptors, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // A send that runs into SO_SNDTIMEO reports EAGAIN or EWOULDBLOCK; other errors count as a bad
  // destination.
  if (sent < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? MACH_SEND_TIMED_OUT : MACH_SEND_INVALID_DEST;
  // The receiver gets its own duplicate through SCM_RIGHTS, so closing this one does not affect
  // it.
  if (moved) mach_port_deallocate(taskPort, moved);
  return KERN_SUCCESS;
}

}  // namespace simplat

namespace simplat {
// Erases without closing, so the caller must close the result; the name is unknown from then on.
int takePort(mach_port_t name) {
  auto& ports = table();
  std::lock_guard guard(ports.lock);
  auto found = ports.descriptors.find(name);
  if (found == ports.descriptors.end()) return -1;
  int fd = found->second;
  ports.descriptors.erase(found);
  return fd;
}
}  // namespace simplat
