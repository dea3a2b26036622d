// Wire: the only writer of plaxon-sim's standard output (replies and events,
// one compact JSON object a line, each line one write under one lock) and of
// its log lines on standard error ("plaxon-sim: " + message, no lock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace PlaxonSim::Wire {

/// {"id": id, "ok": true, "result": result}
void reply(std::int64_t id, const nlohmann::json& result);
/// {"id": id, "ok": false, "error": message}
void fail(std::int64_t id, const std::string& message);
/// The fields with "event" set to the name.
void event(const std::string& name, const nlohmann::json& fields);
/// A success reply whose result is `rawResult`, one encoded JSON value, as it is.
void replyRaw(std::int64_t id, std::string_view rawResult);
void log(const std::string& message);

/// Where lines go (standard output and error unless a test points them
/// elsewhere).
void setDescriptors(int output, int error);

}  // namespace PlaxonSim::Wire
