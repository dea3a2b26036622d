/*
 * Hands a surface's send right to a named bootstrap service in a one-way Mach message.
 * SurfaceService::port keeps one SurfacePort once the look-up succeeds, and SurfacePort::send
 * makes the right, builds the message and sends it. The send runs under the same lock that guards
 * the destination, so the destination is not swapped in the middle of it. Failures come back as
 * text, and the resend decision reads that text.
 */
#include "plaxon-sim/SurfacePort.hpp"

#include <stdexcept>

#include <cstring>

#include <fmt/format.h>

#include "plaxon-sim/Wire.hpp"

namespace PlaxonSim {

using namespace simplat;

SurfaceMessage SurfaceMessage::make(mach_port_t destination, mach_port_t surfaceRight, std::uint32_t stream) {
  SurfaceMessage message;
  // COPY_SEND leaves the destination right with this task, so the same port serves later sends.
  // The complex bit makes the kernel read the descriptor; without it surfaceRight would travel as
  // a plain number.
  message.header.msgh_bits = MACH_MSGH_BITS_COMPLEX | MACH_MSG_TYPE_COPY_SEND;
  message.header.msgh_size = sizeof(SurfaceMessage);
  message.header.msgh_remote_port = destination;
  message.header.msgh_id = messageID;
  message.body.msgh_descriptor_count = 1;
  message.surface.name = surfaceRight;
  message.surface.disposition = MACH_MSG_TYPE_MOVE_SEND;
  message.surface.type = MACH_MSG_PORT_DESCRIPTOR;
  message.stream = stream;
  return message;
}

std::array<std::uint8_t, 44> SurfaceMessage::bytes() const {
  std::array<std::uint8_t, 44> out{};
  std::memcpy(out.data(), this, out.size());
  return out;
}

namespace {

/// The service's port; 0 after logging why there is none.
mach_port_t lookUp(const std::string& serviceName) {
  mach_port_t bootstrap = 0;
  if (task_get_special_port(mach_task_self(), TASK_BOOTSTRAP_PORT, &bootstrap) != KERN_SUCCESS) {
    Wire::log("no bootstrap port");
    return 0;
  }
  mach_port_t port = 0;
  auto result = bootstrap_look_up(bootstrap, serviceName.c_str(), &port);
  if (result != KERN_SUCCESS || port == 0) {
    Wire::log("bootstrap_look_up(" + serviceName + ") failed: " + std::to_string(result));
    return 0;
  }
  return port;
}

}  // namespace

std::shared_ptr<SurfacePort> SurfacePort::make(const std::string& serviceName) {
  auto port = lookUp(serviceName);
  if (port == 0) return nullptr;
  return std::make_shared<SurfacePort>(port, serviceName);
}

std::shared_ptr<SurfacePort> SurfaceService::port() {
  std::lock_guard guard(lock_);
  if (!port_) port_ = SurfacePort::make(name_);
  if (!port_) throw std::runtime_error("the framebuffer service '" + name_ + "' was not found");
  return port_;
}

mach_port_t SurfacePort::destination() const {
  std::lock_guard guard(lock_);
  return destination_;
}

std::optional<std::string> SurfacePort::send(const IOSurfaceRef& surface, std::uint32_t stream) {
  auto failure = send(IOSurfaceCreateMachPort(surface), stream);
  // Matches the text built at the end of the other overload: a width of 10 counts the "0x", so an
  // invalid destination reads as 0x10000003. Changing that format would stop the second look-up.
  if (!failure || serviceName_.empty() || failure->find(" 0x10000003") == std::string::npos) return failure;
  // The service went away; a restarted one registers the name again.
  auto fresh = lookUp(serviceName_);
  if (fresh == 0) return failure;
  {
    std::lock_guard guard(lock_);
    mach_port_deallocate(mach_task_self(), destination_);
    destination_ = fresh;
  }
  // A new right is needed because the failed send released the first one.
  return send(IOSurfaceCreateMachPort(surface), stream);
}

std::optional<std::string> SurfacePort::send(mach_port_t surfaceRight, std::uint32_t stream) {
  if (surfaceRight == 0) {
    Wire::log("IOSurfaceCreateMachPort returned no port for stream " + std::to_string(stream));
    return "the surface has no port";
  }
  kern_return_t result;
  {
    std::lock_guard guard(lock_);
    auto message = SurfaceMessage::make(destination_, surfaceRight, stream);
    // The timeout caps the wait on a full queue at 1000 ms, which is also how long other senders
    // can be held at lock_.
    result = mach_msg(&message, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof message, 0, 0, 1000, 0);
  }
  if (result == KERN_SUCCESS) return std::nullopt;
  Wire::log("sending stream " + std::to_string(stream) + "'s surface failed: " + std::to_string(result));
  mach_port_deallocate(mach_task_self(), surfaceRight);
  return fmt::format("mach_msg returned {:#010x}", static_cast<std::uint32_t>(result));
}

}  // namespace PlaxonSim
