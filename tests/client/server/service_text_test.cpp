// The systemd unit file, byte for byte.
#include <gtest/gtest.h>

#include "client/server_verbs.hpp"

namespace plaxon::client {
namespace {

// Compares the generated unit file as one string, so line order, blank lines and quoting all
// count. An empty channel and an absent socket each leave out their Environment line, and the
// channel also drops out of the description.
TEST(SystemdUnit, DefaultChannelWithoutSocket) {
  EXPECT_EQ(systemd_unit_text("/home/u/.local/bin/plaxond", "", std::nullopt),
            "[Unit]\nDescription=plaxond session host\n\n[Service]\n"
            "ExecStart=\"/home/u/.local/bin/plaxond\" serve\nRestart=on-failure\n\n"
            "[Install]\nWantedBy=default.target\n");
}

TEST(SystemdUnit, ChannelLineComesBeforeTheSocketLineAndDollarsAreDoubled) {
  // systemd reads a percent sign as the start of a specifier, so the one in the program path is
  // doubled to stand for itself. The channel shows up twice, in the description and in the
  // environment.
  EXPECT_EQ(systemd_unit_text("/opt/100%/plaxond", "beta", std::string("/tmp/$x/p.sock")),
            "[Unit]\nDescription=plaxond session host (beta)\n\n[Service]\n"
            "ExecStart=\"/opt/100%%/plaxond\" serve\nRestart=on-failure\n"
            "Environment=\"PLAXON_CHANNEL=beta\"\nEnvironment=\"PLAXOND_SOCK=/tmp/$$x/p.sock\"\n\n"
            "[Install]\nWantedBy=default.target\n");
}

}  // namespace
}  // namespace plaxon::client
