// plaxond end to end on a temporary project: listings, reads, fuzzy
// matching, content search, uploads and "fs_changed" events, with the
// refusals that keep every request inside its workspace root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "daemon_fixture.hpp"
#include "protocol/control.hpp"
#include "protocol/event.hpp"
#include "protocol/frame_fd.hpp"
#include "protocol/payload.hpp"

namespace plaxon::e2e {
namespace {

namespace ctl = protocol::control;
using protocol::Control;

// The stream is a temporary, so it is flushed and closed when the statement ends and the daemon
// can read the whole text once this returns. An existing file is truncated and rewritten. Nothing
// is checked here: a write that fails shows only in a later expectation.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as "", so a comparison with expected text fails instead of
// throwing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// EVP_Digest sets n to the digest length, 32 bytes for SHA-256, which gives 64 lowercase hex
// digits.
std::string sha256_hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// Null when the message is something other than an error, so a test can assert the pointer before
// it reads code and message.
const ctl::Error* error_of(const Control& c) { return c.get_if<ctl::Error>(); }

// Builds a small git repository for each test but does not start the daemon: a test first adds its
// own files, then calls start(). list() and read() number their requests from next_seq_, while
// some tests pick fixed numbers; a reply is matched to its request by that number.
class Workspace : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    project_ = root_ / "proj";
    write_file(project_ / "src/main.rs", "fn main() {}\n");
    // "main" occurs in the path, inside "domain", but not in the text. Fuzzy matching should
    // therefore find this file and content search should not.
    write_file(project_ / "docs/domain/index.md", "# docs\n");
    write_file(project_ / "build/out.o", "object\n");
    // Shares its beginning with the ignored build directory. The rule "build/" applies to
    // directories of exactly that name, so this file must stay unmarked.
    write_file(project_ / "build.txt", "notes\n");
    write_file(project_ / ".gitignore", "build/\n");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // repository. The quotes keep a path with spaces in one argument.
    ASSERT_EQ(std::system(fmt::format("git init -q '{}'", project_.string()).c_str()), 0);
  }

  Client files_client() { return client({"files", "upload", "resources", "fs_watch", "events"}); }

  // Returns the whole reply, not just the listing, so callers can also look at an error. An empty
  // `after` asks for the first page; later pages pass the next_after of the page before.
  Control list(Client& c, std::vector<std::string> paths, std::optional<std::string> after = {}) {
    ctl::FsList r;
    r.root = project_.string();
    r.paths = std::move(paths);
    r.after = std::move(after);
    r.seq = ++next_seq_;
    return c.request(Control(r), *r.seq);
  }

  // The fs_file reply and the bytes of its chunks.
  std::pair<Control, std::string> read(Client& c, const std::string& path, std::optional<std::uint64_t> offset = {}) {
    // The request sets a path and no root, which is why refusals speak of "every open workspace
    // root". The tests that read list the project first.
    ctl::FsRead r;
    r.path = path;
    r.offset = offset;
    r.seq = ++next_seq_;
    Control reply = c.request(Control(r), *r.seq);
    std::string data;
    // No chunks are awaited after a refusal; entering the loop would only wait for frames until
    // next() gives up.
    if (!reply.is<ctl::FsFile>()) return {reply, data};
    for (;;) {
      auto frame = c.next();
      // When no frame comes, the loop ends with whatever has arrived, and the caller's comparison
      // of the bytes fails.
      if (!frame) break;
      auto* chunk = frame->get<protocol::FileChunk>();
      if (!chunk) continue;
      EXPECT_EQ(chunk->seq, *r.seq);
      // Chunk offsets count from the start of the file, not of the read. For a read at 3000000 the
      // first chunk must say 3000000 and the next 3000000 plus the bytes already collected, so a
      // gap, an overlap or a swap shows at once.
      EXPECT_EQ(chunk->offset, reply.get_if<ctl::FsFile>()->offset + data.size());
      data.append(chunk->data.begin(), chunk->data.end());
      if (chunk->last) break;
    }
    return {reply, data};
  }

  fs::path project_;
};

// The result points into the listing's own entries, so the reply that holds the listing has to
// outlive it. Null means the name is not there.
const protocol::DirEntry* entry(const protocol::PathListing& l, std::string_view name) {
  for (const auto& e : l.entries)
    if (e.name == name) return &e;
  return nullptr;
}

