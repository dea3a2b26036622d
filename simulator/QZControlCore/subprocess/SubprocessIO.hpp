// What becomes of a child's standard output, error and input. An Output<T>
// captures a value of type T (std::monostate when it captures nothing); its
// constructors exist only for the matching T. resolveHost() turns a choice
// into descriptors for the child plus whatever keeps the parent's side going.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "QZControlCore/io/DataConsumer.hpp"
#include "QZControlCore/io/DescriptorReader.hpp"
#include "QZControlCore/subprocess/InputSource.hpp"

namespace QZControlCore {

/// What an output choice becomes on the host.
struct HostSink {
  std::optional<int> childDescriptor;   ///< handed to the child; closed by the launch
  ReaderPtr reader;                     ///< drains a pipe into a consumer, if any
  std::optional<int> parentDescriptor;  ///< kept by the caller (the `pipe` choice)

  /// Closes both descriptors and stops the reader (a launch that failed).
  void discard() const;
};

namespace OutputKind {
struct Consumer {
  ConsumerPtr consumer;
};
struct Logger {
  LoggerPtr logger;
};
struct LoggerCapturingErrorMessage {
  LoggerPtr logger;
};
struct Lines {
  std::function<void(const std::string&)> handler;
};
struct File {
  std::filesystem::path url;
};
struct Closed {};
struct NullDevice {};
struct DataCapture {};
struct StringCapture {};
struct Pipe {};
using Kind = std::variant<Consumer, Logger, LoggerCapturingErrorMessage, Lines, File, Closed, NullDevice, DataCapture,
                          StringCapture, Pipe>;

struct Resolved {
  HostSink sink;
  std::function<std::any()> capture;
};
/// Throws SubprocessError (OutputUnavailable).
Resolved resolveHost(const Kind& kind);
}  // namespace OutputKind

template <class T>
struct Output {
  OutputKind::Kind kind;

  static Output consumer(ConsumerPtr c) requires std::same_as<T, std::monostate> {
    return {OutputKind::Consumer{std::move(c)}};
  }
  static Output logger(LoggerPtr l) requires std::same_as<T, std::monostate> {
    return {OutputKind::Logger{std::move(l)}};
  }
  /// Logs every chunk and keeps the last 200 bytes as the error message.
  static Output loggerCapturingErrorMessage(LoggerPtr l) requires std::same_as<T, std::string> {
    return {OutputKind::LoggerCapturingErrorMessage{std::move(l)}};
  }
  /// Each line as text, on a serial queue of its own.
  static Output lines(std::function<void(const std::string&)> h) requires std::same_as<T, std::monostate> {
    return {OutputKind::Lines{std::move(h)}};
  }
  /// Written to the file, which is created 0644 and truncated.
  static Output file(std::filesystem::path p) requires std::same_as<T, std::filesystem::path> {
    return {OutputKind::File{std::move(p)}};
  }
  static Output closed() requires std::same_as<T, std::monostate> { return {OutputKind::Closed{}}; }
  static Output nullDevice() requires std::same_as<T, std::monostate> { return {OutputKind::NullDevice{}}; }
  static Output data() requires std::same_as<T, Data> { return {OutputKind::DataCapture{}}; }
  /// The output as UTF-8 text (ill-formed bytes replaced by U+FFFD), one
  /// trailing line feed removed.
  static Output string() requires std::same_as<T, std::string> { return {OutputKind::StringCapture{}}; }
  /// The read end of a pipe, for the caller to read and close.
  static Output pipe() requires std::same_as<T, int> { return {OutputKind::Pipe{}}; }

  bool isLoggerCapturingErrorMessage() const {
    return std::holds_alternative<OutputKind::LoggerCapturingErrorMessage>(kind);
  }
  /// The sink and a capture function that returns what was collected so far.
  std::pair<HostSink, std::function<T()>> resolveHost() const {
    auto resolved = OutputKind::resolveHost(kind);
    return {std::move(resolved.sink), [capture = std::move(resolved.capture)] { return std::any_cast<T>(capture()); }};
  }
};

struct Input {
  struct DataInput {
    Data data;
  };
  struct Source {
    InputSourcePtr source;
  };
  struct Closed {};
  struct NullDevice {};
  std::variant<DataInput, Source, Closed, NullDevice> kind;

  static Input data(Data d) { return {DataInput{std::move(d)}}; }
  static Input source(InputSourcePtr s) { return {Source{std::move(s)}}; }
  static Input closed() { return {Closed{}}; }
  static Input nullDevice() { return {NullDevice{}}; }
  bool isClosed() const { return std::holds_alternative<Closed>(kind); }
  /// The child's standard input descriptor, if any. Throws SubprocessError.
  std::optional<int> resolveHost() const;
};

/// Text of captured bytes: one trailing line feed removed, then UTF-8 with
/// ill-formed sequences replaced by U+FFFD.
std::string decodeCapturedText(const Data& data);

}  // namespace QZControlCore
