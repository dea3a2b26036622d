// plaxond under clients that misbehave: one that pipelines requests and
// never reads its replies, one that sends a very large request, one that
// types into a program that does not read; and under a program that prints
// image data that cannot be decoded. The daemon's memory is read from
// /proc; the checks are bounds, not figures.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/core.h>

#include "daemon_fixture.hpp"
#include "load_peers.hpp"
#include "memory_bounds.hpp"
#include "png_bytes.hpp"
#include "protocol/control.hpp"
#include "protocol/event.hpp"
#include "protocol/frame_codec.hpp"
#include "pty/writer.hpp"

namespace plaxon::e2e {
namespace {

namespace ctl = protocol::control;
using protocol::Control;

constexpr std::size_t kMiB = 1024 * 1024;

class DaemonLoad : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (auto options = asan_options_for_memory_bounds()) extra_env_.push_back("ASAN_OPTIONS=" + *options);
  }

  // A field of /proc/<daemon>/status in bytes ("VmRSS", "VmHWM").
  std::size_t memory(std::string_view field) const {
    const std::size_t bytes = process_memory(pid_, field);
    if (bytes == 0) ADD_FAILURE() << "no " << field << " for " << pid_;
    return bytes;
  }
};

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The bytes of a "C" frame.
std::string control_frame(const Control& message) {
  const std::string json = protocol::control_to_json(message);
  auto header = protocol::encode_frame_header(protocol::FrameKind::Control, json.size());
  EXPECT_TRUE(header);
  return std::string(header->begin(), header->end()) + json;
}

// Writes `bytes` on a non-blocking descriptor; false when the peer has taken
// nothing for `stalled`.
bool write_or_stall(int fd, std::string_view bytes, std::chrono::milliseconds stalled) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(stalled.count())) <= 0) return false;
  }
  return true;
}

TEST_F(DaemonLoad, ClientThatPipelinesAndNeverReadsIsHeldBackAndOthersAreServed) {
  start();
  for (int i = 0; i < 40; ++i) create({"/bin/sh", "-c", "exec sleep 1000"}, fmt::format("load-session-{:02}", i));
  const std::size_t before = memory("VmRSS");

  Client hog = client();
  ::fcntl(hog.fd(), F_SETFL, ::fcntl(hog.fd(), F_GETFL) | O_NONBLOCK);
  // Each "list" answer is tens of KiB; without a bound this many would be
  // hundreds of MiB queued for a client that reads nothing.
  constexpr std::uint64_t kRequests = 20000;
  std::uint64_t written = 0;
  while (written < kRequests) {
    ctl::List list{1000 + written};
    if (!write_or_stall(hog.fd(), control_frame(Control(list)), 3s)) break;
    ++written;
  }
  EXPECT_LT(written, kRequests) << "the daemon kept reading requests it could not answer";

  Client other = client();
  auto listed = other.request(Control(ctl::List{7}), 7);
  ASSERT_TRUE(listed.is<ctl::Sessions>()) << protocol::control_to_json(listed);
  EXPECT_EQ(listed.get_if<ctl::Sessions>()->sessions.size(), 40u);
  if (kMemoryBoundsHold) {
    EXPECT_LT(memory("VmRSS"), before + 64 * kMiB) << "before: " << before;
  }

  // Reading again lets the daemon answer everything that was taken.
  ::fcntl(hog.fd(), F_SETFL, ::fcntl(hog.fd(), F_GETFL) & ~O_NONBLOCK);
  std::uint64_t answered = 0;
  while (auto reply = hog.expect_control([](const Control& c) { return c.get_if<ctl::Sessions>() != nullptr; }, 10s))
    if (++answered == written) break;
  EXPECT_EQ(answered, written);
}

