/*
 * Works out which release channel the client belongs to from its program name or the environment,
 * and finds the user's home directory. channel_for_program() chooses the word and parse_channel()
 * turns it into a record, falling back to the default channel when the word gives no usable name.
 */
#include "client/channel.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fmt/core.h>

#include "client/text.hpp"
#include "paths/paths.hpp"

namespace plaxon::client {
ReleaseChannel default_release_channel() { return ReleaseChannel{"release", std::string(kAppBundleId), "plaxon"}; }

ReleaseChannel parse_channel(std::string_view word) {
  const auto name = paths::channel_name(word, true);
  if (!name || name->empty() || *name == "release") return default_release_channel();
  // For "beta" the record is "beta", "dev.plaxon.app.beta" and "plaxon-beta".
  return ReleaseChannel{*name, fmt::format("{}.{}", kAppBundleId, *name), client_binary_name(*name)};
}

std::string client_binary_name(std::string_view channel_name) {
  if (channel_name == "release") return "plaxon";
  return fmt::format("plaxon-{}", channel_name);
}

ClientChannel channel_for_program(std::string_view program, const paths::Environment& env) {
  if (program == "plaxon") {
    const auto session = env.get("PLAXON_SESSION_CHANNEL");
    // A blank value counts as unset, so the source stays program_name.
    if (session && !trim_ascii(*session).empty())
      return ClientChannel{parse_channel(*session), ChannelSource::session_channel};
    return ClientChannel{default_release_channel(), ChannelSource::program_name};
  }
  // The prefix is 7 characters long: "plaxon-beta" leaves "beta".
  if (program.starts_with("plaxon-"))
    return ClientChannel{parse_channel(program.substr(7)), ChannelSource::program_name};
  return ClientChannel{default_release_channel(), ChannelSource::program_name};
}

std::optional<std::filesystem::path> home_dir(const paths::Environment& env) {
  if (auto home = env.get_nonempty("HOME")) return std::filesystem::path(*home);
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r() also returns 0 when the user has no entry, leaving `found` null. The strings lie
  // in `buf`, so the path is copied out before returning.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace plaxon::client
