// SurfacePort: the process-wide send channel to the host's framebuffer
// service named by --service, and SurfaceMessage, the fixed 44-byte Mach
// message that hands one surface's send right over, tagged with the
// device's stream number. No reply, no acknowledgement, no retry.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/IOSurface.hpp"
#include "platform/Mach.hpp"

namespace PlaxonSim {

struct SurfaceMessage {
  simplat::mach_msg_header_t header{};
  simplat::mach_msg_body_t body{};
  simplat::mach_msg_port_descriptor_t surface{};
  std::uint32_t stream = 0;

  /// "kSim" read as a big-endian code.
  static constexpr std::int32_t messageID = 0x6B53696D;
  /// The message to `destination` moving `surfaceRight`.
  static SurfaceMessage make(simplat::mach_port_t destination, simplat::mach_port_t surfaceRight, std::uint32_t stream);
  std::array<std::uint8_t, 44> bytes() const;
};
static_assert(sizeof(SurfaceMessage) == 44);

class SurfacePort {
 public:
  /// Looks the service up; null (after logging why) when that fails.
  static std::shared_ptr<SurfacePort> make(const std::string& serviceName);
  explicit SurfacePort(simplat::mach_port_t destination, std::string serviceName = "")
      : destination_(destination), serviceName_(std::move(serviceName)) {}

  /// Sends the surface's send right (made for this send) to the service;
  /// never throws. A failed send is logged and the right released; the
  /// failure is returned ("mach_msg returned 0x10000003").
  std::optional<std::string> send(simplat::mach_port_t surfaceRight, std::uint32_t stream);
  /// Makes the surface's send right and sends it. A service that is gone is
  /// looked up again (it may have restarted) and the send tried once more.
  std::optional<std::string> send(const simplat::IOSurfaceRef& surface, std::uint32_t stream);
  simplat::mach_port_t destination() const;
  const std::string& serviceName() const { return serviceName_; }

 private:
  simplat::mach_port_t destination_;
  const std::string serviceName_;
  mutable std::mutex lock_;
};

/// The framebuffer service named by --service: looked up at start-up and,
/// while it is not found, again at every attach, so a receiver that
/// registers later is reached.
class SurfaceService {
 public:
  explicit SurfaceService(std::string name) : name_(std::move(name)) { port_ = SurfacePort::make(name_); }
  /// The port; throws "the framebuffer service '<name>' was not found".
  std::shared_ptr<SurfacePort> port();
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  std::mutex lock_;
  std::shared_ptr<SurfacePort> port_;
};

}  // namespace PlaxonSim
