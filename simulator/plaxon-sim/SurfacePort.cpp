#include "plaxon-sim/SurfacePort.hpp"

#include <cstring>

#include "plaxon-sim/Wire.hpp"

namespace PlaxonSim {

using namespace simplat;

SurfaceMessage SurfaceMessage::make(mach_port_t destination, mach_port_t surfaceRight, std::uint32_t stream) {
  SurfaceMessage message;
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

std::shared_ptr<SurfacePort> SurfacePort::make(const std::string& serviceName) {
  mach_port_t bootstrap = 0;
  if (task_get_special_port(mach_task_self(), TASK_BOOTSTRAP_PORT, &bootstrap) != KERN_SUCCESS) {
    Wire::log("no bootstrap port");
    return nullptr;
  }
  mach_port_t port = 0;
  auto result = bootstrap_look_up(bootstrap, serviceName.c_str(), &port);
  if (result != KERN_SUCCESS || port == 0) {
    Wire::log("bootstrap_look_up(" + serviceName + ") failed: " + std::to_string(result));
    return nullptr;
  }
  return std::make_shared<SurfacePort>(port);
}

void SurfacePort::send(const IOSurfaceRef& surface, std::uint32_t stream) {
  auto right = IOSurfaceCreateMachPort(surface);
  if (right == 0) {
    Wire::log("IOSurfaceCreateMachPort returned no port for stream " + std::to_string(stream));
    return;
  }
  send(right, stream);
}

void SurfacePort::send(mach_port_t surfaceRight, std::uint32_t stream) {
  if (surfaceRight == 0) return;
  auto message = SurfaceMessage::make(destination_, surfaceRight, stream);
  kern_return_t result;
  {
    std::lock_guard guard(lock_);
    result = mach_msg(&message, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof message, 0, 0, 1000, 0);
  }
  if (result != KERN_SUCCESS) {
    Wire::log("sending stream " + std::to_string(stream) + "'s surface failed: " + std::to_string(result));
    mach_port_deallocate(mach_task_self(), surfaceRight);
  }
}

}  // namespace PlaxonSim
