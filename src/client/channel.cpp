#include "client/channel.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fmt/core.h>
#include <utf8proc.h>

#include "client/text.hpp"

namespace plaxon::client {
namespace {

// Full Unicode lower-casing; none when the text is not valid UTF-8 or holds
// anything but letters, digits and '-'.
std::optional<std::string> lower_channel_word(std::string_view word) {
  std::string out;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(word.data());
  auto left = static_cast<utf8proc_ssize_t>(word.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return std::nullopt;
    p += n;
    left -= n;
    if (cp != '-') {
      switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
          break;
        default:
          return std::nullopt;
      }
    }
    utf8proc_uint8_t buf[4];
    const auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

}  // namespace

ReleaseChannel default_release_channel() { return ReleaseChannel{"release", std::string(kAppBundleId), "plaxon"}; }

ReleaseChannel parse_channel(std::string_view word) {
  const auto name = lower_channel_word(trim_ascii(word));
  if (!name || name->empty() || *name == "release") return default_release_channel();
  return ReleaseChannel{*name, fmt::format("{}.{}", kAppBundleId, *name), client_binary_name(*name)};
}

ReleaseChannel channel_from_env(const paths::Environment& env) {
  return parse_channel(env.get("PLAXON_CHANNEL").value_or(""));
}

std::string client_binary_name(std::string_view channel_name) {
  if (channel_name == "release") return "plaxon";
  return fmt::format("plaxon-{}", channel_name);
}

ClientChannel channel_for_program(std::string_view program, const paths::Environment& env) {
  if (program == "plaxon") {
    const auto session = env.get("PLAXON_SESSION_CHANNEL");
    if (session && !trim_ascii(*session).empty())
      return ClientChannel{parse_channel(*session), ChannelSource::session_channel};
    return ClientChannel{default_release_channel(), ChannelSource::program_name};
  }
  if (program.starts_with("plaxon-"))
    return ClientChannel{parse_channel(program.substr(7)), ChannelSource::program_name};
  return ClientChannel{default_release_channel(), ChannelSource::program_name};
}

std::optional<std::filesystem::path> home_dir(const paths::Environment& env) {
  if (auto home = env.get_nonempty("HOME")) return std::filesystem::path(*home);
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace plaxon::client