TEST_F(Workspace, ListsPagesMarksIgnoredAndConfinesReads) {
  // Two links with opposite expectations: "out" leaves the root, so it must be neither listed nor
  // read through, while "code" stays inside and has its target's kind reported.
  fs::create_symlink("/etc", project_ / "out");
  fs::create_symlink("src", project_ / "code");
  // Opening a FIFO for reading normally blocks until a writer appears, and this one has none. The
  // refusal further down thus also shows that the daemon does not get stuck on it.
  ASSERT_EQ(::mkfifo((project_ / "pipe").c_str(), 0600), 0);
  start();
  Client c = files_client();

  // One request yields one listing per path, in the order asked. A refused path carries its error
  // in its own listing and the others are still served. "../proj" is refused although it leads
  // back to the root itself.
  auto listed = list(c, {"", "../proj", "out", "build"});
  auto* reply = listed.get_if<ctl::FsListed>();
  ASSERT_TRUE(reply) << protocol::control_to_json(listed);
  ASSERT_EQ(reply->listings.size(), 4u);
  const auto& top = reply->listings[0];
  EXPECT_FALSE(top.error);
  std::vector<std::string> names;
  for (const auto& e : top.entries) names.push_back(e.name);
  // Plain byte order, with directories, files and links mixed: "." sorts before letters, and
  // "build" before the longer "build.txt".
  EXPECT_EQ(names, (std::vector<std::string>{".git", ".gitignore", "build", "build.txt", "code", "docs", "out", "pipe",
                                             "src"}));
  EXPECT_EQ(entry(top, ".git")->kind, protocol::EntryKind::unloaded_dir);
  EXPECT_FALSE(entry(top, ".git")->ignored);
  EXPECT_TRUE(entry(top, "build")->ignored);
  EXPECT_FALSE(entry(top, "build.txt")->ignored);
  // The FIFO is listed as a file, yet reading it is refused below as not regular, so the kind in a
  // listing does not promise that a read will work.
  EXPECT_EQ(entry(top, "pipe")->kind, protocol::EntryKind::file);
  EXPECT_EQ(entry(top, "code")->kind, protocol::EntryKind::symlink);
  EXPECT_EQ(entry(top, "code")->symlink_target, "src");
  EXPECT_EQ(entry(top, "code")->target_kind, protocol::EntryKind::dir);
  EXPECT_FALSE(entry(top, "out")->target_kind);  // leads outside the root
  EXPECT_EQ(reply->listings[1].error, "path escapes the workspace root: ../proj");
  EXPECT_EQ(reply->listings[2].error, "path escapes the workspace root: out");
  // The entry is out.o, which no rule names; its mark comes from the rule on its parent.
  EXPECT_TRUE(reply->listings[3].entries.at(0).ignored);  // inside an ignored directory

  // Reads: inside the root only, never through a link that leads out.
  auto [file, data] = read(c, (project_ / "src/main.rs").string());
  ASSERT_TRUE(file.is<ctl::FsFile>()) << protocol::control_to_json(file);
  EXPECT_EQ(data, "fn main() {}\n");
  // Twelve characters and the newline.
  EXPECT_EQ(file.get_if<ctl::FsFile>()->size, 13u);

  struct Refusal {
    std::string path;
    std::string message;
  };
  // The path through "out" is spelled under the project but resolves into /etc, so it gets the
  // same refusal as a direct /etc path. The message repeats the path as it was asked for, not as
  // resolved. A directory and a FIFO are inside the root and fail on their type instead.
  const std::vector<Refusal> refusals = {
      {"/etc/hostname", "file is outside every open workspace root: /etc/hostname"},
      {(project_ / "out/hostname").string(),
       fmt::format("file is outside every open workspace root: {}", (project_ / "out/hostname").string())},
      {"src/main.rs", "file path must be absolute: src/main.rs"},
      {(project_ / "src").string(), fmt::format("not a regular file: {}", (project_ / "src").string())},
      {(project_ / "pipe").string(), fmt::format("not a regular file: {}", (project_ / "pipe").string())},
  };
  for (const auto& r : refusals) {
    auto [refused, none] = read(c, r.path);
    ASSERT_TRUE(error_of(refused)) << r.path;
    EXPECT_EQ(error_of(refused)->code, protocol::ErrorCode::denied);
    EXPECT_EQ(error_of(refused)->message, r.message);
  }

  // A relative root fails the whole listing.
  ctl::FsList bad;
  bad.root = "proj";
  bad.paths = {""};
  bad.seq = 900;
  auto denied = c.request(Control(bad), 900);
  ASSERT_TRUE(error_of(denied));
  EXPECT_EQ(error_of(denied)->message, "workspace root must be absolute: proj");
}

