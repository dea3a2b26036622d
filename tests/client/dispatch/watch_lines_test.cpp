// The lines `server watch` prints for its subscription and the batches.
#include <gtest/gtest.h>

#include "client/server_watch.hpp"

namespace plaxon::client {
namespace {

TEST(WatchLines, SubscriptionAndBatches) {
  protocol::control::Subscribed fresh{"fs:/w", 4, false, 1};
  EXPECT_EQ(subscribed_lines(fresh), "subscribed fs:/w seq=4 gap=false\n");
  protocol::control::Subscribed aged{"fs:/w", 9, true, 1};
  EXPECT_EQ(subscribed_lines(aged),
            "subscribed fs:/w seq=9 gap=true\n  (no usable baseline — a real client scans here)\n");

  struct Case {
    protocol::event::FsChanged changed;
    std::string line;
  };
  // Field order is root, sequence, dirs, full rescan, git_meta, so the seq=5 row's false, true
  // prints git_meta=true. A full rescan leaves out its dirs ("x" is not printed), and no dirs at
  // all print as "-". The escape byte comes out as the two visible characters \e, so a directory
  // name can't drive the reader's terminal.
  const Case cases[] = {
      {{"fs:/w", 5, {"src", "docs/a b"}, false, true}, "seq=5 git_meta=true dirs=src, docs/a b"},
      {{"fs:/w", 6, {}, false, false}, "seq=6 git_meta=false dirs=-"},
      {{"fs:/w", 7, {"x"}, true, false}, "seq=7 FULL RESCAN (git_meta=false)"},
      {{"fs:/w", 8, {"evil\x1b[2J"}, false, false}, "seq=8 git_meta=false dirs=evil\\e[2J"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs_changed_line(c.changed), c.line);
}

}  // namespace
}  // namespace plaxon::client