TEST_F(DaemonLoad, ConnectionsThatEndLeaveNothingBehindOnAnIdleDaemon) {
  start();
  // No session, so no daemon event comes to wake what a connection left.
  // AddressSanitizer's allocator and shadow grow by about 20 MiB over the
  // first two thousand connections and then stay.
  for (int i = 0; i < (kAddressSanitizer ? 2000 : 1); ++i) Client warm = client();
  const std::size_t before = memory("VmRSS");
  for (int i = 0; i < 4000; ++i) Client passing = client();
  // Each connection that stayed behind kept several KiB (about 24 MiB here).
  if (kMemoryBoundsHold) {
    EXPECT_LT(memory("VmRSS"), before + 10 * kMiB) << "before: " << before;
  }
}

TEST_F(DaemonLoad, LargeSendIsDecodedWithoutATreeOfValues) {
  start();
  constexpr std::size_t kBytes = 3 * kMiB + kMiB / 2;  // "49," each: a frame of about 10.5 MiB
  const std::string id = create(
      {"/bin/sh", "-c", fmt::format("stty raw -echo; head -c {} >/dev/null; echo got-all; exec sleep 1000", kBytes)});
  Client watcher = attach(id, protocol::AttachMode::observe);
  const std::size_t peak_before = memory("VmHWM");

  Client c = client();
  ctl::Send send;
  send.id = id;
  send.data.assign(kBytes, '1');
  send.seq = 5;
  auto reply = c.request(Control(send), 5);
  ASSERT_TRUE(reply.is<ctl::Ok>()) << protocol::control_to_json(reply);
  EXPECT_TRUE(watcher.expect_output("got-all")) << watcher.output();
  // The frame itself, the bytes and their copy on the way to the program;
  // a tree of values would be many times that.
  if (kMemoryBoundsHold) {
    EXPECT_LT(memory("VmHWM"), peak_before + 80 * kMiB) << "peak before: " << peak_before;
  }
}

// Bytes whose position shows in their values, each one digit in the
// request's JSON: the most a frame carries.
std::vector<std::uint8_t> numbered_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i / 7 + i) % 10);
  return bytes;
}

TEST_F(DaemonLoad, ASendFarBeyondTheInputBacklogIsWrittenAsTheProgramReads) {
  start();
  constexpr std::size_t kBytes = 7 * kMiB;  // a frame of about 14 MiB
  const fs::path out = root_ / "received";
  // Reads nothing for a while, then everything.
  const std::string id = create({"/bin/sh", "-c",
                                 fmt::format("stty raw -echo -iexten; printf ready; sleep 2; head -c {} > {}; "
                                             "echo got-all; exec sleep 1000",
                                             kBytes, out.string())});
  Client watcher = attach(id, protocol::AttachMode::observe);
  ASSERT_TRUE(watcher.expect_output("ready")) << watcher.output();
  const std::size_t peak_before = memory("VmHWM");

  Client c = client();
  ctl::Send send;
  send.id = id;
  send.data = numbered_bytes(kBytes);
  send.seq = 5;
  c.send(Control(send));
  c.send(Control(ctl::List{6}));
  // Both are answered (the list does not wait behind the send).
  bool sent = false, listed = false;
  while (!sent || !listed) {
    auto reply = c.expect_control(
        [](const Control& m) { return m.is<ctl::Ok>() || m.is<ctl::Error>() || m.is<ctl::Sessions>(); }, 60s);
    ASSERT_TRUE(reply);
    ASSERT_FALSE(reply->is<ctl::Error>()) << protocol::control_to_json(*reply);
    (reply->is<ctl::Ok>() ? sent : listed) = true;
  }
  EXPECT_TRUE(watcher.expect_output("got-all", 60s)) << watcher.output();
  const std::string received = read_whole(out);
  EXPECT_EQ(received.size(), kBytes);
  EXPECT_TRUE(received == std::string(send.data.begin(), send.data.end())) << "the bytes differ";
  // The frame and its copies, not the whole send again and again.
  if (kMemoryBoundsHold) {
    EXPECT_LT(memory("VmHWM"), peak_before + 80 * kMiB) << "peak before: " << peak_before;
  }
}