// Rules that a backtracking matcher would spend hours on, against names
// that fit them all but the last character, in the root and nested 40 deep.
TEST_F(Workspace, ListsThroughHostileIgnoreRulesAtOnce) {
  std::string stars, dirs, deep;
  for (int i = 0; i < 30; ++i) stars += "*a";
  for (int i = 0; i < 20; ++i) dirs += "**/a/";
  // Has no leading slash, because it is both joined to project_ and sent as a path relative to the
  // root.
  for (int i = 0; i < 40; ++i) deep += i ? "/a" : "a";
  // The first pattern appears twice, without and with a leading slash: the second form is anchored
  // to the directory of the .gitignore, the first applies at any depth.
  write_file(project_ / ".gitignore",
             fmt::format("build/\n{0}b\n/{0}b\n{1}b\n{1}*b*\n{2}b\n", stars, dirs, std::string(40, '?') + stars));
  const std::string name(60, 'a');
  write_file(project_ / name, "");
  write_file(project_ / deep / name, "");
  start();
  Client c = files_client();
  // Taken after the daemon is up and the client connected, so the limit of one second covers the
  // listing request alone.
  const auto began = std::chrono::steady_clock::now();
  auto listed = list(c, {"", deep});
  const auto took = std::chrono::steady_clock::now() - began;
  auto* reply = listed.get_if<ctl::FsListed>();
  ASSERT_TRUE(reply) << protocol::control_to_json(listed);
  EXPECT_LT(took, 1s);
  EXPECT_FALSE(entry(reply->listings.at(0), name)->ignored);
  EXPECT_FALSE(entry(reply->listings.at(1), name)->ignored);
  // The ordinary rule must still work beside the costly ones; otherwise a daemon that dropped the
  // whole rule file would pass on speed.
  EXPECT_TRUE(entry(reply->listings.at(0), "build")->ignored);
}

TEST_F(Workspace, PagesLargeDirectoriesAndReadsInChunks) {
  // Zero padding makes byte order equal to numeric order, so the pages run f00000 to f01999,
  // f02000 to f03999 and f04000 to f04499.
  for (int i = 0; i < 4500; ++i) write_file(project_ / "many" / fmt::format("f{:05}", i), "");
  std::string big(3 * 1024 * 1024, 'x');
  // A letter at each 4096 byte step tells positions apart. At 1 MiB the step is 256, and 256 % 26
  // = 22 gives "w" where the start of the file has "a", so data from the wrong megabyte does not
  // compare equal.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  write_file(project_ / "big.bin", big);
  start();
  Client c = files_client();
  std::optional<std::string> after;
  std::vector<std::size_t> pages;
  // Allows one page more than expected: a surplus page is recorded and fails the comparison, and a
  // daemon that kept returning next_after could not hold the test here forever.
  for (int page = 0; page < 4; ++page) {
    auto listed = list(c, {"many"}, after);
    const auto& l = listed.get_if<ctl::FsListed>()->listings.at(0);
    pages.push_back(l.entries.size());
    after = l.next_after;
    if (!after) break;
    // The cursor is the last name on the page and is exclusive: sending it back starts the next
    // page at the name after it.
    EXPECT_EQ(*after, l.entries.back().name);
  }
  EXPECT_EQ(pages, (std::vector<std::size_t>{2000, 2000, 500}));

  auto [first, head] = read(c, (project_ / "big.bin").string());
  // One read returns at most 1048576 bytes; truncated says that the file, 3145728 bytes long, goes
  // on.
  EXPECT_TRUE(first.get_if<ctl::FsFile>()->truncated);
  EXPECT_EQ(head, big.substr(0, 1'048'576));
  // From here 145728 bytes remain, less than one read's limit, so the reply reaches the end and is
  // not truncated.
  auto [tail_reply, tail] = read(c, (project_ / "big.bin").string(), 3'000'000);
  EXPECT_FALSE(tail_reply.get_if<ctl::FsFile>()->truncated);
  EXPECT_EQ(tail, big.substr(3'000'000));
  // An offset past the end is no error: the reply brings it back to the file size and no bytes
  // follow.
  auto [end_reply, nothing] = read(c, (project_ / "big.bin").string(), 99'000'000);
  EXPECT_EQ(end_reply.get_if<ctl::FsFile>()->offset, big.size());
  EXPECT_EQ(nothing, "");
}

