/*
 * Forwards both helpers to the base log and UTF-8 code unchanged.
 */
#include "remote/text.hpp"

#include "base/utf8.hpp"
#include "log/log.hpp"

namespace plaxon::remote {

void log_to_stderr(std::string_view line) { log::line(line); }

bool valid_utf8(std::string_view text) { return utf8::valid(text); }

}  // namespace plaxon::remote
