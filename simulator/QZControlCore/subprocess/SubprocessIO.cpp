// Each resolution creates fresh pipes, readers and buffers; a failing step is
// the first to create anything for its choice, so nothing leaks.
#include "QZControlCore/subprocess/SubprocessIO.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "QZControlCore/io/LineConsumer.hpp"
#include "QZControlCore/subprocess/Subprocess.hpp"
#include "QZControlCore/subprocess/SubprocessError.hpp"

namespace QZControlCore {

namespace {

// Returns the read end first, then the write end. Close-on-exec is set as the pipe is created, so
// a program started meanwhile by another thread cannot inherit a write end and hold back the end
// of the stream.
std::pair<int, int> makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw SubprocessError(SubprocessError::OutputUnavailable{"pipe", systemErrorText(errno)});
  }
  return {ends[0], ends[1]};
}

// The write end goes to the child and the reader takes the read end, so parentDescriptor stays
// empty and the caller has nothing to close.
HostSink drainedSink(ConsumerPtr consumer, const LoggerPtr& logger) {
  auto [readEnd, writeEnd] = makePipe();
  // With a logger, the consumer and a logging one are combined behind the same reader, since a
  // pipe's bytes can be read only once.
  if (logger) {
    consumer = std::make_shared<CompositeDataConsumer>(
        std::vector<ConsumerPtr>{consumer, std::make_shared<LoggingDataConsumer>(logger)});
  }
  return HostSink{writeEnd, DescriptorReader::make(readEnd, true, std::move(consumer)), std::nullopt};
}

// Output files are replaced: created 0644 and truncated.
int openSink(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw SubprocessError(SubprocessError::OutputUnavailable{path, systemErrorText(errno)});
  return fd;
}

std::any nothing() { return std::monostate{}; }

// The type each capture puts into std::any must be exactly the T of the matching Output factory,
// because Output::resolveHost() casts with any_cast<T> and another type throws. A case added to
// Kind needs an overload here.
struct Resolver {
  OutputKind::Resolved operator()(const OutputKind::Consumer& c) const {
    return {drainedSink(c.consumer, nullptr), nothing};
  }
  OutputKind::Resolved operator()(const OutputKind::Logger& c) const {
    // The logging consumer is already the main consumer, so no logger is passed on; passing it
    // would log the output twice.
    return {drainedSink(std::make_shared<LoggingDataConsumer>(c.logger), nullptr), nothing};
  }
  OutputKind::Resolved operator()(const OutputKind::LoggerCapturingErrorMessage& c) const {
    // The capture shares ownership of the buffer, so it can still be called after the reader is
    // gone. The limit counts bytes, so the cut may fall inside a character, which then decodes to
    // U+FFFD.
    auto buffer = std::make_shared<AccumulatingBuffer>(Subprocess::errorMessageLength);
    return {drainedSink(buffer, c.logger), [buffer] { return std::any(decodeCapturedText(buffer->data())); }};
  }
  OutputKind::Resolved operator()(const OutputKind::Lines& c) const {
    // The queue is made per resolution, so a handler given to both output and error may run for
    // both at once.
    auto lines =
        LineConsumer::withTextHandler(LineConsumer::Delivery::onQueue(LineConsumer::privateQueue()), c.handler);
    return {drainedSink(lines, nullptr), nothing};
  }
  OutputKind::Resolved operator()(const OutputKind::File& c) const {
    // The capture returns the path, not the contents of the file.
    return {HostSink{openSink(c.url.string()), nullptr, std::nullopt}, [url = c.url] { return std::any(url); }};
  }
  OutputKind::Resolved operator()(const OutputKind::Closed&) const { return {HostSink{}, nothing}; }
  OutputKind::Resolved operator()(const OutputKind::NullDevice&) const {
    return {HostSink{openSink("/dev/null"), nullptr, std::nullopt}, nothing};
  }
  OutputKind::Resolved operator()(const OutputKind::DataCapture&) const {
    auto buffer = std::make_shared<AccumulatingBuffer>();
    return {drainedSink(buffer, nullptr), [buffer] { return std::any(buffer->data()); }};
  }
  OutputKind::Resolved operator()(const OutputKind::StringCapture&) const {
    auto buffer = std::make_shared<AccumulatingBuffer>();
    return {drainedSink(buffer, nullptr), [buffer] { return std::any(decodeCapturedText(buffer->data())); }};
  }
  OutputKind::Resolved operator()(const OutputKind::Pipe&) const {
    // Nothing drains this pipe: a child that writes more than it holds blocks until the caller
    // reads. The capture returns the same descriptor number on each call, not a duplicate, so it
    // is to be closed once.
    auto [readEnd, writeEnd] = makePipe();
    return {HostSink{writeEnd, nullptr, readEnd}, [readEnd] { return std::any(readEnd); }};
  }
};

}  // namespace

OutputKind::Resolved OutputKind::resolveHost(const Kind& kind) { return std::visit(Resolver{}, kind); }

// To be called once per sink: the members keep their values, and a second call would close numbers
// that may by then belong to other files.
void HostSink::discard() const {
  if (childDescriptor) ::close(*childDescriptor);
  if (parentDescriptor) ::close(*parentDescriptor);
  if (reader) reader->stop();
}

std::optional<int> Input::resolveHost() const {
  struct Visitor {
    std::optional<int> operator()(const Closed&) const { return std::nullopt; }
    std::optional<int> operator()(const NullDevice&) const {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw SubprocessError(SubprocessError::InputUnavailable{systemErrorText(errno)});
      return fd;
    }
    std::optional<int> operator()(const Source& s) const { return s.source->attach(); }
    std::optional<int> operator()(const DataInput& d) const {
      // A new source is made for each resolution, so the same Input can serve several launches.
      // The data and its end are given to the source before it is attached.
      auto source = InputSource::make();
      source->write(d.data);
      source->finish();
      return source->attach();
    }
  };
  return std::visit(Visitor{}, kind);
}

std::string decodeCapturedText(const Data& data) {
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  // Only one line feed goes: "a\n\n" becomes "a\n", and the "\r" of a final "\r\n" stays.
  if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
  return decodeUtf8Lossy(bytes);
}

}  // namespace QZControlCore