// Events are expected to name the directory in which something changed, not the file. The
// comparison is of whole absolute paths, so a parent or child of dir does not count.
bool names(const protocol::event::FsChanged& e, const fs::path& dir) {
  return std::find(e.paths.begin(), e.paths.end(), dir.string()) != e.paths.end();
}

TEST_F(Workspace, WatchReportsChangesAndFeedsTheFuzzyIndex) {
  start();
  Client c = files_client();
  ctl::SubscribeResource sub;
  // Sent with a trailing slash on purpose: the daemon must answer with the name without it, and
  // later events carry that same spelling.
  sub.resource = "fs:" + project_.string() + "/";
  sub.seq = 1;
  auto subscribed = c.request(Control(sub), 1);
  ASSERT_TRUE(subscribed.is<ctl::Subscribed>()) << protocol::control_to_json(subscribed);
  EXPECT_EQ(subscribed.get_if<ctl::Subscribed>()->resource, "fs:" + project_.string());

  // The index fills in the background; matching answers from it.
  std::optional<ctl::FsMatched> matched;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    ctl::FsMatch m;
    m.root = project_.string();
    m.query = "main";
    m.limit = 10;
    m.seq = ++next_seq_;
    auto reply = c.request(Control(m), *m.seq);
    matched = *reply.get_if<ctl::FsMatched>();
    // Answers given before the index is complete may lack files, so the paths are judged only at
    // full coverage. Each turn replaces the previous answer, and if time runs out the last partial
    // one fails below.
    if (matched->coverage == 1.0f) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->coverage, 1.0f);
  // Order matters: "main" begins a file name in the first path and sits in the middle of a
  // directory name in the second.
  EXPECT_EQ(matched->paths, (std::vector<std::string>{"src/main.rs", "docs/domain/index.md"}));

  write_file(project_ / "src/new.txt", "new\n");
  auto created = next_event<protocol::event::FsChanged>(c, [&](const auto& e) { return names(e, project_ / "src"); });
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->full_rescan);
  EXPECT_EQ(created->resource, "fs:" + project_.string());

  fs::rename(project_ / "src/new.txt", project_ / "docs/moved.txt");
  // Waits on docs, the destination, because a late event from creating new.txt could also name
  // src. The same event must then name src too, so a move reports both ends together.
  auto moved = next_event<protocol::event::FsChanged>(c, [&](const auto& e) { return names(e, project_ / "docs"); });
  ASSERT_TRUE(moved);
  EXPECT_GT(moved->seq, created->seq);
  EXPECT_TRUE(names(*moved, project_ / "src"));

  fs::remove_all(project_ / "docs");
  // Removing docs changes the entries of the root, so the awaited event names the project
  // directory itself.
  auto removed = next_event<protocol::event::FsChanged>(c, [&](const auto& e) { return names(e, project_); });
  ASSERT_TRUE(removed);

  // New ignore rules can change the status of files anywhere in the tree, so the event asks for a
  // full rescan and lists no paths.
  write_file(project_ / ".gitignore", "build/\n*.log\n");
  auto rescan = next_event<protocol::event::FsChanged>(c, [](const auto& e) { return e.full_rescan; });
  ASSERT_TRUE(rescan);
  EXPECT_TRUE(rescan->paths.empty());

  // The index follows: a new file becomes matchable.
  write_file(project_ / "src/zebra_tool.cpp", "");
  bool found = false;
  const auto again = std::chrono::steady_clock::now() + kDeadline;
  while (!found && std::chrono::steady_clock::now() < again) {
    ctl::FsMatch m;
    m.root = project_.string();
    m.query = "zebra";
    m.limit = 5;
    m.seq = ++next_seq_;
    auto reply = c.request(Control(m), *m.seq);
    const auto& paths = reply.get_if<ctl::FsMatched>()->paths;
    found = paths == std::vector<std::string>{"src/zebra_tool.cpp"};
    if (!found) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(found);
}

