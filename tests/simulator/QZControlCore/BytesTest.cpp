// Consumers, buffers, line splitting, the descriptor reader and file writers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "QZControlCore/io/DescriptorReader.hpp"
#include "QZControlCore/io/FileWriter.hpp"
#include "QZControlCore/io/LineConsumer.hpp"
#include "QZControlCore/subprocess/SubprocessIO.hpp"
#include "TestSupport.hpp"

namespace QZControlCore {
namespace {

// These tests push short byte strings through the consumers, buffers, line splitters, descriptor
// readers and file writers, and check both the bytes that come out and the moment the end is
// reported. A consumer takes chunks through consumeData and is then closed with consumeEndOfFile,
// after which finishedConsuming has happened. DescriptorReader drives a consumer from a pipe, and
// the file writers are themselves consumers, so the two can be joined back to back. Where delivery
// is asynchronous, a test has to call awaitFinishedConsuming before it looks at the result.
std::string text(const Data& d) { return stringFrom(d); }

TEST(AccumulatingBuffer, KeepsAllOrTheNewestBytesUntilTheEnd) {
  // With room for 200 bytes, 150 and then 100 make 250, so the oldest 50 are dropped. That leaves
  // 100 of 'a', 99 of 'b' and the final 'z', which marks that the newest byte survived.
  AccumulatingBuffer bounded(200);
  bounded.consumeData(Data(150, 'a'));
  Data second(100, 'b');
  second.back() = 'z';
  bounded.consumeData(second);
  Data held = bounded.data();
  ASSERT_EQ(held.size(), 200u);
  EXPECT_EQ(held.front(), 'a');
  EXPECT_EQ(held.back(), 'z');
  EXPECT_EQ(std::count(held.begin(), held.end(), 'a'), 100);

  AccumulatingBuffer all;
  all.consumeData(dataFrom("hello world!"));
  EXPECT_EQ(all.description(), "Accumulating Buffer 12 Bytes");
  all.consumeEndOfFile();
  // Bytes that arrive after the end of file are dropped, not appended and not an error.
  all.consumeData(dataFrom("late"));
  EXPECT_EQ(text(all.data()), "hello world!");
  EXPECT_TRUE(all.finishedConsuming()->hasHappened());
}

TEST(AccumulatingBuffer, LinesSplitAtEveryNewlineCharacter) {
  AccumulatingBuffer buffer;
  buffer.consumeData(dataFrom("a\r\nb\n"));
  // Carriage return and line feed each split on their own, so "\r\n" yields an empty line between
  // "a" and "b", and the final "\n" yields one more at the end.
  EXPECT_EQ(buffer.lines(), (std::vector<std::string>{"a", "", "b", ""}));
  AccumulatingBuffer invalid;
  // One byte that is not valid UTF-8 makes the whole buffer unreadable as text, so there are no
  // lines at all rather than the good part.
  invalid.consumeData(dataFrom("a\xff\n"));
  EXPECT_TRUE(invalid.lines().empty());
}

// The take methods remove what they return. When they cannot be satisfied they return nothing and
// leave the bytes for a later call, which is why asking for 5 of 4 bytes can be followed by taking
// all 4.
TEST(ConsumableBuffer, TakesBytesByLengthTerminatorAndLine) {
  ConsumableBuffer buffer;
  EXPECT_EQ(buffer.consumeUntil(dataFrom("\r\n")), std::nullopt);
  EXPECT_EQ(buffer.consumeLength(0), Data{});
  buffer.consumeData(dataFrom("abcd"));
  EXPECT_EQ(buffer.consumeLength(5), std::nullopt);
  EXPECT_EQ(buffer.consumeLength(4), dataFrom("abcd"));
  buffer.consumeData(dataFrom("one\r\ntwo\r\n"));
  // The terminator is removed from the buffer but is not part of the result, so the rest starts
  // exactly at "two".
  EXPECT_EQ(buffer.consumeUntil(dataFrom("\r\n")), dataFrom("one"));
  EXPECT_EQ(buffer.consumeCurrentData(), dataFrom("two\r\n"));
  // Lines end at the line feed alone here, so "ok" keeps its carriage return. "partial" has no
  // line feed yet and stays in the buffer until it is taken as the current data.
  buffer.consumeData(dataFrom("x\xff\nok\r\npartial"));
  EXPECT_EQ(buffer.consumeLineString(), std::nullopt);  // invalid line removed all the same
  EXPECT_EQ(buffer.consumeLineString(), "ok\r");
  EXPECT_EQ(buffer.consumeLineData(), std::nullopt);
  EXPECT_EQ(buffer.consumeCurrentString(), "partial");
  EXPECT_EQ(buffer.description(), "Consumable Buffer 0 Bytes");
}

TEST(LoggingAndCompositeConsumers, LogTrimmedChunksAndForwardEverything) {
  auto logger = std::make_shared<RecordingLogger>();
  LoggingDataConsumer logging(logger);
  // Line breaks are trimmed from the ends of a chunk and kept inside it. A chunk that is empty
  // after trimming, or is not UTF-8, logs nothing, so three chunks give one line.
  logging.consumeData(dataFrom("\n\n"));
  logging.consumeData(dataFrom("one\ntwo\n"));
  logging.consumeData(dataFrom("\xff"));
  EXPECT_EQ(logger->lines(), std::vector<std::string>{"one\ntwo"});

  auto a = std::make_shared<AccumulatingBuffer>(), b = std::make_shared<AccumulatingBuffer>();
  CompositeDataConsumer composite({a, b});
  EXPECT_EQ(composite.description(), "Composite Consumer [Accumulating Buffer 0 Bytes, Accumulating Buffer 0 Bytes]");
  composite.consumeData(dataFrom("x"));
  composite.consumeEndOfFile();
  EXPECT_EQ(text(a->data()), "x");
  EXPECT_EQ(text(b->data()), "x");
  EXPECT_TRUE(a->finishedConsuming()->hasHappened());
  EXPECT_TRUE(composite.finishedConsuming()->hasHappened());
  // With no consumers to wait for, the end of file must still complete the composite, or anyone
  // waiting on it would hang.
  CompositeDataConsumer empty({});
  empty.consumeEndOfFile();
  EXPECT_TRUE(empty.finishedConsuming()->hasHappened());
}

TEST(LineConsumer, SplitsAcrossChunkBoundaries) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // The cases fix the edges: a line may span several chunks, a final line without a line feed is
  // delivered at the end of file, a closing line feed adds no empty line, and a carriage return
  // stays in the line.
  const Case cases[] = {
      {{"a", "b", "c\nd"}, {"abc", "d"}},
      {{"x\r\n"}, {"x\r"}},
      {{"\n\n"}, {"", ""}},
      {{"one\n"}, {"one"}},
      {{"on", "e\ntw", "o\n", "three"}, {"one", "two", "three"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    LineConsumer consumer(LineConsumer::Delivery::synchronous(),
                          [&](const Data& line) { lines.push_back(text(line)); });
    for (const auto& chunk : c.chunks) consumer.consumeData(dataFrom(chunk));
    consumer.consumeEndOfFile();
    // Data and a second end of file after the first must change nothing. If they did, "ignored"
    // would show up in the lines compared below.
    consumer.consumeData(dataFrom("ignored\n"));
    consumer.consumeEndOfFile();
    EXPECT_EQ(lines, c.lines);
    EXPECT_TRUE(consumer.finishedConsuming()->hasHappened());
  }
}

// Lines are delivered on a queue, so the end has to be reported after the last handler has run and
// not when consumeEndOfFile returns. The 100 numbers and the invalid line make 101 entries, and
// the invalid one arrives as the text "non-utf8".
TEST(LineConsumer, QueuedDeliveryFinishesAfterTheLastLine) {
  auto lines = std::make_shared<LockedVector<std::string>>();
  auto consumer = LineConsumer::withTextHandler(LineConsumer::Delivery::onQueue(LineConsumer::privateQueue()),
                                                [lines](const std::string& line) { lines->push(line); });
  for (int i = 0; i < 100; ++i) consumer->consumeData(dataFrom(std::to_string(i) + "\n"));
  consumer->consumeData(dataFrom("bad\xff\n"));
  consumer->consumeEndOfFile();
  consumer->awaitFinishedConsuming();
  auto seen = lines->snapshot();
  ASSERT_EQ(seen.size(), 101u);
  EXPECT_EQ(seen[99], "99");
  EXPECT_EQ(seen[100], "non-utf8");
}

// The struct has no destructor, so a test must close both ends itself or hand them to a reader or
// writer that does. The close-on-exec flag keeps a child process from inheriting the write end,
// which would hold back the end of file.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read = ends[0];
    write = ends[1];
  }
};

TEST(DescriptorReader, ReadsToTheEndThenReportsEndOfFile) {
  Pipe pipe;
  auto buffer = std::make_shared<AccumulatingBuffer>();
  auto reader = DescriptorReader::make(pipe.read, true, buffer);
  ASSERT_EQ(::write(pipe.write, "abc", 3), 3);
  ::close(pipe.write);
  EXPECT_EQ(reader->finished(), DescriptorReader::Outcome::endOfFile());
  // Asking again after the end gives the same outcome at once, so several callers may wait for one
  // reader.
  EXPECT_EQ(reader->finished(), DescriptorReader::Outcome::endOfFile());
  EXPECT_EQ(text(buffer->data()), "abc");
  EXPECT_TRUE(buffer->finishedConsuming()->hasHappened());
  EXPECT_EQ(fcntl(pipe.read, F_GETFD), -1);  // closed by the reader
}

// The write end stays open throughout, so an end of file cannot arrive and something else has to
// end each read: first a time limit of 0.2 seconds, then a stop request from another thread.
// Stopping also tells the consumer that its data has ended.
TEST(DescriptorReader, StopTimeLimitAndCancellationEndAnOpenPipe) {
  Pipe pipe;
  auto buffer = std::make_shared<AccumulatingBuffer>();
  auto reader = DescriptorReader::make(pipe.read, false, buffer);
  EXPECT_EQ(reader->finished(0.2), DescriptorReader::Outcome::stopped());
  EXPECT_TRUE(buffer->finishedConsuming()->hasHappened());
  EXPECT_NE(fcntl(pipe.read, F_GETFD), -1);  // left open without closeOnEndOfFile

  // The same descriptor can be read again because the first reader did not close it. This reader
  // takes over closing it, so the test closes just the write end.
  auto second = DescriptorReader::make(pipe.read, true, std::make_shared<NullDataConsumer>());
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  EXPECT_EQ(second->finished(stop.get_token()), DescriptorReader::Outcome::stopped());
  canceller.join();
  ::close(pipe.write);
}

TEST(FileWriter, SyncWriterTruncatesAndWritesEveryByte) {
  TemporaryFolder dir;
  auto path = (dir.path() / "f").string();
  // The old content is longer than the new, so a writer that did not truncate would leave
  // "abc3456789".
  std::ofstream(path) << "0123456789";
  auto writer = FileWriter::syncWriter(path);
  writer->consumeData(dataFrom("abc"));
  writer->consumeEndOfFile();
  writer->consumeEndOfFile();
  EXPECT_EQ(readFile(path), "abc");
  try {
    FileWriter::syncWriter(dir.path().string());
    FAIL();
  } catch (const FileWriterError& error) {
    EXPECT_EQ(error.description(),
              "A file handle for path " + dir.path().string() + " could not be opened: Is a directory");
  }
}

TEST(FileWriter, SyncWriterLoopsOverPartialWritesToAFullPipe) {
  Pipe pipe;
  // A non-blocking write to a full pipe may take part of the data or fail with EAGAIN. The writer
  // has to wait and carry on from where it stopped, or bytes would be lost.
  fcntl(pipe.write, F_SETFL, O_NONBLOCK);
  auto reader = std::make_shared<AccumulatingBuffer>();
  // The reader must be running before the write starts. Without it the pipe would fill up and
  // consumeData would not return.
  auto drain = DescriptorReader::make(pipe.read, true, reader);
  auto writer = FileWriter::syncWriter(pipe.write, true);
  Data big(1 << 20, 'q');  // far more than a pipe holds
  writer->consumeData(big);
  // The writer was told to close its descriptor, and that close is what lets the reader see the
  // end of file.
  writer->consumeEndOfFile();
  EXPECT_EQ(drain->finished(), DescriptorReader::Outcome::endOfFile());
  EXPECT_EQ(reader->data().size(), big.size());
}

TEST(FileWriter, AsyncWriterFinishesAfterEveryChunkInOrder) {
  TemporaryFolder dir;
  auto path = (dir.path() / "async").string();
  auto writer = FileWriter::asyncWriter(path);
  for (int i = 0; i < 50; ++i) writer->consumeData(dataFrom(std::to_string(i) + ","));
  writer->consumeEndOfFile();
  writer->awaitFinishedConsuming();
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += std::to_string(i) + ",";
  EXPECT_EQ(readFile(path), expected);
  std::promise<int> code;
  // A write after the end still calls its completion handler, with ECANCELED, so a caller that
  // waits for the result is not left hanging.
  writer->write(dataFrom("late"), [&](int c) { code.set_value(c); });
  EXPECT_EQ(code.get_future().get(), ECANCELED);
}

TEST(CapturedText, TrailingLineFeedAndLenientDecoding) {
  struct Case {
    std::string bytes, text;
  };
  // One trailing line feed is removed and no more. Invalid bytes become U+FFFD, and the first two
  // bytes of a cut-off three-byte character give one replacement, not two. The literals are split
  // after \xff and \xBD because a hex escape would otherwise take in the "b" that follows.
  const Case cases[] = {
      {"hello\n", "hello"},
      {"hello\n\n", "hello\n"},
      {"", ""},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"caf\xC3\xA9\n", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeCapturedText(dataFrom(c.bytes)), c.text) << c.bytes;
}

TEST(Text, SecondsAndBooleanReadings) {
  EXPECT_EQ(formatSeconds(5), "5.0");
  EXPECT_EQ(formatSeconds(0.25), "0.25");
  EXPECT_EQ(formatSeconds(0.1), "0.1");
  EXPECT_EQ(formatSeconds(20), "20.0");
  // The text " +007" counts as true despite its blank, sign and zeros, while "000" holds no other
  // digit and is false.
  for (const char* yes : {"YES", "true", "1", " +007", "t"}) EXPECT_TRUE(readsAsTrue(yes)) << yes;
  for (const char* no : {"0", "no", "", "false", "000"}) EXPECT_FALSE(readsAsTrue(no)) << no;
}

}  // namespace
}  // namespace QZControlCore
