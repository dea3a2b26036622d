// The attach decoder against scripted daemon frames on a socket pair, with
// standard output replaced by a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "client/attach_reader.hpp"
#include "protocol/control.hpp"
#include "protocol/event.hpp"
#include "protocol/frame_fd.hpp"

namespace plaxon::client {
namespace {

namespace ctl = protocol::control;

// Makes one cell per byte, not per character, so the text has to be ASCII.
std::vector<protocol::Cell> cells_of(std::string_view text) {
  std::vector<protocol::Cell> out;
  for (char c : text) out.push_back(protocol::Cell{{}, {}, static_cast<std::uint32_t>(c), 0});
  return out;
}

// One run of the decoder over the frames a test writes to a socket pair.
class ReaderRun {
 public:
  explicit ReaderRun(bool grid_mode, std::optional<std::string> client_id = "me") {
    // A failure here is recorded with EXPECT because ASSERT returns from its function and cannot
    // be used in a constructor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    ::fcntl(out_[1], F_SETPIPE_SZ, 1 << 20);  // room for all a test writes before it reads
    shared_.grid_mode = grid_mode;
    shared_.client_id = std::move(client_id);
    // The decoder writes into this pipe, and finish() reads the bytes back from its other end.
    shared_.out_fd = out_[1];
  }
  ~ReaderRun() {
    ::close(out_[0]);
    // finish() closes the two write ends itself and marks them -1. The check keeps them from being
    // closed a second time, when the number might already belong to another descriptor.
    if (out_[1] >= 0) ::close(out_[1]);
    ::close(sockets_[0]);
    if (sockets_[1] >= 0) ::close(sockets_[1]);
  }

