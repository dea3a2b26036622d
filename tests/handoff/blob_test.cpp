// The handoff blob: layout, round trip, and the reader's refusals.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "handoff/blob.hpp"

namespace plaxon::handoff {
namespace {

using protocol::Blob;
using protocol::CarriedSession;

// Checks the handoff blob byte for byte and then through its reader. A blob is the magic, a
// four-byte length, a JSON header and the session bodies in three passes: the rings of all
// sessions, then their native snapshots, then their pending input. The round trip compares the
// writer's output with the same layout built by hand in header_blob, and the refusal tests use
// that helper to make damaged blobs. Content lives in memory files, which must be rewound before
// reading and which the reader is expected to close on success and on refusal.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

int temp_fd() { return ::memfd_create("blob", 0); }

std::string read_all(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  std::string out;
  char buffer[4096];
  // The loop ends on end of file as well as on an error, and it leaves the offset at the end, so a
  // caller that goes on to the reader has to seek back first.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// An fd holding exactly `content`, positioned at 0.
int fd_with(const std::string& content) {
  const int fd = temp_fd();
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// The body lengths keep their defaults here; write_handoff_blob fills them in from the bodies it
// is given.
CarriedSession session(std::string id) {
  CarriedSession s;
  s.id = id;
  s.name = id;
  s.status = protocol::SessionStatus("working");
  s.rows = 24;
  s.cols = 80;
  s.master_fd = 9;
  s.pid = 1234;
  return s;
}

std::string header_blob(const std::string& header, const std::string& tail = "") {
  std::string out(kMagic.begin(), kMagic.end());
  const auto n = static_cast<std::uint32_t>(header.size());
  // Low byte first: a header of 300 bytes (0x012c) gives 2c 01 00 00. The tail is not part of this
  // length.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  return out + header + tail;
}

// Left open at both ends: a test puts the id in front, then adds the body lengths it wants and the
// closing brace.
const std::string kSessionKeys = R"("name":"s","cwd":"","command":"sh","pid":5,"rows":24,"cols":80,"created_unix":0,)"
                                 R"("status":"idle","title":null,"workstream":null,"master_fd":7)";

std::string header_with(const std::string& sessions, const std::string& format = "1") {
  return "{\"format\":" + format + R"(,"from_build":"b","host_id":"h","listener_fd":3,"sessions":[)" + sessions + "]}";
}

TEST(HandoffBlob, TwoSessionsRoundTripInPassOrder) {
  Blob blob;
  blob.from_build = "1.2.3";
  blob.host_id = "h_1";
  blob.listener_fd = 4;
  blob.sessions = {session("a"), session("b")};
  std::vector<SessionBodies> bodies(2);
  // A ring may come in two pieces; they are written back to back, so this one is announced as 3
  // bytes and read as one run.
  bodies[0].ring = {bytes_of("r1"), bytes_of("x")};
  bodies[0].pending = {bytes_of("p")};
  bodies[1].ring = {bytes_of("ring2")};
  bodies[1].native = bytes_of("nn");
  const int fd = temp_fd();
  ASSERT_TRUE(write_handoff_blob(fd, blob, bodies));

  const std::string all = read_all(fd);
  // Serialized after the write, because the write stores the body lengths in blob and the header
  // carries them.
  const std::string header = protocol::serialize_blob_header(blob);
  EXPECT_EQ(all, header_blob(header, "r1xring2nnp"));
  EXPECT_EQ(blob.sessions[0].ring_len, 3u);
  EXPECT_EQ(blob.sessions[1].native_len, 2u);
  EXPECT_EQ(blob.sessions[0].pending_len, 1u);

  ::lseek(fd, 0, SEEK_SET);
  auto read = read_handoff_blob(fd);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->blob, blob);
  ASSERT_EQ(read->bodies.size(), 2u);
  EXPECT_EQ(text_of(read->bodies[0].ring), "r1x");
  EXPECT_EQ(text_of(read->bodies[0].pending), "p");
  EXPECT_EQ(text_of(read->bodies[1].ring), "ring2");
  EXPECT_EQ(text_of(read->bodies[1].native), "nn");
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the reader closes the descriptor";
}

TEST(HandoffBlob, EmptyBlobIsHeaderOnly) {
  Blob blob;
  blob.from_build = "v";
  blob.host_id = "h";
  const int fd = temp_fd();
  ASSERT_TRUE(write_handoff_blob(fd, blob, {}));
  const std::string all = read_all(fd);
  // The 12 bytes are the magic and the four-byte length. An unset view leaves no key behind, not
  // even a null.
  EXPECT_EQ(all.size(), 12 + protocol::serialize_blob_header(blob).size());
  EXPECT_EQ(all.find("\"view\""), std::string::npos);
  ::close(fd);
}

TEST(HandoffBlob, ReaderRefusals) {
  const std::string one = "{\"id\":\"s1\"," + kSessionKeys;
  struct Case {
    const char* name;
    std::string content;
    std::string message;  // the whole error chain
  };
  // The order of the checks shows in the messages. The oversized ring and pending input have no
  // data behind them, yet the limit is reported, so it is tested before the bytes left. In the
  // snapshot case the ring takes "r" of "r12", which leaves 2 bytes for the 5 announced. The short
  // header keeps only part of the length field.
  const Case cases[] = {
      {"short magic", "PLAX", "reading the handoff blob: unexpected end of file"},
      {"wrong magic", header_blob("{}").replace(0, 1, "Q"), "descriptor {fd} does not hold a handoff blob"},
      {"short header", header_blob("{}").substr(0, 10), "unexpected end of file"},
      {"header not json", header_blob("{"), "decoding the handoff header: "},
      {"format 2", header_blob(header_with("", "2")), "the handoff blob is format 2 where this build reads 1"},
      {"missing listener", header_blob(R"({"format":1,"from_build":"b","host_id":"h","sessions":[]})"),
       "decoding the handoff header: missing field `listener_fd`"},
      {"rows out of range", header_blob(header_with(one + R"(,"ring_len":0,"rows":65536})")),
       "decoding the handoff header: "},
      {"ring over its limit", header_blob(header_with(one + R"(,"ring_len":131073})")),
       "reading the replay ring for session s1: 131073 bytes announced, more than the limit of 131072"},
      {"ring past the end", header_blob(header_with(one + R"(,"ring_len":4})"), "abc"),
       "reading the replay ring for session s1: 4 bytes announced, 3 left in the blob"},
      {"snapshot cut short", header_blob(header_with(one + R"(,"ring_len":1,"native_len":5})"), "r12"),
       "reading the VT snapshot for session s1: 5 bytes announced, 2 left in the blob"},
      {"pending over its limit", header_blob(header_with(one + R"(,"ring_len":0,"pending_len":999999999999})")),
       "reading the unwritten input for session s1: 999999999999 bytes announced, more than the limit of "
       "16777216"},
  };
  for (const auto& c : cases) {
    const int fd = fd_with(c.content);
    auto read = read_handoff_blob(fd);
    ASSERT_FALSE(read) << c.name;
    std::string expected = c.message;
    // The descriptor number is known only once the content is in a file, so it is filled in here.
    if (auto at = expected.find("{fd}"); at != std::string::npos) expected.replace(at, 4, std::to_string(fd));
    // Only the start is compared, so the cases ending in a colon do not pin the wording of the
    // JSON decoder.
    EXPECT_TRUE(read.error().to_string().starts_with(expected)) << c.name << ": " << read.error().to_string();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << c.name;
  }
}

TEST(HandoffBlob, HeaderLengthAboveTheFileIsRefusedBeforeAllocating) {
  std::string content(kMagic.begin(), kMagic.end());
  // Little-endian, so the last byte is the highest: 0x03ffffff is 67108863, while only the two
  // bytes of "{}" follow.
  content += std::string("\xff\xff\xff\x03", 4);  // 0x03ffffff bytes announced
  const int fd = fd_with(content + "{}");
  auto read = read_handoff_blob(fd);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "67108863 bytes announced, 2 left in the blob");
}

TEST(HandoffBlob, DefaultsOfOmittedKeysAndTrailingBytesIgnored) {
  const std::string one = "{\"id\":\"s1\"," + kSessionKeys + R"(,"ring_len":2})";
  // The ring takes the announced 2 bytes, "ab", and "-trailing" is left over without being an
  // error.
  const int fd = fd_with(header_blob(header_with(one), "ab-trailing"));
  auto read = read_handoff_blob(fd);
  ASSERT_TRUE(read) << read.error().to_string();
  const auto& s = read->blob.sessions.at(0);
  EXPECT_EQ(s.native_len, 0u);
  EXPECT_EQ(s.pending_len, 0u);
  EXPECT_FALSE(s.paste_open);
  EXPECT_FALSE(s.status_clocks);
  EXPECT_FALSE(read->blob.view);
  EXPECT_EQ(text_of(read->bodies.at(0).ring), "ab");
}

}  // namespace
}  // namespace plaxon::handoff
