// The `serve` command: start the node, listen on tailnet port 8790, read
// commands on standard input, and turn the node's notifications into status
// lines. The TLS listener on port 443 opens at the first "running" report
// whose node has certificate domains; until then `https` is false.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "helper.hpp"

namespace plaxon::tailnet_helper {
namespace {

constexpr unsigned short kPlainPort = 8790;
constexpr unsigned short kTlsPort = 443;
// The node calls that a stuck node must not hold up: the who-is for the
// running line's owner, and the sign-out the "logout" command asks for.
constexpr std::chrono::seconds kWhoIsLimit{5};
constexpr std::chrono::seconds kSignOutLimit{15};

class Server {
 public:
  Server(const ServeOptions& options, Reporter& reporter, Node& node, StopContext& stop)
      : options_(options), reporter_(reporter), node_(node), stop_(stop) {}

  // The report step: may open the TLS listener, then writes the line.
  void on_status(StatusLine line) {
    if (line.state == "running" && line.https && !tls_open_) {
      auto listener = node_.listen_tls(kTlsPort);
      if (!listener) {
        log_line("listening on 443: {}", listener.error().to_string());
      } else {
        tls_open_ = true;
        start_accept_loop(std::shared_ptr<Listener>(std::move(*listener)), node_, options_.forward, stop_);
      }
    }
    line.https = line.https && tls_open_;
    reporter_.report(line);
  }

  void report_error(const std::string& message) {
    StatusLine line;
    line.state = "error";
    line.message = message;
    on_status(line);
  }

  StatusLine running_line(const NodeStatus& s) {
    StatusLine line;
    line.state = "running";
    line.dns_name = s.dns_name.ends_with('.') ? s.dns_name.substr(0, s.dns_name.size() - 1) : s.dns_name;
    line.ips = s.ips;
    line.https = !s.cert_domains.empty();
    line.tagged = !s.tags.empty();
    if (!line.tagged) {
      for (const auto& [id, login] : s.users)
        if (id == s.user_id) line.owner = login;
      if (line.owner.empty() && !s.ips.empty())
        if (auto who = within(kWhoIsLimit, [this, address = s.ips.front() + ":0"] { return node_.who_is(address); });
            who && who->has_user)
          line.owner = who->login_name;
    }
    line.tailnet = s.tailnet;
    return line;
  }

  // Runs the state watch until the stop; an error when it failed.
  Status watch() {
    PLAXON_TRY_ASSIGN(auto w, node_.watch());
    std::string url;
    bool sign_in_started = false;
    for (;;) {
      PLAXON_TRY_ASSIGN(auto n, w->next());
      if (!n) return {};
      // A sign-out in progress ends the watch: the node's fall back to
      // NeedsLogin must not start a new sign-in or be reported.
      std::lock_guard lock(sign_out_mutex_);
      if (signing_out_) return {};
      if (n->auth_url) url = *n->auth_url;
      if (n->error_message) report_error(*n->error_message);
      if (!n->backend_state && !n->auth_url && !n->self_changed) continue;
      PLAXON_TRY_ASSIGN(const auto s, node_.status());
      StatusLine line;
      if (s.backend_state == "NeedsLogin") {
        if (url.empty() && !sign_in_started) {
          if (auto started = node_.login_interactive(); !started)
            log_line("starting sign-in: {}", started.error().to_string());
          sign_in_started = true;
        }
        line.state = "needs_login";
        line.auth_url = url;
      } else if (s.backend_state == "NeedsMachineAuth") {
        line.state = "needs_approval";
      } else if (s.backend_state == "Running") {
        line = running_line(s);
        url.clear();
        sign_in_started = false;
      } else {
        line.state = "starting";
      }
      on_status(line);
    }
  }

  // Commands on standard input, in chunks of at most 256 bytes; the end of
  // input is a stop request.
  void read_commands() {
    std::string pending;
    char chunk[256];
    for (;;) {
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        log_line("stopping: plaxond closed its end ({})", n == 0 ? "EOF" : std::strerror(errno));
        stop_.request();
        return;
      }
      pending.append(chunk, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        auto line = pending.substr(0, end);
        pending.erase(0, end + 1);
        const auto first = line.find_first_not_of(" \t\r\v\f");
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r\v\f") - first + 1);
        if (line == "login") {
          if (auto started = node_.login_interactive(); !started)
            log_line("starting sign-in: {}", started.error().to_string());
        } else if (line == "logout") {
          {
            std::lock_guard lock(sign_out_mutex_);
            signing_out_ = true;
          }
          if (auto out = within(kSignOutLimit, [this] { return node_.logout(); }); !out)
            log_line("signing out: {}", out.error().to_string());
          StatusLine done;
          done.state = "logged_out";
          reporter_.report(done);
          stop_.request();
          return;
        } else {
          log_line("unknown command {}", quoted(line));
        }
      }
    }
  }

 private:
  const ServeOptions& options_;
  Reporter& reporter_;
  Node& node_;
  StopContext& stop_;
  bool tls_open_ = false;
  std::mutex sign_out_mutex_;  ///< orders a sign-out against the watch's handling of a state
  bool signing_out_ = false;
};

// SIGINT and SIGTERM are blocked in every thread and taken by this one.
void watch_signals(StopContext& stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, &stop] {
    int signal = 0;
    sigwait(&set, &signal);
    stop.request();
  }).detach();
}

}  // namespace

int serve(const ServeOptions& options, Reporter& reporter) {
  // Threads outlive this call until the process exits, so what they share
  // is never destroyed.
  auto* stop = new StopContext;
  watch_signals(*stop);
  StatusLine line;
  line.state = "starting";
  reporter.report(line);

  NodeOptions node_options{options.dir, options.hostname, options.auth_key, [](const std::string& text) {
                             // The sign-in URL reaches the driver as a "needs_login" line.
                             if (text.find("To authenticate, visit:") == std::string::npos) log_text(text);
                           }};
  Node* node = make_node(std::move(node_options), *stop).release();
  if (!node) {
    line.state = "error";
    line.message = "no tailnet node is available in this build";
    reporter.report(line);
    return 1;
  }
  auto* server = new Server(options, reporter, *node, *stop);
  auto fatal_status = [&](const Error& error) {
    server->report_error(error.to_string());
    return 1;
  };
  if (auto started = node->start(); !started) return fatal_status(started.error());
  std::thread([server] { server->read_commands(); }).detach();
  auto listener = node->listen(kPlainPort);
  if (!listener) return fatal_status(listener.error());
  start_accept_loop(std::shared_ptr<Listener>(std::move(*listener)), *node, options.forward, *stop);
  auto watched = server->watch();
  if (!watched && !stop->stopped()) return fatal_status(watched.error());
  node->close();
  return 0;
}

}  // namespace plaxon::tailnet_helper