  // Nothing reads the socket before finish(), so all the frames a test writes wait in the socket's
  // buffer and have to fit there together.
  void data(std::string_view bytes) {
    ASSERT_TRUE(protocol::write_frame_fd(fd(), protocol::FrameKind::Data,
                                         std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  }
  void control(const protocol::Control& message) { ASSERT_TRUE(protocol::write_control_frame_fd(fd(), message)); }
  void event(const protocol::Event& event) {
    const auto json = protocol::event_to_json(event);
    ASSERT_TRUE(protocol::write_frame_fd(fd(), protocol::FrameKind::Event,
                                         std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size())));
  }
  // Takes the encoder's result unopened, so that a failed encoding fails the test here and callers
  // need no check of their own.
  void payload(protocol::FrameKind kind, const Result<protocol::Bytes>& bytes) {
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(protocol::write_frame_fd(fd(), kind, *bytes));
  }

  /// Ends the daemon's side, decodes everything up to the end (or what the
  /// decoder ends on), and returns what it wrote.
  std::string finish() {
    ::close(sockets_[1]);
    sockets_[1] = -1;
    AttachDecoder decoder(shared_, [this] { ++size_requests_; });
    for (;;) {
      // read_buffer() lends the decoder's own space and commit() tells it how many bytes were put
      // there, so the two calls go in pairs.
      const auto into = decoder.read_buffer();
      const ssize_t n = ::read(sockets_[0], into.data(), into.size());
      // A read of 0 comes once the frames are used up, as the daemon's end is closed. A false
      // commit() stops earlier and leaves later frames unread, as after Exited.
      if (n <= 0 || !decoder.commit(static_cast<std::size_t>(n))) break;
    }
    status_ = decoder.status();
    ::close(out_[1]);
    out_[1] = -1;
    std::string out;
    char buffer[4096];
    // This loop ends on the 0 that read() gives after the write end is closed above. With that end
    // still open, the last read would wait forever.
    for (ssize_t n; (n = ::read(out_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

  AttachShared& shared() { return shared_; }
  int size_requests() const { return size_requests_; }
  std::optional<std::int32_t> exit_status() const { return status_; }

 private:
  int fd() { return sockets_[1]; }

  // The decoder's bytes are read from the first; the test writes as the daemon to the second.
  int sockets_[2] = {-1, -1};
  AttachShared shared_;
  int out_[2] = {-1, -1};
  int size_requests_ = 0;
  // Stays empty when the stream ends without an Exited frame.
  std::optional<std::int32_t> status_;
};

TEST(AttachReader, RawBytesPassThroughAndExitedEndsWithItsStatus) {
  ReaderRun run(false);
  run.data("hello ");
  // A grid diff between two data frames: in raw mode it leaves no trace in the output.
  run.payload(protocol::FrameKind::GridDiff,
              protocol::encode_grid_diff_payload(protocol::GridDiff{1, 1, 2, 0, 0, false, {{0, cells_of("zz")}}}));
  run.data("world");
  run.control(ctl::Exited{"s1", 7});
  // Sent after the exit, so it must not be written.
  run.data("never");
  EXPECT_EQ(run.finish(), "hello world");
  EXPECT_EQ(run.exit_status(), 7);
}

// Small frames lie whole in one read; a frame larger than a read arrives in
// parts, and those around it must keep their order.
TEST(AttachReader, DataFramesWholeOrSplitAcrossReadsKeepTheirOrder) {
  ReaderRun run(false);
  const std::string big(70'000, 'x');  // more than one read takes
  run.data("a");
  run.data("bc");
  run.data(big);
  run.data("d");
  run.control(ctl::Exited{"s1", 0});
  EXPECT_EQ(run.finish(), "abc" + big + "d");
  EXPECT_EQ(run.exit_status(), 0);
}

TEST(AttachReader, GridModeDropsDiffsBeforeTheFirstSnapshotThenDraws) {
  ReaderRun run(true);
  // There is no grid yet for this diff to change, so "zz" must not appear in the output.
  run.payload(protocol::FrameKind::GridDiff,
              protocol::encode_grid_diff_payload(protocol::GridDiff{1, 1, 2, 0, 0, false, {{0, cells_of("zz")}}}));
  protocol::Snapshot snap;
  snap.rows = 1;
  snap.cols = 2;
  snap.cells = cells_of("ab");
  run.payload(protocol::FrameKind::Snapshot, protocol::encode_snapshot_payload(snap));
  run.payload(protocol::FrameKind::GridDiff,
              protocol::encode_grid_diff_payload(protocol::GridDiff{2, 1, 2, 1, 0, false, {{0, cells_of("cd")}}}));
  // Each frame is drawn whole: clear, home, cells, cursor. The diff's cursor is column 1, row 0
  // counted from 0, and the terminal counts from 1 with the row first, hence the closing 1;2.
  EXPECT_EQ(run.finish(), "\x1b[2J\x1b[Hab\x1b[1;1H\x1b[2J\x1b[Hcd\x1b[1;2H");
  EXPECT_EQ(run.exit_status(), std::nullopt);
}

TEST(AttachReader, RawModeWritesTheSnapshotsTerminalBody) {
  ReaderRun run(false);
  protocol::Snapshot snap;
  snap.rows = 1;
  snap.cols = 2;
  // The snapshot carries terminal bytes and no cells; raw mode writes them as they are, with no
  // clear or cursor move added.
  snap.vt = protocol::Bytes{'\x1b', '[', 'H', 'o', 'k'};
  run.payload(protocol::FrameKind::Snapshot, protocol::encode_snapshot_payload(snap));
  EXPECT_EQ(run.finish(), "\x1b[Hok");
}

TEST(AttachReader, WriterChangesClaimsHistoryAndErrorsUpdateTheSharedState) {
  ReaderRun run(false);
  run.shared().claim_pending = true;
  // "me" is the id ReaderRun gives the client by default, so this event makes it the writer.
  run.event(protocol::event::WriterChanged{"s1", std::string("me")});
  std::vector<std::vector<protocol::Cell>> rows(120, cells_of("ab"));
  run.payload(protocol::FrameKind::History, protocol::encode_history_payload(2, 1, rows));
  // The first claim names another client and the second this one; the pending claim has to be gone
  // after both.
  run.control(ctl::ResizeClaim{"s1", std::string("someone else")});
  run.control(ctl::ResizeClaim{"s1", std::string("me")});
  run.finish();
  EXPECT_TRUE(run.shared().is_writer);
  EXPECT_FALSE(run.shared().claim_pending);
  EXPECT_EQ(run.shared().staged_history, 120u);
  // Counts over the whole run: the writer change and the two claims together ask for the size
  // once.
  EXPECT_EQ(run.size_requests(), 1);
}

TEST(AttachReader, AnotherWriterOrAnErrorClearsTheClaim) {
  ReaderRun run(false);
  run.shared().is_writer = true;
  run.event(protocol::event::WriterChanged{"s1", std::string("other")});
  run.finish();
  EXPECT_FALSE(run.shared().is_writer);

  // A client with no id cannot recognise itself, so even a writer change naming "me" must not make
  // it the writer.
  ReaderRun without_id(false, std::nullopt);
  without_id.shared().claim_pending = true;
  without_id.control(protocol::make_error_reply(1, protocol::ErrorCode::not_writer, "no", false));
  without_id.event(protocol::event::WriterChanged{"s1", std::string("me")});
  without_id.finish();
  EXPECT_FALSE(without_id.shared().claim_pending);
  EXPECT_FALSE(without_id.shared().is_writer);
}

// The decoder fed one stream of frames in reads of every size: data
// frames and their headers cut anywhere, a notice between them, and a
// frame larger than a read, all written in order.
TEST(AttachDecoder, AStreamCutIntoReadsOfAnySizeIsWrittenInOrder) {
  // The frames go through a pipe first to get their encoded bytes as one block, which the loop
  // below can then cut as it likes.
  int frames_pipe[2];
  ASSERT_EQ(::pipe(frames_pipe), 0);
  ::fcntl(frames_pipe[1], F_SETPIPE_SZ, 1 << 20);
  // This frame and the 100,000 byte snapshot fit together in the 1 MiB asked for above, so the
  // writes can finish before anything is read.
  const std::string big(200'000, 'y');
  // The empty frame has a header and no body: it adds nothing to the output and must not upset the
  // frames around it.
  const std::string data[] = {"ab", "", big, "c"};
  auto bytes_of = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  for (const auto& text : data)
    ASSERT_TRUE(protocol::write_frame_fd(frames_pipe[1], protocol::FrameKind::Data, bytes_of(text)));
  // Stands after the four data frames and before the snapshot, which fixes what must be written by
  // the time its callback runs.
  ASSERT_TRUE(protocol::write_control_frame_fd(frames_pipe[1], ctl::TtyDrain{9}));
  protocol::Snapshot snap;
  snap.rows = 1;
  snap.cols = 2;
  snap.vt = protocol::Bytes(100'000, 'v');
  const auto snapshot = protocol::encode_snapshot_payload(snap);
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(protocol::write_frame_fd(frames_pipe[1], protocol::FrameKind::Snapshot, *snapshot));
  ASSERT_TRUE(protocol::write_frame_fd(frames_pipe[1], protocol::FrameKind::Data, bytes_of("z")));
  ASSERT_TRUE(protocol::write_control_frame_fd(frames_pipe[1], ctl::Exited{"s1", 3}));
  ::close(frames_pipe[1]);
  std::vector<std::uint8_t> stream;
  std::uint8_t buffer[65536];
  for (ssize_t n; (n = ::read(frames_pipe[0], buffer, sizeof buffer)) > 0;)
    stream.insert(stream.end(), buffer, buffer + n);
  ::close(frames_pipe[0]);

  // A cut of 1 splits every header at each byte; 3 and 4099 make the cuts drift across the frames.
  // The largest is still limited by the space read_buffer() lends.
  for (const std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{4099}, std::size_t{65536}, stream.size()}) {
    SCOPED_TRACE(cut);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
    AttachShared shared;
    shared.out_fd = out[1];
    std::string written_at_drain;
    // Takes what the pipe holds at this moment. The write end is still open, so without O_NONBLOCK
    // the last read would wait instead of ending the loop.
    auto read_out = [&] {
      std::string got;
      ::fcntl(out[0], F_SETFL, O_NONBLOCK);
      char b[65536];
      for (ssize_t n; (n = ::read(out[0], b, sizeof b)) > 0;) got.append(b, static_cast<std::size_t>(n));
      return got;
    };
    std::string written;
    AttachDecoder decoder(
        shared, [] {},
        [&](std::uint64_t mark) {
          EXPECT_EQ(mark, 9u);
          // Reading the pipe inside the callback shows whether the decoder wrote out the earlier
          // data before it reported the mark; bytes still held back would be missing from
          // written_at_drain.
          written += read_out();
          written_at_drain = written;
        });
    bool going = true;
    for (std::size_t at = 0; going && at < stream.size();) {
      const auto into = decoder.read_buffer();
      const std::size_t n = std::min({cut, into.size(), stream.size() - at});
      std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
      at += n;
      going = decoder.commit(n);
    }
    EXPECT_FALSE(going) << "the exit ends it";
    EXPECT_EQ(decoder.status(), 3);
    written += read_out();
    // The snapshot and the "z" follow the notice in the stream, so neither may show here yet.
    EXPECT_EQ(written_at_drain, "ab" + big + "c");
    EXPECT_EQ(written, "ab" + big + "c" + std::string(100'000, 'v') + "z");
    ::close(out[0]);
    ::close(out[1]);
  }
}

}  // namespace
}  // namespace plaxon::client