// What one search brought, in order of arrival: matches joins the batches and batches keeps the
// size of each. At most one of done and error is set; neither is set when the deadline passed
// first.
struct SearchRun {
  std::vector<protocol::SearchMatch> matches;
  std::vector<std::size_t> batches;
  std::optional<ctl::FsSearched> done;
  std::optional<ctl::Error> error;
};

// Matches come as events and the end comes as a control reply, so both are read from one stream
// and tied to the search by its number. Frames that belong to anything else are dropped.
SearchRun collect_search(Client& c, std::uint64_t seq) {
  SearchRun run;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    // A short wait, so that the overall deadline is checked again even when the connection is
    // silent.
    auto frame = c.next(std::chrono::milliseconds(500));
    if (!frame) continue;
    if (auto* event = frame->get<protocol::Event>()) {
      if (auto* r = event->get_if<protocol::event::SearchResults>(); r && r->request == seq) {
        run.batches.push_back(r->matches.size());
        run.matches.insert(run.matches.end(), r->matches.begin(), r->matches.end());
      }
      continue;
    }
    if (auto* control = frame->get<Control>()) {
      if (auto* s = control->get_if<ctl::FsSearched>(); s && s->re == seq) {
        run.done = *s;
        return run;
      }
      if (auto* e = control->get_if<ctl::Error>(); e && e->re == seq) {
        run.error = *e;
        return run;
      }
    }
  }
  return run;
}

// Only sends. A search delivers its matches before its final reply, so the caller goes on to
// collect_search with the same number to receive both.
void send_search(Client& c, const fs::path& root, std::string query, std::uint64_t limit, std::uint64_t seq) {
  ctl::FsSearch s;
  s.root = root.string();
  s.query = std::move(query);
  s.limit = limit;
  s.seq = seq;
  c.send(Control(s));
}

TEST_F(Workspace, SearchesWithContextLimitsAndIgnoreRules) {
  write_file(project_ / "src/a.txt", "one\nMAIN two\nthree\nfour\nfive\nsix\nmain seven\n");
  write_file(project_ / "build/hidden.txt", "main in an ignored directory\n");
  // The length is given because the text holds a zero byte: 4 + 1 + 6 = 11. Without it the string
  // would end after "main".
  write_file(project_ / "bin.dat", std::string("main\0binary", 11));
  std::string many;
  for (int i = 0; i < 120; ++i) many += fmt::format("needle {}\n", i);
  write_file(project_ / "src/many.txt", many);
  start();
  Client c = files_client();

  send_search(c, project_, "main", 100, 7);
  auto run = collect_search(c, 7);
  ASSERT_TRUE(run.done);
  std::vector<std::string> hits;
  for (const auto& m : run.matches) hits.push_back(fmt::format("{}:{}", m.path, m.line));
  // Three hits show several rules at once: case is ignored, and both the ignored directory and the
  // file with a zero byte are left out although each contains "main".
  EXPECT_EQ(hits, (std::vector<std::string>{"src/a.txt:2", "src/a.txt:7", "src/main.rs:1"}));
  const auto& first = run.matches.at(0);
  EXPECT_EQ(first.text, "MAIN two");
  EXPECT_EQ(first.before, (std::vector<std::string>{"one"}));
  EXPECT_EQ(first.after, (std::vector<std::string>{"three", "four"}));
  // The end is exclusive: 0 to 4 covers the four letters of "MAIN".
  EXPECT_EQ(first.spans, (std::vector<std::array<std::uint32_t, 2>>{{0, 4}}));
  EXPECT_EQ(run.matches.at(1).before, (std::vector<std::string>{"five", "six"}));
  EXPECT_EQ(run.done->matches, 3u);
  EXPECT_FALSE(run.done->limit_hit);

  send_search(c, project_, "needle", 1000, 8);
  auto batched = collect_search(c, 8);
  // Matches travel at most fifty to an event, so 120 arrive as two full batches and a rest of 20.
  EXPECT_EQ(batched.batches, (std::vector<std::size_t>{50, 50, 20}));
  // The last match of the first batch. The line after it is itself a match, and it is not repeated
  // here as context.
  EXPECT_TRUE(batched.matches.at(49).after.empty());

  send_search(c, project_, "needle", 3, 9);
  auto limited = collect_search(c, 9);
  ASSERT_TRUE(limited.done);
  // Tells a search cut short from a complete one: the first search also found three matches, but
  // under a limit of 100, and reports false.
  EXPECT_TRUE(limited.done->limit_hit);
  EXPECT_EQ(limited.done->matches, 3u);

  send_search(c, "relative/root", "x", 5, 10);
  auto refused = collect_search(c, 10);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, protocol::ErrorCode::denied);
  EXPECT_EQ(refused.error->message, "workspace root must be absolute: relative/root");

  send_search(c, project_, "", 5, 11);
  // An empty query is neither an error nor a match for every line: it completes with no matches
  // and sends no event.
  auto empty = collect_search(c, 11);
  ASSERT_TRUE(empty.done);
  EXPECT_EQ(empty.done->matches, 0u);
  EXPECT_TRUE(empty.batches.empty());
}