TEST_F(DaemonLoad, ASendToAProgramThatTakesNothingIsRefusedOnceAndSaysHowMuchWasWritten) {
  extra_env_.push_back("PLAXOND_STALLED_CLIENT_SECONDS=2");
  start();
  // Raw mode: the terminal holds what it cannot pass on instead of dropping it.
  const std::string id = create({"/bin/sh", "-c", "stty raw -echo; printf ready; exec sleep 1000"});
  Client watcher = attach(id, protocol::AttachMode::observe);
  ASSERT_TRUE(watcher.expect_output("ready")) << watcher.output();
  Client c = client();
  // The send goes in pieces of 1 MiB, each once the backlog is below the
  // hold; a piece may go before the backlog shows the one before it, and
  // the terminal takes a little: the pieces after two beyond the hold wait.
  constexpr std::size_t kBytes = pty::kInputHoldBytes + 2 * kMiB + 64 * 1024;
  ctl::Send send;
  send.id = id;
  send.data.assign(kBytes, 0);
  send.seq = 1;
  auto reply = c.request(Control(send), 1);
  auto* refused = reply.get_if<ctl::Error>();
  ASSERT_TRUE(refused) << protocol::control_to_json(reply);
  EXPECT_EQ(refused->code, protocol::ErrorCode::busy);
  EXPECT_FALSE(refused->retryable);
  EXPECT_NE(refused->message.find("took none of its input for 2 s"), std::string::npos) << refused->message;
  EXPECT_NE(refused->message.find(fmt::format("of {} bytes were written to it", kBytes)), std::string::npos)
      << refused->message;
  // The connection serves on.
  EXPECT_TRUE(c.request(Control(ctl::List{2}), 2).is<ctl::Sessions>());
}

// Bytes written to `fd` that its reader has not taken yet.
int unread(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Peers announce 16 MiB requests and send part of them, then nothing; a
// third client's request is answered all the same. With 1 KiB each they
// hold almost none of the room for large requests, so the third is
// answered before any peer is given up; with 8 MiB each they fill it, and
// those that stopped are given up (after the give-up period, shortened
// here) with the reason, and the third is answered.
TEST_F(DaemonLoad, PeersThatAnnounceLargeRequestsAndStallHoldBackNoOtherClient) {
  extra_env_.push_back("PLAXOND_DECODE_GIVE_UP_MS=100");
  start();
  struct Row {
    std::size_t sent;
    std::size_t request;
    bool all_kept;
  };
  for (const Row row : {Row{1024, kMiB, true}, Row{8 * kMiB, 64 * 1024 + 1, false}}) {
    SCOPED_TRACE(testing::Message() << row.sent << " bytes sent by each peer");
    constexpr int kPeers = 20;
    std::vector<Client> peers;
    for (int i = 0; i < kPeers; ++i) peers.push_back(client());
    auto header = protocol::encode_frame_header(protocol::FrameKind::Control, 16 * kMiB);
    ASSERT_TRUE(header);
    std::string part(header->begin(), header->end());
    part += R"({"op":"list","junk":")";
    part.append(row.sent - (part.size() - header->size()), 'x');
    std::vector<std::thread> writers;
    for (auto& peer : peers)
      writers.emplace_back([fd = peer.fd(), &part] {
        std::string_view left = part;
        while (!left.empty()) {
          const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
          if (n <= 0) return;
          left.remove_prefix(static_cast<std::size_t>(n));
        }
      });
    if (row.all_kept) {
      // The daemon has read every peer's part before the third asks.
      for (auto& t : writers) t.join();
      writers.clear();
      ASSERT_TRUE(eventually([&] {
        return std::all_of(peers.begin(), peers.end(), [](const Client& p) { return unread(p.fd()) == 0; });
      }));
    }
    Client third = client();
    std::string json = R"({"op":"list","seq":7,"junk":")";
    json.append(row.request - json.size() - 2, 'x');
    json += "\"}";
    auto third_header = protocol::encode_frame_header(protocol::FrameKind::Control, json.size());
    ASSERT_TRUE(third_header);
    const std::string frame = std::string(third_header->begin(), third_header->end()) + json;
    ASSERT_EQ(::send(third.fd(), frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    auto reply = third.expect_control([](const Control& c) { return c.get_if<ctl::Sessions>() != nullptr; });
    ASSERT_TRUE(reply);
    std::size_t given_up = 0;
    for (auto& peer : peers) {
      pollfd p{peer.fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) continue;
      ++given_up;
      if (row.all_kept) continue;
      auto error = peer.expect_control([](const Control& c) { return c.get_if<ctl::Error>() != nullptr; });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->get_if<ctl::Error>()->code, protocol::ErrorCode::busy);
      EXPECT_TRUE(error->get_if<ctl::Error>()->retryable);
      const std::string& message = error->get_if<ctl::Error>()->message;
      EXPECT_NE(message.find("stalled while others waited"), std::string::npos) << message;
    }
    if (row.all_kept) {
      EXPECT_EQ(given_up, 0u);
    }
    for (auto& peer : peers) ::shutdown(peer.fd(), SHUT_RDWR);
    for (auto& t : writers) t.join();
  }
}

