// The services a booted device vends over the simulated XPC. Each service
// listens on the abstract socket "simplat/<UDID>/<service>"; the names are
// listed in data/simplat/services.json, which lookups read. Every request
// is logged to data/simplat/xpc.jsonl ({"service", "action"}) before it is
// handled; a service listed in the device's silent_services fault takes
// requests and never answers. The services end with the host: stop() (or
// its destruction) takes no connection more, shuts every open one down and
// joins every thread the host started.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DeviceRecord.hpp"
#include "platform/XPC.hpp"

namespace simplat {

class XPCServiceHost {
 public:
  /// The reply to a message, or null for none.
  using Handler = std::function<XPCObjectPtr(const XPCObjectPtr& message)>;
  XPCServiceHost(DeviceDirectory directory, std::string udid);
  ~XPCServiceHost();
  XPCServiceHost(const XPCServiceHost&) = delete;
  XPCServiceHost& operator=(const XPCServiceHost&) = delete;

  /// Starts serving the service on threads of its own; false when it cannot listen.
  bool vend(const std::string& service, Handler handler);
  /// A service that keeps its connections: `serve` runs on a thread of the
  /// connection with its socket and the first message (already logged; a
  /// silent service never gets here) and may push frames until it returns;
  /// the socket is closed after.
  using ConnectionHandler = std::function<void(int socket, const XPCFrame& first)>;
  bool vendConnections(const std::string& service, ConnectionHandler serve);
  /// Vends a Mach-style port: every lookup receives a duplicate of
  /// `sendEnd` (one end of a SOCK_SEQPACKET pair whose other end the caller
  /// reads), so all senders share one receive queue of fixed depth. The host
  /// keeps `sendEnd` open.
  bool vendPort(const std::string& name, int sendEnd);
  /// Writes services.json with every service vended so far.
  void publish() const;
  /// Ends every service; once it returns no thread of the host runs and no
  /// handler is held. Idempotent.
  void stop();

  const DeviceDirectory& directory() const { return directory_; }

  static std::string socketName(const std::string& udid, const std::string& service);
  /// The services a device lists; nothing when it lists none (not running).
  static std::optional<std::vector<std::string>> vended(const DeviceDirectory& directory);
  /// A connected socket to the service, or the send end of a vended port;
  /// -1 when neither answers.
  static int connect(const std::string& udid, const std::string& service);

 private:
  /// Listens on the abstract name on a thread of the host, handing each
  /// accepted client to `accepted`; false when it cannot listen.
  bool listen(const std::string& name, std::function<void(int client)> accepted);

  DeviceDirectory directory_;
  std::string udid_;
  std::vector<std::string> services_;
  struct Threads;
  std::shared_ptr<Threads> threads_;
};

}  // namespace simplat