// A cancel that reaches a running search is tested on the request side
// (tests/files/search_request_test.cpp); here, the request itself.
TEST_F(Workspace, CancelNamingNoRunningSearchIsAnsweredOk) {
  start();
  Client c = files_client();
  ctl::Cancel cancel;
  cancel.request = 999;
  cancel.seq = 23;
  // A search may end while its cancel is still on the way, so a client must be able to send one
  // late without getting an error.
  EXPECT_TRUE(c.request(Control(cancel), 23).is<ctl::Ok>());
}

// Chunks are frames of their own kind and carry no request number; the answer is whatever
// acknowledgement or error comes next. A failed assertion here returns from this helper only, not
// from the calling test.
void send_chunk(Client& c, const std::string& id, std::uint64_t offset, std::string_view data) {
  auto payload = protocol::encode_upload_chunk(
      id, offset, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  ASSERT_TRUE(payload);
  ASSERT_TRUE(protocol::write_frame_fd(c.fd(), protocol::FrameKind::UploadChunk, *payload));
}

std::optional<ctl::UploadAck> next_ack(Client& c) {
  // Errors are accepted too, so a refused chunk ends the wait at once. The caller sees nullopt for
  // a refusal as well as for silence.
  auto reply = c.expect_control([](const Control& m) { return m.is<ctl::UploadAck>() || m.is<ctl::Error>(); });
  if (!reply || !reply->is<ctl::UploadAck>()) return std::nullopt;
  return *reply->get_if<ctl::UploadAck>();
}

// Looks at dir itself and not below it, so it has to be given the directory that holds the
// destination.
bool no_part_files(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().ends_with(".part")) return false;
  return true;
}

