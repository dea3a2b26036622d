// The loopback node: a stand-in for a tailnet node, for tests. It is used
// only when PLAXON_TAILNET_LOOPBACK names a scenario file (JSON, reread at
// every call so a test can change it while the helper runs):
//
//   port, tls_port     127.0.0.1 ports standing in for tailnet 8790 and 443
//                      (0 picks one; the bound port is written to
//                      DIR/loopback-port-8790 and DIR/loopback-port-443)
//   dns_name, ips, tailnet, user, tags, users [{id, login}]
//   peers [{address, user?, tags}]   who-is, keyed by the caller's address
//   auth_url, machine_auth           sign-in URL; approval still needed after sign-in
//   cert, key                        PEM files: certificate domains and TLS
//   error_message                    an error notification
//   fail [{call, message?, delay_ms?}]  the call waits, then fails with the message
//
// Sign-in state lives in DIR: "loopback-login" marks a signed-in node (it
// survives restarts); an interactive sign-in completes when the test drops
// "loopback-approve", approval when it drops "loopback-machine-approve";
// every interactive sign-in appends a line to "loopback-logins". An auth key
// signs in at once.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "json/codec.hpp"
#include "node.hpp"

namespace plaxon::tailnet_helper {

struct LoopbackUser {
  std::int64_t id = 0;
  std::string login;
};
template <class F>
void describe(F& f, LoopbackUser& r) {
  f.req("id", r.id);
  f.req("login", r.login);
}

struct LoopbackPeer {
  std::string address;
  std::optional<std::int64_t> user;
  std::vector<std::string> tags;
};
template <class F>
void describe(F& f, LoopbackPeer& r) {
  f.req("address", r.address);
  f.opt("user", r.user);
  f.def("tags", r.tags);
}

struct LoopbackFailure {
  std::string call;
  std::optional<std::string> message;
  std::uint32_t delay_ms = 0;
};
template <class F>
void describe(F& f, LoopbackFailure& r) {
  f.req("call", r.call);
  f.opt("message", r.message);
  f.def("delay_ms", r.delay_ms);
}

struct Scenario {
  std::uint16_t port = 0;
  std::uint16_t tls_port = 0;
  std::string dns_name;
  std::vector<std::string> ips;
  std::string tailnet;
  std::int64_t user = 0;
  std::vector<std::string> tags;
  std::vector<LoopbackUser> users;
  std::vector<LoopbackPeer> peers;
  std::string auth_url;
  bool machine_auth = false;
  std::optional<std::string> cert;
  std::optional<std::string> key;
  std::optional<std::string> error_message;
  std::vector<LoopbackFailure> fail;
};
template <class F>
void describe(F& f, Scenario& r) {
  f.def("port", r.port);
  f.def("tls_port", r.tls_port);
  f.def("dns_name", r.dns_name);
  f.def("ips", r.ips);
  f.def("tailnet", r.tailnet);
  f.def("user", r.user);
  f.def("tags", r.tags);
  f.def("users", r.users);
  f.def("peers", r.peers);
  f.def("auth_url", r.auth_url);
  f.def("machine_auth", r.machine_auth);
  f.opt("cert", r.cert);
  f.opt("key", r.key);
  f.opt("error_message", r.error_message);
  f.def("fail", r.fail);
}

namespace {

namespace fs = std::filesystem;

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

void touch(const fs::path& path, std::string_view text = {}, bool append = false) {
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  out << text;
}

class LoopbackNode;

class LoopbackWatch final : public Watch {
 public:
  explicit LoopbackWatch(LoopbackNode& node) : node_(node) {}
  Result<std::optional<Notify>> next() override;

 private:
  LoopbackNode& node_;
  bool first_ = true;
  std::string last_state_;
  std::string last_url_;
  std::string last_error_;
};

class LoopbackNode final : public Node {
 public:
  LoopbackNode(std::string scenario_path, NodeOptions options, StopContext& stop)
      : scenario_path_(std::move(scenario_path)), options_(std::move(options)), stop_(stop), dir_(options_.dir) {}

  Result<Scenario> scenario() const {
    std::ifstream in(scenario_path_);
    if (!in) return fail("reading the loopback scenario {}", scenario_path_);
    std::stringstream text;
    text << in.rdbuf();
    return with_context(json::from_text<Scenario>(text.str()), "reading the loopback scenario");
  }