// Beside clients that send 16 MiB requests at full speed, so that large
// requests wait for room to be read all along: a request that comes at a
// slow link's pace is served; one that stops coming is refused, retryably,
// and its connection serves on once the rest of it has come.
TEST_F(DaemonLoad, BesideFullSpeedSendersASlowRequestIsServedAndAStalledOneIsRefusedForLoad) {
  start();
  std::vector<Client> fast;
  for (int i = 0; i < 6; ++i) fast.push_back(client());
  Client slow = client(), stalled = client();
  FullSpeedSenders senders(std::move(fast));
  ASSERT_TRUE(eventually([&] { return senders.answered() > 0; }));

  // 100 KB/s: some 40 KB in each give-up period.
  const std::string slow_request = padded_list_frame(7, 320 * 1024);
  std::jthread slow_writer([&] { EXPECT_TRUE(write_paced(slow.fd(), slow_request, 100'000, 4096)); });
  // Half of a 16 MiB request, then nothing until it is refused.
  const std::string stalled_request = padded_list_frame(8, 16 * kMiB);
  const std::string_view half = std::string_view(stalled_request).substr(0, 8 * kMiB);
  std::jthread stalled_writer([&] { EXPECT_TRUE(send_all(stalled.fd(), half)); });

  auto refusal = stalled.expect_control([](const Control& c) { return c.is<ctl::Error>(); });
  ASSERT_TRUE(refusal);
  const auto& error = *refusal->get_if<ctl::Error>();
  EXPECT_EQ(error.code, protocol::ErrorCode::busy) << error.message;
  EXPECT_TRUE(error.retryable);
  EXPECT_NE(error.message.find("stalled while others waited"), std::string::npos) << error.message;
  stalled_writer.join();
  // The rest of it is read and dropped; the next request is answered.
  ASSERT_TRUE(send_all(stalled.fd(), std::string_view(stalled_request).substr(half.size())));
  EXPECT_TRUE(stalled.request(Control(ctl::List{9}), 9).is<ctl::Sessions>());

  auto reply = slow.expect_control([](const Control& c) { return c.is<ctl::Sessions>() || c.is<ctl::Error>(); }, 60s);
  slow_writer.join();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->is<ctl::Sessions>()) << protocol::control_to_json(*reply);
  EXPECT_EQ(reply->get_if<ctl::Sessions>()->re, 7u);
}

// Beside full-speed senders, an attached writer sends its keys in one frame
// of about 1 MiB, half of it, then nothing for longer than the give-up
// period (shortened here). Keys in a data frame are not a request the gate
// may give up: the half that came reaches the program while the sender
// stalls, the rest once it comes, and nothing is refused. A paste event is
// decoded whole, so it is refused, in words that name the event and what of
// it was not delivered; sent again in parts, it reaches the program.
TEST_F(DaemonLoad, AWritersKeysInALargeFrameThatStallsBesideBusySendersAreDeliveredOrRefusedWithTheirCount) {
  extra_env_.push_back("PLAXOND_DECODE_GIVE_UP_MS=100");
  start();
  std::vector<Client> fast;
  for (int i = 0; i < 6; ++i) fast.push_back(client());
  FullSpeedSenders senders(std::move(fast));
  ASSERT_TRUE(eventually([&] { return senders.answered() > 0; }));
  constexpr std::size_t kKeys = kMiB;
  std::string keys;
  for (std::size_t i = 0; i < kKeys; ++i) keys += static_cast<char>('a' + i % 26);
  for (const bool paste : {false, true}) {
    SCOPED_TRACE(paste ? "a paste event" : "a data frame");
    const fs::path got = root_ / (paste ? "got-paste" : "got-data");
    const std::string id =
        create({"/bin/sh", "-c",
                fmt::format("stty raw -echo -iexten; printf ready; dd bs=4096 count={} iflag=fullblock status=none "
                            "of={}.part && mv {}.part {}; exec sleep 1000",
                            kKeys / 4096, got.string(), got.string(), got.string())});
    ctl::Attach request;
    request.target = id;
    Client writer = attach(request, {"events", "snapshot", "vt_stream", "vt_input"});
    ASSERT_TRUE(attach(id, protocol::AttachMode::observe).expect_output("ready"));

    const std::string payload = paste ? protocol::event_to_json(protocol::event::Paste{keys}) : keys;
    auto header =
        protocol::encode_frame_header(paste ? protocol::FrameKind::Event : protocol::FrameKind::Data, payload.size());
    ASSERT_TRUE(header);
    const std::string frame = std::string(header->begin(), header->end()) + payload;
    const std::size_t half = header->size() + payload.size() / 2;
    ASSERT_TRUE(send_all(writer.fd(), std::string_view(frame).substr(0, half)));
    // The half reaches the program, or the frame is refused.
    const fs::path part = got.string() + ".part";
    std::optional<protocol::control::Error> refused;
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      if (fs::file_size(part, ec) >= kKeys / 2 && !ec) return true;
      pollfd p{writer.fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return false;
      if (auto frame = writer.next(); frame)
        if (auto* control = frame->get<Control>())
          if (auto* error = control->get_if<ctl::Error>()) refused = *error;
      return refused.has_value();
    })) << daemon_stderr();
    if (paste) {
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->code, protocol::ErrorCode::busy);
      EXPECT_TRUE(refused->retryable);
      EXPECT_FALSE(refused->re);
      EXPECT_NE(refused->message.find("input event 1 of this attachment (counting from 1) stalled"), std::string::npos)
          << refused->message;
      EXPECT_NE(
          refused->message.find(fmt::format("; {0} of {0} bytes were not delivered — send it again", payload.size())),
          std::string::npos)
          << refused->message;
    } else {
      ASSERT_FALSE(refused) << refused->message;
    }
    // The rest of a refused frame is read and dropped.
    ASSERT_TRUE(send_all(writer.fd(), std::string_view(frame).substr(half)));
    constexpr std::size_t kPart = 60000;
    for (std::size_t at = 0; paste && at < kKeys; at += kPart) {
      const std::string json =
          protocol::event_to_json(protocol::event::Paste{keys.substr(at, kPart), at + kPart < kKeys});
      auto part_header = protocol::encode_frame_header(protocol::FrameKind::Event, json.size());
      ASSERT_TRUE(part_header);
      ASSERT_TRUE(send_all(writer.fd(), std::string(part_header->begin(), part_header->end()) + json));
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(got); })) << fs::file_size(part);
    EXPECT_TRUE(read_whole(got) == keys) << "the keys differ";
  }
}

