/*
 * Puts key normalisation in front of the registry, so that a client may subscribe and unsubscribe
 * with different spellings of a directory and still reach the same stored key.
 */
#include "subscriptions/subscription.hpp"

#include "subscriptions/resource.hpp"

namespace plaxon::subscriptions {

std::optional<std::string_view> extra_capability(std::string_view key) {
  if (key == kViewKey) return "view";
  if (key.starts_with(kGitPrefix) || key.starts_with(kHeadPrefix)) return "git";
  return std::nullopt;
}

Result<Subscription> subscribe_resource(ResourceRegistry& registry, std::string_view key,
                                        std::optional<std::uint64_t> since, const std::string& client_id,
                                        EventSender sender) {
  PLAXON_TRY_ASSIGN(std::string stored, parse_resource_key(key));
  PLAXON_TRY_ASSIGN(Installed installed, registry.install(stored, since, client_id, std::move(sender)));
  return Subscription{std::move(stored), installed.seq, installed.gap};
}

void unsubscribe_resource(ResourceRegistry& registry, std::string_view key, std::string_view client_id) {
  auto stored = parse_resource_key(key);
  // Parsing fails once the directory is gone from disk; the key as written still finds the
  // subscription if it equals the stored form.
  registry.remove_subscriber(stored ? std::string_view(*stored) : key, client_id);
}

}  // namespace plaxon::subscriptions
