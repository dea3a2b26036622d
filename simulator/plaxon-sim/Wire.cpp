// Lines are built first and handed to write_all in one piece; the lock is
// held for that write only, so lines never interleave.
#include "plaxon-sim/Wire.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

namespace PlaxonSim::Wire {
namespace {

int outputFd = 1;
int errorFd = 2;

std::mutex& lock() {
  static std::mutex wireLock;
  return wireLock;
}

// One write may take only part of the bytes, so the loop drops what was taken and goes on. An
// interrupted call is repeated; another error, or a count of 0, abandons the rest without telling
// the caller.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void writeLine(std::string line) {
  line.push_back('\n');
  std::lock_guard guard(lock());
  writeAll(outputFd, line);
}

void write(const nlohmann::json& object) {
  std::string line;
  try {
    // With the strict handler, dump throws on text that is not valid UTF-8 instead of replacing
    // it, so such an object produces no output line at all.
    line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    log("dropped an unencodable line");
    return;
  }
  writeLine(std::move(line));
}

// Each thread starts with null, so one that runs no request answers without a claim.
thread_local AnswerClaim* threadClaim = nullptr;

/// Whether this thread may answer the request now.
bool mayAnswer(RequestId id) {
  if (!threadClaim || threadClaim->claim()) return true;
  log("dropped the late answer of request " + id.text());
  return false;
}

// An id of 2^64-1 has the same bits as -1; the unsigned branch keeps it from being written as -1.
nlohmann::json idValue(RequestId id) {
  if (id.isUnsigned()) return id.unsignedValue();
  return id.signedValue();
}

}  // namespace

void setDescriptors(int output, int error) {
  outputFd = output;
  errorFd = error;
}

void answerOnThisThread(AnswerClaim* claim) { threadClaim = claim; }

void reply(RequestId id, const nlohmann::json& result) {
  if (!mayAnswer(id)) return;
  write(nlohmann::json{{"id", idValue(id)}, {"ok", true}, {"result", result}});
}

void fail(RequestId id, const std::string& message) {
  if (!mayAnswer(id)) return;
  write(nlohmann::json{{"id", idValue(id)}, {"ok", false}, {"error", message}});
}

void event(const std::string& name, const nlohmann::json& fields) {
  // Setting a key on an array or a string would throw, so fields that are no object count as
  // empty.
  nlohmann::json copy = fields.is_object() ? fields : nlohmann::json::object();
  copy["event"] = name;
  write(copy);
}

void replyRaw(RequestId id, std::string_view rawResult) {
  if (!mayAnswer(id)) return;
  // The result is spliced in unparsed: a raw newline inside it would split the line.
  std::string line = "{\"id\":" + id.text() + ",\"ok\":true,\"result\":";
  line.append(rawResult);
  line.push_back('}');
  writeLine(std::move(line));
}

void log(const std::string& message) { writeAll(errorFd, "plaxon-sim: " + message + "\n"); }

}  // namespace PlaxonSim::Wire
