/*
 * Exercises the resource registry through its public calls: a client installs a subscription under
 * a key, events are published to the resource, and the client's channel is drained to see what was
 * replayed, sent live or left out as a gap. The fixture's tests use a registry without a watch
 * provider, while the git and head tests plug in a fake one that records its calls. The io_context
 * is never run, so install and publish must put events into the channel before they return. Direct
 * looks at a resource's state take its mutex first.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "subscriptions/registry.hpp"
#include "subscriptions/resource.hpp"

namespace plaxon::subscriptions {
namespace {

namespace asio = boost::asio;
using protocol::Event;

// A client's resource-event channel.
struct Client {
  explicit Client(asio::io_context& io) {
    auto [tx, rx] = async::make_channel<Event>(io.get_executor());
    sender = std::move(tx);
    receiver = std::move(rx);
  }
  // Empties the channel and returns sequence numbers in order of arrival. A message lacking seq or
  // resource is consumed and left out, so an empty result alone does not prove that nothing was
  // sent.
  std::vector<std::uint64_t> seqs() {
    std::vector<std::uint64_t> out;
    while (auto e = receiver.try_receive()) {
      std::visit(
          [&](const auto& m) {
            if constexpr (requires {
                            m.seq;
                            m.resource;
                          })
              out.push_back(m.seq);
          },
          e->msg);
    }
    return out;
  }
  EventSender sender;
  async::Receiver<Event> receiver;
};

// The seq is left unset because publish_next numbers the event; the first one published to a fresh
// resource gets 1.
Event status_event(std::string session) {
  protocol::event::StatusChanged e;
  e.resource = "status:";
  e.session = std::move(session);
  e.status = "working";
  return e;
}

class Registry : public ::testing::Test {
 protected:
  // Installing c_0 creates the "status:" entry. Its channel dies when this returns, but c_0 stays
  // listed as a subscriber until a later publish drops it or it is removed by name, which the idle
  // test relies on.
  std::shared_ptr<Resource> status_with(std::size_t events) {
    Client first(io);
    EXPECT_TRUE(registry.install("status:", std::nullopt, "c_0", first.sender));
    auto entry = registry.find("status:");
    for (std::size_t i = 0; i < events; ++i) publish_next(*entry->resource, status_event("s"));
    return entry->resource;
  }
  // Declaration order matters: members are destroyed in reverse, so io and log must stand before
  // the registry, whose log callback writes to log.
  asio::io_context io;
  std::vector<std::string> log;
  ResourceRegistry registry{nullptr, [this](std::string_view l) { log.emplace_back(l); }};
};

// After 300 events the ring holds the last 256, numbers 45 to 300. A client that saw 44 gets them
// all; one that saw 40 needs 41, which is gone, so it gets a gap and no events. 300 is up to date,
// and 301 lies ahead of the resource, which also counts as a gap.
TEST_F(Registry, ReplaysTheMissedEventsOrReportsAGap) {
  status_with(300);
  struct Case {
    std::optional<std::uint64_t> since;
    bool gap;
    std::uint64_t first, count;
  } cases[] = {
      {std::nullopt, true, 0, 0}, {40, true, 0, 0},   {44, false, 45, 256},
      {299, false, 300, 1},       {300, false, 0, 0}, {301, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since ? std::to_string(*c.since) : "none");
    Client client(io);
    auto installed = registry.install("status:", c.since, "c_1", client.sender);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->seq, 300u);
    EXPECT_EQ(installed->gap, c.gap);
    auto seqs = client.seqs();
    ASSERT_EQ(seqs.size(), c.count);
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], c.first + i);
  }
}

// A view is numbered by its own revision instead of a counter from 1. Its gap also differs from
// that of "status:", since the current view is sent along with it.
TEST_F(Registry, ViewGapSendsTheCurrentView) {
  Client client(io);
  EXPECT_EQ(registry.install("view:host", std::nullopt, "c_1", client.sender).error().to_string(),
            "this host keeps no view");
  protocol::View view;
  view.revision = 77;
  registry.install_view_resource(view);
  auto installed = registry.install("view:host", std::nullopt, "c_1", client.sender);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->seq, 77u);
  EXPECT_TRUE(installed->gap);
  auto e = client.receiver.try_receive();
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, Event(protocol::event::ViewChanged{"view:host", 77, view}));

  view.revision = 78;
  registry.publish_view(view);
  Client later(io);
  // Revision 78 is the only one missed since 77 and is still held, so it is replayed without a
  // gap.
  installed = registry.install("view:host", 77, "c_2", later.sender);
  EXPECT_FALSE(installed->gap);
  EXPECT_EQ(later.seqs(), std::vector<std::uint64_t>{78});
  EXPECT_EQ(client.seqs(), std::vector<std::uint64_t>{78});
}

// The ring keeps a view's groups shared with the revision before; a replay
// must still give each revision exactly as it was published.
TEST_F(Registry, ViewReplayGivesEachRevisionAsPublished) {
  auto group = [](std::string id, std::string session) {
    protocol::Group g;
    g.id = std::move(id);
    g.root = protocol::Pane{"pane_" + session, std::nullopt, protocol::PaneKind::terminal, session};
    g.focused = "pane_" + session;
    return g;
  };
  protocol::View view;
  view.revision = 1;
  registry.install_view_resource(view);
  std::vector<protocol::View> published;
  // Raises the revision before the change, so published[i] carries revision i + 2. The view
  // carries over between calls, and the copy kept is what the replay must equal.
  auto publish = [&](auto change) {
    ++view.revision;
    change(view);
    registry.publish_view(view);
    published.push_back(view);
  };
  publish([&](protocol::View& v) { v.projects.push_back(protocol::Project{"p1", "/p", "p", false, {}}); });
  publish([&](protocol::View& v) { v.projects[0].groups.push_back(group("g1", "s1")); });
  publish([&](protocol::View& v) { v.projects[0].groups.push_back(group("g2", "s2")); });
  publish([&](protocol::View& v) { v.projects[0].groups[0].label = "renamed"; });
  // The same group now stands both in the project and among the loose ones.
  publish([&](protocol::View& v) { v.loose.push_back(v.projects[0].groups[1]); });
  publish([&](protocol::View& v) { v.projects[0].label = "q"; });
  // Erasing the first group moves g2 from index 1 to 0, so an unchanged group turns up at a new
  // position.
  publish([&](protocol::View& v) { v.projects[0].groups.erase(v.projects[0].groups.begin()); });
  publish([&](protocol::View& v) { v.seeded = true; });

  Client client(io);
  // Revision 1 was the installed one, so the eight published after it, 2 to 9, are due in order.
  auto installed = registry.install("view:host", 1, "c_1", client.sender);
  ASSERT_TRUE(installed);
  EXPECT_FALSE(installed->gap);
  for (const auto& want : published) {
    auto e = client.receiver.try_receive();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, Event(protocol::event::ViewChanged{"view:host", want.revision, want}));
  }
  EXPECT_FALSE(client.receiver.try_receive());
}

TEST_F(Registry, ViewChangeBeforeTheResourceIsLogged) {
  registry.publish_view(protocol::View{});
  EXPECT_EQ(log,
            std::vector<std::string>{"plaxond: the view changed before its resource was installed; not published"});
}

// A second install under the same client id replaces the first channel, so only a2 hears the
// event.
TEST_F(Registry, OneSubscriptionPerClientAndClosedOnesAreDropped) {
  auto resource = status_with(0);
  Client a(io), a2(io), b(io);
  ASSERT_TRUE(registry.install("status:", std::nullopt, "c_a", a.sender));
  ASSERT_TRUE(registry.install("status:", std::nullopt, "c_a", a2.sender));
  ASSERT_TRUE(registry.install("status:", std::nullopt, "c_b", b.sender));
  // The test gives up its own senders, so a2 can be reached only through what install kept.
  a.sender.reset();
  a2.sender.reset();
  publish_next(*resource, status_event("s"));
  EXPECT_TRUE(a.seqs().empty());
  EXPECT_EQ(a2.seqs(), std::vector<std::uint64_t>{1});

  b.receiver.close();  // the connection ended before its clean-up
  publish_next(*resource, status_event("s"));
  std::lock_guard lock(resource->mutex);
  // c_0's channel went with status_with(); only c_a is left.
  EXPECT_EQ(resource->state.subscribers.size(), 1u);
  EXPECT_TRUE(resource->state.subscribers.contains("c_a"));
}

// The idle mark is set when the last subscriber goes and cleared when one arrives. Removing an
// unknown client or an unknown key must leave it alone; c_0 is still listed at that point.
TEST_F(Registry, LastSubscriberLeavingSetsTheIdleMark) {
  auto resource = status_with(0);
  auto idle = [&] {
    std::lock_guard lock(resource->mutex);
    return resource->state.idle_since.has_value();
  };
  registry.remove_subscriber("status:", "c_nobody");
  registry.remove_subscriber("fs:/unknown", "c_0");
  EXPECT_FALSE(idle());
  registry.remove_client("c_0");
  EXPECT_TRUE(idle());
  Client c(io);
  ASSERT_TRUE(registry.install("status:", 0, "c_1", c.sender));
  EXPECT_FALSE(idle());
  registry.remove_subscriber("status:", "c_1");
  EXPECT_TRUE(idle());
}

// Watches that record what the registry asks of them.
struct FakeWatches : WatchProvider {
  int fs_created = 0;
  std::vector<std::string> watchers;
  // Must be set before a watcher is started, because start_watcher dereferences it.
  asio::io_context* io = nullptr;
  // Keeps the receiving end of the latest watcher's channel alive, so that the registry's sender
  // does not face a closed channel.
  std::optional<async::Receiver<Event>> signal;

  Result<Entry> create_fs_watch(const std::string&, const std::filesystem::path&) override {
    ++fs_created;
    return Entry{ResourceKind::fs, std::make_shared<Resource>(), nullptr, nullptr};
  }
  EventSender start_watcher(const Entry&, const std::string& key, const std::filesystem::path&) override {
    watchers.push_back(key);
    auto [tx, rx] = async::make_channel<Event>(io->get_executor());
    signal = std::move(rx);
    return tx;
  }
};

// A git resource rests on an fs resource for the same root: the registry creates that once,
// subscribes to it as "git-signal:" plus the key, and starts one watcher. The second client joins
// what exists.
TEST(GitResource, ClientsShareOneResourceAndOneFileWatcher) {
  asio::io_context io;
  auto watches = std::make_shared<FakeWatches>();
  watches->io = &io;
  ResourceRegistry registry(watches);
  std::string root = std::filesystem::temp_directory_path().string();
  std::string key = "git:" + root;
  Client a(io), b(io);
  auto first = registry.install(key, std::nullopt, "c_1", a.sender);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->gap);
  EXPECT_TRUE(a.seqs().empty());  // nothing published yet
  ASSERT_TRUE(registry.install(key, std::nullopt, "c_2", b.sender));
  EXPECT_EQ(watches->fs_created, 1);
  EXPECT_EQ(watches->watchers, std::vector<std::string>{key});
  auto fs = registry.find("fs:" + root);
  ASSERT_TRUE(fs);
  std::lock_guard lock(fs->resource->mutex);
  EXPECT_TRUE(fs->resource->state.subscribers.contains("git-signal:" + key));
}

TEST(GitResource, GapSendsTheLatestValue) {
  asio::io_context io;
  auto watches = std::make_shared<FakeWatches>();
  watches->io = &io;
  ResourceRegistry registry(watches);
  std::string key = "head:" + std::filesystem::temp_directory_path().string();
  Client a(io), b(io);
  ASSERT_TRUE(registry.install(key, std::nullopt, "c_1", a.sender));
  auto entry = *registry.find(key);
  Event head = protocol::event::HeadChanged{key, 0, "main", "abc"};
  {
    // The resource's mutex is taken before the slot's, and both are released before publish_next
    // gets the resource.
    std::lock_guard lock(entry.resource->mutex);
    std::lock_guard slot(entry.latest->mutex);
    entry.latest->value = head;
  }
  publish_next(*entry.resource, head);
  // 1000 is ahead of the resource's number 1, hence a gap, which for this kind sends the latest
  // value. It arrives with seq 1 although the slot was filled with 0.
  auto installed = registry.install(key, 1000, "c_2", b.sender);
  EXPECT_TRUE(installed->gap);
  auto e = b.receiver.try_receive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->get_if<protocol::event::HeadChanged>()->seq, 1u);
  EXPECT_EQ(e->get_if<protocol::event::HeadChanged>()->branch, "main");
}

}  // namespace
}  // namespace plaxon::subscriptions
