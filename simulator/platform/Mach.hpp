// The simulated Mach calls the host side makes: the task's bootstrap port
// (present when the world has a bootstrap/ directory), bootstrap_look_up
// (a connection to the SOCK_SEQPACKET socket bootstrap/<name>) and mach_msg
// sends of complex messages: the exact message bytes with the port
// descriptor's right attached as a descriptor (SCM_RIGHTS) and the send
// time-out as SO_SNDTIMEO. Port names index a process-wide table of
// descriptors; a send right moved by a message is closed once sent.
#pragma once

#include <cstdint>

namespace simplat {

using mach_port_t = std::uint32_t;
using kern_return_t = int;

inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
inline constexpr kern_return_t KERN_FAILURE = 5;
inline constexpr kern_return_t KERN_INVALID_NAME = 15;
inline constexpr kern_return_t BOOTSTRAP_UNKNOWN_SERVICE = 1102;
inline constexpr kern_return_t MACH_SEND_INVALID_DATA = 0x10000002;
inline constexpr kern_return_t MACH_SEND_INVALID_DEST = 0x10000003;
inline constexpr kern_return_t MACH_SEND_TIMED_OUT = 0x10000004;

inline constexpr int TASK_BOOTSTRAP_PORT = 4;
inline constexpr int MACH_SEND_MSG = 0x00000001;
inline constexpr int MACH_SEND_TIMEOUT = 0x00000010;
inline constexpr std::uint32_t MACH_MSGH_BITS_COMPLEX = 0x80000000u;
inline constexpr std::uint8_t MACH_MSG_TYPE_MOVE_SEND = 17;
inline constexpr std::uint8_t MACH_MSG_TYPE_COPY_SEND = 19;
inline constexpr std::uint8_t MACH_MSG_PORT_DESCRIPTOR = 0;

struct mach_msg_header_t {
  std::uint32_t msgh_bits;
  std::uint32_t msgh_size;
  mach_port_t msgh_remote_port;
  mach_port_t msgh_local_port;
  mach_port_t msgh_voucher_port;
  std::int32_t msgh_id;
};
struct mach_msg_body_t {
  std::uint32_t msgh_descriptor_count;
};
struct mach_msg_port_descriptor_t {
  mach_port_t name;
  std::uint32_t pad1;
  std::uint16_t pad2;
  std::uint8_t disposition;
  std::uint8_t type;
};

mach_port_t mach_task_self();
kern_return_t task_get_special_port(mach_port_t task, int which, mach_port_t* port);
kern_return_t bootstrap_look_up(mach_port_t bootstrapPort, const char* serviceName, mach_port_t* port);
/// Sends only (options MACH_SEND_MSG, optionally MACH_SEND_TIMEOUT with
/// `timeout` in milliseconds). A complex message carries the first port
/// descriptor's right.
kern_return_t mach_msg(void* message, int options, std::uint32_t sendSize, std::uint32_t receiveSize,
                       mach_port_t receiveName, std::uint32_t timeout, mach_port_t notify);
kern_return_t mach_port_deallocate(mach_port_t task, mach_port_t name);
/// The platform's text for a Mach return code.
const char* mach_error_string(kern_return_t code);

/// A port name for the descriptor, which the table then owns.
mach_port_t makePort(int descriptor);
/// The descriptor behind a port name, or -1.
int portDescriptor(mach_port_t name);

}  // namespace simplat

namespace simplat {
/// Removes the port from the table and hands its descriptor to the caller (-1 when unknown).
int takePort(mach_port_t name);
}  // namespace simplat