TEST_F(Workspace, UploadsCommitThroughAPrivateTemporaryAndLeaveNothingBehind) {
  start();
  Client c = files_client();
  const std::string body(150'000, 'u');
  ctl::UploadOpen open;
  open.dest = "src/upload.bin";
  open.root = project_.string();
  open.size = body.size();
  open.sha256 = sha256_hex(body);
  // Uppercase digits must be accepted, which the successful commit below confirms. The cast is
  // needed because toupper is undefined for negative char values.
  for (char& ch : open.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  open.seq = 31;
  auto opened = c.request(Control(open), 31);
  ASSERT_TRUE(opened.is<ctl::UploadOpened>()) << protocol::control_to_json(opened);
  const std::string id = opened.get_if<ctl::UploadOpened>()->upload_id;

  send_chunk(c, id, 0, std::string_view(body).substr(0, 60'000));
  EXPECT_EQ(next_ack(c)->offset, 60'000u);
  send_chunk(c, id, 10, "x");  // a chunk at the wrong offset is refused
  auto wrong = c.expect_control([](const Control& m) { return m.is<ctl::Error>(); });
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->get_if<ctl::Error>()->message, fmt::format("upload {} expected offset 60000, got 10", id));
  // Opening again resumes at the offset reached.
  open.seq = 32;
  // Only the number differs from the first request. The upload goes on after the refused chunk,
  // and the chunks below still use the first id, so resuming must keep that id valid.
  auto resumed = c.request(Control(open), 32);
  EXPECT_EQ(resumed.get_if<ctl::UploadOpened>()->offset, 60'000u);
  send_chunk(c, id, 60'000, std::string_view(body).substr(60'000, 60'000));
  EXPECT_EQ(next_ack(c)->offset, 120'000u);
  send_chunk(c, id, 120'000, std::string_view(body).substr(120'000));
  EXPECT_EQ(next_ack(c)->offset, body.size());
  // Before the commit the temporary lies beside the destination. This also gives meaning to the
  // later checks that no such file is left.
  EXPECT_FALSE(no_part_files(project_ / "src"));

  ctl::UploadCommit commit;
  commit.upload_id = id;
  commit.seq = 33;
  auto committed = c.request(Control(commit), 33);
  ASSERT_TRUE(committed.is<ctl::UploadCommitted>()) << protocol::control_to_json(committed);
  EXPECT_EQ(committed.get_if<ctl::UploadCommitted>()->path, (project_ / "src/upload.bin").string());
  EXPECT_EQ(read_text(project_ / "src/upload.bin"), body);
  // The mask keeps the nine permission bits and leaves set-id and sticky bits out of the
  // comparison.
  EXPECT_EQ(fs::status(project_ / "src/upload.bin").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_TRUE(no_part_files(project_ / "src"));

  // A commit that fails (short) and an abort both remove the temporary.
  for (bool abort : {false, true}) {
    // The request still declares 150000 bytes with their digest; only the destination and number
    // change, so the seven bytes of "partial" are far too few.
    open.dest = abort ? "aborted.bin" : "short.bin";
    open.seq = ++next_seq_;
    auto again = c.request(Control(open), *open.seq);
    const std::string next_id = again.get_if<ctl::UploadOpened>()->upload_id;
    send_chunk(c, next_id, 0, "partial");
    // The acknowledgement shows that the seven bytes were counted before the commit or abort is
    // sent.
    ASSERT_TRUE(next_ack(c));
    Control reply;
    if (abort) {
      ctl::UploadAbort a;
      a.upload_id = next_id;
      a.seq = ++next_seq_;
      reply = c.request(Control(a), *a.seq);
      EXPECT_TRUE(reply.is<ctl::Ok>());
    } else {
      commit.upload_id = next_id;
      commit.seq = ++next_seq_;
      reply = c.request(Control(commit), *commit.seq);
      ASSERT_TRUE(error_of(reply));
      EXPECT_EQ(error_of(reply)->message, fmt::format("upload has 7 of {} declared bytes", body.size()));
    }
    EXPECT_TRUE(no_part_files(project_));
    EXPECT_FALSE(fs::exists(project_ / open.dest));
  }

  // Destinations outside the root, with "." or "..", or without a name.
  fs::create_symlink("/tmp", project_ / "escape");
  struct Bad {
    std::string dest;
    std::string message;
  };
  // "src/../x.bin" would land inside the root and is refused all the same, for its "..".
  // "escape/x.bin" looks harmless as text and is caught only by following the link to /tmp.
  const std::vector<Bad> bad = {
      {"../x.bin", "upload dest escapes the workspace root: ../x.bin"},
      {"src/../x.bin", "upload dest escapes the workspace root: src/../x.bin"},
      {"./x.bin", "upload dest has a \".\" component: ./x.bin"},
      {"/etc/x.bin", "upload dest escapes the workspace root: /etc/x.bin"},
      {"escape/x.bin", "upload dest escapes the workspace root: escape/x.bin"},
      {"src/", "upload dest needs a file name: src/"},
  };
  for (const auto& b : bad) {
    open.dest = b.dest;
    open.seq = ++next_seq_;
    auto refused = c.request(Control(open), *open.seq);
    ASSERT_TRUE(error_of(refused)) << b.dest;
    EXPECT_EQ(error_of(refused)->message, b.message);
  }
  // A good destination again, so that the malformed digest is the one thing left to refuse.
  open.dest = "ok.bin";
  open.sha256 = "abc";
  open.seq = ++next_seq_;
  EXPECT_EQ(error_of(c.request(Control(open), *open.seq))->message, "sha256 must be 64 hex characters");
}

TEST_F(Workspace, UploadChunksNeedTheUploadCapability) {
  start();
  Client c = client({"files"});
  // No upload "u_1" was opened, yet the error names the capability, so that check comes before the
  // lookup of the id.
  send_chunk(c, "u_1", 0, "x");
  auto refused = c.expect_control([](const Control& m) { return m.is<ctl::Error>(); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->get_if<ctl::Error>()->message, "the upload capability was not negotiated");
  // Unlike a chunk at a wrong offset, which leaves the upload usable, this one costs the client
  // its connection.
  EXPECT_TRUE(c.expect_closed());
}

}  // namespace
}  // namespace plaxon::e2e