// One connection sends to sessions whose programs read nothing yet: once
// what it has waiting would pass its bound, a send is refused, retryably,
// with nothing of it written; every send it was told was taken reaches its
// program once that reads.
TEST_F(DaemonLoad, QueuedInputIsBoundedPerConnectionAndWhatWasTakenIsDelivered) {
  start();
  constexpr int kSessions = 8;
  constexpr std::size_t kBytes = pty::kConnectionInputBytes / 5;
  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i)
    ids.push_back(create({"/bin/sh", "-c",
                          fmt::format("stty raw -echo -iexten; while [ ! -e {go} ]; do sleep 0.05; done; "
                                      "head -c {n} > {out}; exec sleep 1000",
                                      fmt::arg("go", (root_ / "go").string()), fmt::arg("n", kBytes),
                                      fmt::arg("out", (root_ / fmt::format("out-{}", i)).string()))}));
  Client c = client();
  for (int i = 0; i < kSessions; ++i) {
    ctl::Send send;
    send.id = ids[static_cast<std::size_t>(i)];
    send.data = numbered_bytes(kBytes);
    send.seq = static_cast<std::uint64_t>(i + 1);
    c.send(Control(send));
  }
  std::vector<bool> taken(kSessions, false);
  std::size_t refused = 0;
  for (int answered = 0; answered < kSessions; ++answered) {
    auto reply = c.expect_control([](const Control& m) { return m.is<ctl::Ok>() || m.is<ctl::Error>(); }, 60s);
    ASSERT_TRUE(reply);
    if (auto* ok = reply->get_if<ctl::Ok>()) {
      ASSERT_TRUE(ok->re && *ok->re >= 1 && *ok->re <= kSessions);
      taken[*ok->re - 1] = true;
      continue;
    }
    auto* error = reply->get_if<ctl::Error>();
    EXPECT_EQ(error->code, protocol::ErrorCode::busy);
    EXPECT_TRUE(error->retryable);
    EXPECT_NE(error->message.find(fmt::format("0 of {} bytes were written", kBytes)), std::string::npos)
        << error->message;
    EXPECT_NE(error->message.find("on this connection"), std::string::npos) << error->message;
    ++refused;
  }
  EXPECT_GE(refused, 1u);
  const std::size_t kept = static_cast<std::size_t>(std::count(taken.begin(), taken.end(), true));
  EXPECT_LE(kept * kBytes, pty::kConnectionInputBytes + kBytes);
  std::ofstream(root_ / "go") << "";
  const std::string expected = [&] {
    auto bytes = numbered_bytes(kBytes);
    return std::string(bytes.begin(), bytes.end());
  }();
  for (int i = 0; i < kSessions; ++i) {
    if (!taken[static_cast<std::size_t>(i)]) continue;
    const fs::path out = root_ / fmt::format("out-{}", i);
    ASSERT_TRUE(eventually([&] { return fs::exists(out) && fs::file_size(out) == kBytes; }, 60s)) << out;
    EXPECT_TRUE(read_whole(out) == expected) << "the bytes of session " << i << " differ";
  }
}

