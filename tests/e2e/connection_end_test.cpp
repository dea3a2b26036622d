// A fatal protocol error, or an upload chunk on a connection that did not
// ask for uploads, is the last thing a connection carries: the error is
// written, the connection ends at once, and what was pending on it (a wait)
// is cancelled rather than answered later.
#include <sys/socket.h>
#include <unistd.h>

#include "daemon_fixture.hpp"
#include "protocol/control.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/payload.hpp"

namespace plaxon::e2e {
namespace {

namespace ctl = protocol::control;
using protocol::Control;

class ConnectionEnd : public DaemonTest {};

// A "U" frame of one byte for an upload that was never opened.
std::string upload_chunk_frame() {
  const std::uint8_t byte = 'x';
  auto payload = protocol::encode_upload_chunk("u1", 0, std::span(&byte, 1));
  auto header = protocol::encode_frame_header(protocol::FrameKind::UploadChunk, payload ? payload->size() : 0);
  if (!payload || !header) return {};
  std::string frame(header->begin(), header->end());
  frame.append(payload->begin(), payload->end());
  return frame;
}

TEST_F(ConnectionEnd, AReaderErrorEndsTheConnectionAndCancelsAPendingWait) {
  start();
  const std::string id = create({"/bin/sh", "-c", "exec sleep 1000"});
  struct Case {
    const char* name;
    std::string bytes;  ///< what breaks the protocol
    std::string message;
    protocol::ErrorCode code = protocol::ErrorCode::proto_error;
  };
  const Case cases[] = {
      {"unknown frame kind", std::string("Z\0\0\0\0", 5), "unknown frame kind 0x5a"},
      {"terminal frame before attach", std::string("D\0\0\0\1x", 6), "terminal frame received before attach"},
      {"upload chunk without the capability", upload_chunk_frame(), "the upload capability was not negotiated",
       protocol::ErrorCode::denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client waiter = client({"events", "send_wait"});
    ctl::Wait wait;
    wait.target = id;
    wait.until = {"done"};
    wait.timeout_ms = 3000;  // long after the error; never answered
    wait.seq = ++next_seq_;
    waiter.send(Control(wait));
    // The wait is in place once a later request on the connection is answered.
    const std::uint64_t list_seq = ++next_seq_;
    ASSERT_TRUE(waiter.request(Control(ctl::List{list_seq}), list_seq).is<ctl::Sessions>());
    ASSERT_EQ(::write(waiter.fd(), c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));

    std::vector<std::string> after;
    bool errored = false;
    while (auto frame = waiter.next()) {
      auto* control = frame->get<Control>();
      if (!control) continue;
      if (auto* error = control->get_if<ctl::Error>(); error && !errored) {
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(error->message, c.message);
        errored = true;
        continue;
      }
      after.push_back(protocol::control_to_json(*control));
    }
    EXPECT_TRUE(errored);
    EXPECT_TRUE(after.empty()) << "after the error: " << after.front();
  }
}

}  // namespace
}  // namespace plaxon::e2e
