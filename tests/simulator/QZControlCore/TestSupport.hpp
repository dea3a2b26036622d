// Shared helpers of the QZControlCore tests: a recording logger, waiting for
// a condition with a generous deadline, descriptor counts, scratch folders.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZControlCore/runtime/ControlCoreError.hpp"

namespace QZControlCore {

/// The description of the ControlCoreError `f` throws, or "<no error>".
inline std::string errorOf(const std::function<void()>& f) {
  try {
    // Errors of other types are not caught and reach the test framework.
    f();
  } catch (const ControlCoreError& e) {
    return e.description();
  }
  return "<no error>";
}

// A vector that several threads may append to while a test reads it. Its methods take the same
// mutex, and no reference to an element is handed out.
template <class T>
class LockedVector {
 public:
  void push(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
  }
  // Returns a copy, so the caller can loop over it without holding the lock while other threads
  // keep pushing.
  std::vector<T> snapshot() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<T> items_;
};

/// Records every line it is given, whatever the level.
class RecordingLogger final : public ControlCoreLogger {
 public:
  explicit RecordingLogger(
      std::shared_ptr<LockedVector<std::string>> lines = std::make_shared<LockedVector<std::string>>(),
      ControlCoreLogLevel level = ControlCoreLogLevel::info)
      : lines_(std::move(lines)), level_(level) {}
  LoggerPtr log(std::string_view message) override {
    lines_->push(std::string(message));
    // shared_from_this needs an owning shared_ptr, so a RecordingLogger must be created with
    // make_shared and not on the stack.
    return shared_from_this();
  }
  // The level variants are new loggers that share the same line store. A line logged through
  // error() is therefore visible in the logger the test holds.
  LoggerPtr info() override { return std::make_shared<RecordingLogger>(lines_, ControlCoreLogLevel::info); }
  LoggerPtr debug() override { return std::make_shared<RecordingLogger>(lines_, ControlCoreLogLevel::debug); }
  LoggerPtr error() override { return std::make_shared<RecordingLogger>(lines_, ControlCoreLogLevel::error); }
  LoggerPtr withName(std::string) override { return shared_from_this(); }
  LoggerPtr withDateFormatEnabled(bool) override { return shared_from_this(); }
  std::optional<std::string> name() const override { return std::nullopt; }
  ControlCoreLogLevel level() const override { return level_; }
  std::string description() const override { return "RecordingLogger"; }

  std::vector<std::string> lines() const { return lines_->snapshot(); }
  // Looks for the fragment within single lines, so text that spans two log calls is not found.
  bool contains(std::string_view fragment) const {
    for (const auto& line : lines_->snapshot()) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<LockedVector<std::string>> lines_;
  ControlCoreLogLevel level_;
};

/// Polls `condition` until it holds or 20 seconds pass.
inline bool eventually(const std::function<bool()>& condition) {
  // The steady clock keeps the limit unaffected by changes of the system time.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, for a condition that came true during the final sleep.
  return condition();
}

// The count includes the descriptor that the directory scan itself holds open. Compare two counts
// with each other and do not rely on the absolute number.
inline int countOpenDescriptors() {
  int count = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// A file that cannot be opened gives an empty string, not an error. The stream is read to its end
// without asking for a size, which also suits /proc files.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh folder that lives as long as the object and is removed with its contents.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    // mkdtemp writes the generated name over the X characters, so it needs a writable buffer and
    // not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "qzcc-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    // The overload with an error code is used so that a failed removal does not throw from the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace QZControlCore