TEST_F(DaemonLoad, BrokenImageTransmissionsLeaveNothingBehindOnceTheSessionEnds) {
  start();
  // A 1500 x 1500 PNG whose chunks and CRCs are valid and whose zlib stream
  // stops half way; 60 transmissions of it are about 270 KB of output.
  const std::string png = read_whole(PLAXON_SOURCE_DIR "/tests/fuzz/kitty_png/corpus/broken-zlib-half-way");
  ASSERT_GT(png.size(), 1000u);
  std::string output;
  for (int i = 0; i < 60; ++i) output += "\x1b_Ga=t,f=100;" + test::base64(png) + "\x1b\\";
  const fs::path printed = root_ / "transmissions";
  {
    std::ofstream out(printed, std::ios::binary);
    out << output;
  }
  // One session first, so that what any session's terminal sets up once is
  // there before the measure.
  Client c = client();
  auto end_session = [&](const std::string& id, std::uint64_t seq) {
    ctl::Kill kill;
    kill.id = id;
    kill.seq = seq;
    ASSERT_TRUE(c.request(Control(kill), seq).is<ctl::Ok>());
    ASSERT_TRUE(list_until([&](const ctl::Sessions& s) {
      return std::none_of(s.sessions.begin(), s.sessions.end(), [&](const auto& e) { return e.id == id; });
    }));
  };
  end_session(create({"/bin/sh", "-c", "printf warm; exec sleep 1000"}), 1);
  const std::size_t before = memory("VmRSS");

  const std::string id =
      create({"/bin/sh", "-c", fmt::format("cat {}; printf 'printed-%s' all; exec sleep 1000", printed.string())});
  Client watcher = attach(id, protocol::AttachMode::observe);
  ASSERT_TRUE(watcher.expect_output("printed-all")) << watcher.output();
  end_session(id, 2);
  // The terminal may still be decoding what it was given when the session
  // is gone; what it took then comes back. Each lost decode kept about
  // 3.4 MB of the rows it had filled: some 200 MB here.
  if (kMemoryBoundsHold) {
    std::size_t after = 0;
    EXPECT_TRUE(eventually([&] { return (after = memory("VmRSS")) < before + 24 * kMiB; }))
        << "before: " << before << ", after: " << after;
  }
}

