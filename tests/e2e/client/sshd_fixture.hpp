// A real OpenSSH server on a loopback port with a throwaway host key and
// user key, whose logins get the environment of a "remote" sandbox, and an
// ssh configuration in the client's HOME naming it "testbox" (and
// "deadbox", a port where nothing listens). ssh reads its configuration
// from the password database's home, so the client sandbox gets `ssh` and
// `scp` wrappers on PATH that pass `-F $HOME/.ssh/config`.
#pragma once

#include <string>
#include <vector>

#include "client_fixture.hpp"

namespace plaxon::e2e_client {

class SshServer {
 public:
  /// Serves logins with `remote`'s environment and prepares `client` to
  /// reach it as "testbox". `client` must outlive it.
  SshServer(const Sandbox& remote, Sandbox& client);
  /// Ends the ssh control masters the client left (they persist for
  /// minutes by design); one that outlives its exit request fails the test.
  ~SshServer();
  SshServer(const SshServer&) = delete;

  bool running() const { return pid_ > 0; }
  std::string log() const;

 private:
  void end_control_masters() const;

  const Sandbox& client_;
  fs::path dir_;
  int pid_ = -1;
  int dead_fd_ = -1;  // holds the port "deadbox" names
};

}  // namespace plaxon::e2e_client
