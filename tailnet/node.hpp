// The one narrow interface through which plaxon-tailnet drives its tailnet
// node: start, plain and TLS listeners, the state watch, status without
// peers, who-is of a caller, interactive sign-in, sign-out and closing. The
// only implementation in this build is the loopback node (loopback_node.*),
// a stand-in on 127.0.0.1 for tests; no real tailnet node library is
// packaged for C or C++ here. make_node() picks it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "conn.hpp"
#include "stop.hpp"

namespace plaxon::tailnet_helper {

struct NodeOptions {
  std::string dir;
  std::string hostname;
  std::optional<std::string> auth_key;
  /// The node's user-facing log lines.
  std::function<void(const std::string&)> log;
};

/// One notification of the state watch.
struct Notify {
  std::optional<std::string> backend_state;  ///< "NeedsLogin", "NeedsMachineAuth", "Running", …
  std::optional<std::string> auth_url;
  std::optional<std::string> error_message;
  bool self_changed = false;
};

struct NodeStatus {
  std::string backend_state;
  bool has_self = false;
  std::string dns_name;  ///< with its trailing dot
  std::vector<std::string> ips;
  std::vector<std::string> tags;
  std::int64_t user_id = 0;
  std::vector<std::pair<std::int64_t, std::string>> users;  ///< id, login name
  std::vector<std::string> cert_domains;
  std::string tailnet;
};

struct WhoIs {
  bool has_node = false;
  std::vector<std::string> node_tags;
  bool has_user = false;
  std::int64_t user_id = 0;
  std::string login_name;
};

class Watch {
 public:
  virtual ~Watch() = default;
  /// The next notification; none once a stop was requested.
  virtual Result<std::optional<Notify>> next() = 0;
};

class Node {
 public:
  virtual ~Node() = default;
  virtual Status start() = 0;
  virtual Result<std::unique_ptr<Listener>> listen(unsigned short port) = 0;
  virtual Result<std::unique_ptr<Listener>> listen_tls(unsigned short port) = 0;
  /// Sends the current state first.
  virtual Result<std::unique_ptr<Watch>> watch() = 0;
  virtual Result<NodeStatus> status() = 0;
  /// `address` is "ip:port".
  virtual Result<WhoIs> who_is(const std::string& address) = 0;
  virtual Status login_interactive() = 0;
  virtual Status logout() = 0;
  virtual void close() = 0;
};

/// The node of this build, or none when no node is available (the loopback
/// node is used only when PLAXON_TAILNET_LOOPBACK names a scenario file).
std::unique_ptr<Node> make_node(NodeOptions options, StopContext& stop);

}  // namespace plaxon::tailnet_helper
