// The client's release channel: which client program and which desktop app
// belong together. Several channels live side by side on one machine; the
// daemon and the path code know the channel only as the suffix of
// `PLAXON_CHANNEL` (paths::channel_suffix), the client as this record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "paths/environment.hpp"

namespace plaxon::client {

/// The desktop app's bundle identifier on the default channel.
inline constexpr std::string_view kAppBundleId = "dev.plaxon.app";

struct ReleaseChannel {
  std::string name;           ///< "release", or the lower-cased channel name
  std::string app_bundle_id;  ///< kAppBundleId, plus "." and the name on a named channel
  std::string client_name;    ///< "plaxon", or "plaxon-" and the name
  bool operator==(const ReleaseChannel&) const = default;
};

ReleaseChannel default_release_channel();

/// Trimmed and lower-cased; empty, "release" or anything but letters, digits
/// and '-' give the default channel.
ReleaseChannel parse_channel(std::string_view word);

/// "plaxon" for "release", else "plaxon-" and the name.
std::string client_binary_name(std::string_view channel_name);

/// How the client chose its own channel at start.
enum class ChannelSource { program_name, session_channel };

struct ClientChannel {
  ReleaseChannel channel;
  ChannelSource source = ChannelSource::program_name;
};

/// The channel of a client started as `program` (the last component of
/// argv[0]): "plaxon-<word>" gives that channel; "plaxon" follows a non-blank
/// `PLAXON_SESSION_CHANNEL`; any other name is the default channel.
ClientChannel channel_for_program(std::string_view program,
                                  const paths::Environment& env = paths::Environment::current());

/// `HOME` when set and not empty, else the password database's home of the
/// real user when not empty, else none.
std::optional<std::filesystem::path> home_dir(const paths::Environment& env = paths::Environment::current());

}  // namespace plaxon::client