  // The scenario, or the injected failure of `call`.
  Result<Scenario> enter(std::string_view call) const {
    PLAXON_TRY_ASSIGN(auto s, scenario());
    for (const auto& f : s.fail) {
      if (f.call != call) continue;
      if (f.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
      if (f.message) return fail(*f.message);
    }
    return s;
  }

  Status start() override {
    PLAXON_TRY(enter("start"));
    if (options_.auth_key && !options_.auth_key->empty() && !present(dir_ / "loopback-login"))
      touch(dir_ / "loopback-login");
    started_ = true;
    return {};
  }

  Result<std::unique_ptr<Listener>> listen(unsigned short port) override {
    PLAXON_TRY_ASSIGN(const auto s, enter("listen"));
    unsigned short bound = 0;
    PLAXON_TRY_ASSIGN(auto listener, tcp_listen("127.0.0.1", s.port, &bound));
    touch(dir_ / fmt::format("loopback-port-{}", port), std::to_string(bound));
    return listener;
  }

  Result<std::unique_ptr<Listener>> listen_tls(unsigned short port) override {
    PLAXON_TRY_ASSIGN(const auto s, enter("listen_tls"));
    if (!s.cert || !s.key) return fail("no certificate for this node");
    unsigned short bound = 0;
    PLAXON_TRY_ASSIGN(auto listener, tls_listen("127.0.0.1", s.tls_port, *s.cert, *s.key, &bound));
    touch(dir_ / fmt::format("loopback-port-{}", port), std::to_string(bound));
    return listener;
  }

  Result<std::unique_ptr<Watch>> watch() override {
    PLAXON_TRY(enter("watch"));
    return std::unique_ptr<Watch>(std::make_unique<LoopbackWatch>(*this));
  }

  Result<NodeStatus> status() override {
    PLAXON_TRY_ASSIGN(const auto s, enter("status"));
    NodeStatus out;
    out.backend_state = backend_state(s);
    out.has_self = true;
    out.dns_name = s.dns_name;
    out.ips = s.ips;
    out.tags = s.tags;
    out.user_id = s.user;
    for (const auto& u : s.users) out.users.emplace_back(u.id, u.login);
    if (s.cert && !s.dns_name.empty())
      out.cert_domains.push_back(s.dns_name.ends_with('.') ? s.dns_name.substr(0, s.dns_name.size() - 1) : s.dns_name);
    out.tailnet = s.tailnet;
    return out;
  }

  Result<WhoIs> who_is(const std::string& address) override {
    PLAXON_TRY_ASSIGN(const auto s, enter("who_is"));
    std::string ip = address.substr(0, address.rfind(':'));
    if (ip.starts_with('[') && ip.ends_with(']')) ip = ip.substr(1, ip.size() - 2);
    for (const auto& peer : s.peers) {
      if (peer.address != ip) continue;
      WhoIs out;
      out.has_node = true;
      out.node_tags = peer.tags;
      if (peer.user)
        for (const auto& u : s.users)
          if (u.id == *peer.user) {
            out.has_user = true;
            out.user_id = u.id;
            out.login_name = u.login;
          }
      return out;
    }
    return fail("no match for IP:port {}", address);
  }

  Status login_interactive() override {
    PLAXON_TRY_ASSIGN(const auto s, enter("login"));
    touch(dir_ / "loopback-logins", "login\n", true);
    login_started_ = true;
    if (options_.log) options_.log(fmt::format("To authenticate, visit:\n\n\t{}", s.auth_url));
    return {};
  }

  Status logout() override {
    PLAXON_TRY(enter("logout"));
    std::error_code ec;
    fs::remove(dir_ / "loopback-login", ec);
    login_started_ = false;
    return {};
  }

  void close() override { started_ = false; }

  // What the node is doing now; completes a sign-in the test approved.
  std::string backend_state(const Scenario& s) {
    if (!started_) return "NoState";
    if (!present(dir_ / "loopback-login")) {
      if (!login_started_ || !present(dir_ / "loopback-approve")) return "NeedsLogin";
      touch(dir_ / "loopback-login");
    }
    if (s.machine_auth && !present(dir_ / "loopback-machine-approve")) return "NeedsMachineAuth";
    return "Running";
  }

  std::string auth_url(const Scenario& s) const {
    return login_started_ && !present(dir_ / "loopback-login") ? s.auth_url : std::string();
  }

  StopContext& stop() { return stop_; }

 private:
  std::string scenario_path_;
  NodeOptions options_;
  StopContext& stop_;
  fs::path dir_;
  std::atomic<bool> started_{false};
  std::atomic<bool> login_started_{false};
};

Result<std::optional<Notify>> LoopbackWatch::next() {
  for (;;) {
    if (node_.stop().stopped()) return std::optional<Notify>();
    PLAXON_TRY_ASSIGN(const auto s, node_.scenario());
    Notify n;
    const auto state = node_.backend_state(s);
    const auto url = node_.auth_url(s);
    const auto error = s.error_message.value_or("");
    if (first_ || state != last_state_) n.backend_state = state;
    if (!url.empty() && url != last_url_) n.auth_url = url;
    if (!error.empty() && error != last_error_) n.error_message = error;
    n.self_changed = first_;
    first_ = false;
    last_state_ = state;
    last_url_ = url;
    last_error_ = error;
    if (n.backend_state || n.auth_url || n.error_message || n.self_changed) return std::optional<Notify>(n);
    if (node_.stop().wait_for(std::chrono::milliseconds(50))) return std::optional<Notify>();
  }
}

}  // namespace

std::unique_ptr<Node> make_node(NodeOptions options, StopContext& stop) {
  const char* scenario = std::getenv("PLAXON_TAILNET_LOOPBACK");
  if (!scenario || !*scenario) return nullptr;
  return std::make_unique<LoopbackNode>(scenario, std::move(options), stop);
}

}  // namespace plaxon::tailnet_helper