// Every state write is slowed to 2 s (a preloaded fsync that waits, as a
// disk under heavy load would). A creation is answered once its roster
// entry and pane are in their files, without waiting for the disk; while
// those files are then synced, requests on every lane are answered long
// before such a sync could have ended: none runs on a thread that serves
// connections. A zsh session also needs its integration file.
TEST_F(DaemonLoad, RequestsOnEveryLaneAreAnsweredWhileSlowStateWritesRun) {
  constexpr auto kWrite = std::chrono::milliseconds(2000);
  extra_env_.push_back(std::string("LD_PRELOAD=") + PLAXON_SLOW_FSYNC_LIB);
  extra_env_.push_back(fmt::format("PLAXON_SLOW_FSYNC_MS={}", kWrite.count()));
  // Under AddressSanitizer the preloaded library comes before its runtime.
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    extra_env_.push_back(fmt::format("ASAN_OPTIONS={}:verify_asan_link_order=0", asan));
  start();
  fs::create_directories(root_ / "w");
  Client creator = client();
  // Connections take the lanes in turn, at most 8 of them: one of these
  // shares the creator's lane.
  std::vector<Client> others;
  for (int i = 0; i < 8; ++i) others.push_back(client({"files"}));
  ctl::Create create;
  create.spec.argv = {"zsh", "-f"};
  create.seq = 1;
  const auto asked = std::chrono::steady_clock::now();
  creator.send(Control(create));
  auto slowest = std::chrono::milliseconds(0);
  std::uint64_t seq = 1;
  int rounds = 0;
  bool created = false;
  std::chrono::steady_clock::time_point created_at;
  const auto until = asked + kDeadline;
  while ((!created || std::chrono::steady_clock::now() < asked + kWrite) && std::chrono::steady_clock::now() < until) {
    for (auto& other : others) {
      ctl::FsList list;
      list.root = (root_ / "w").string();
      list.paths = {""};
      list.seq = ++seq;
      const auto sent = std::chrono::steady_clock::now();
      const auto reply = other.request(Control(list), seq);
      ASSERT_TRUE(reply.is<ctl::FsListed>()) << protocol::control_to_json(reply);
      slowest = std::max(
          slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent));
    }
    ++rounds;
    while (auto frame = creator.next(std::chrono::milliseconds(0)))
      if (auto* control = frame->get<Control>())
        if (auto* reply = control->get_if<ctl::Created>(); reply && reply->re == 1 && !created) {
          created = true;
          created_at = std::chrono::steady_clock::now();
        }
  }
  ASSERT_TRUE(created) << daemon_stderr();
  EXPECT_LT(created_at - asked, kWrite);
  EXPECT_GT(rounds, 1);
  EXPECT_LT(slowest, kWrite / 2) << rounds << " rounds";
}

}  // namespace
}  // namespace plaxon::e2e
