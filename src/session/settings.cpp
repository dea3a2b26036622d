/*
 * Builds the daemon's settings from environment variables. Each text goes through one strict
 * number parser, and a default is replaced only when the whole text is a number in that variable's
 * range; otherwise the default stays, without a message.
 */
#include "session/settings.hpp"

#include <charconv>

namespace plaxon::session {

std::optional<std::uint32_t> setting_number(std::string_view text, std::uint32_t most) {
  // from_chars takes no plus sign, so one is removed here: "+5" gives 5, "++5" gives none.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n == 0 || n > most) return std::nullopt;
  return n;
}

Settings Settings::from_environment(const paths::Environment& env) {
  Settings settings;
  const auto read = [&env](std::string_view name, auto& value, std::uint32_t most = UINT32_MAX) {
    const auto text = env.get(name);
    const auto n = text ? setting_number(*text, most) : std::nullopt;
    if (n) value = std::remove_reference_t<decltype(value)>(*n);
  };
  read("PLAXOND_SOCKET_WATCH_SECONDS", settings.socket_watch);
  read("PLAXOND_STALLED_CLIENT_SECONDS", settings.stalled_client);
  read("PLAXOND_WSS_SEND_STALL_SECONDS", settings.wss_send_stall);
  // The default doubles as the upper limit: "2500" is refused rather than clamped, leaving 2000
  // ms.
  read("PLAXOND_HANGUP_GRACE_MS", settings.hangup_grace, static_cast<std::uint32_t>(settings.hangup_grace.count()));
  read("PLAXOND_KEYFRAME_EVERY", settings.keyframe_every);
  read("PLAXOND_DECODE_GIVE_UP_MS", settings.decode_give_up);
  read("PLAXOND_START_DEADLINE_SECONDS", settings.start_deadline,
       static_cast<std::uint32_t>(settings.start_deadline.count()));
  return settings;
}

}  // namespace plaxon::session
