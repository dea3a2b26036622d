// The connection-independent side of the subscription requests:
// "subscribe_resource" (key normalised, subscription installed with its
// replay) and "unsubscribe_resource", and the extra capability a key needs.
// The dispatcher checks "resources" first, then extra_capability(), then
// calls subscribe_resource() and answers `subscribed` or denied with the
// failure's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "subscriptions/registry.hpp"

namespace plaxon::subscriptions {

/// Besides "resources": "view" for exactly "view:host", "git" for keys
/// starting "git:" or "head:"; none otherwise.
std::optional<std::string_view> extra_capability(std::string_view key);

/// What the `subscribed` reply carries.
struct Subscription {
  std::string resource;  ///< the stored key
  std::uint64_t seq = 0;
  bool gap = false;
};

/// parse_resource_key, then ResourceRegistry::install for the client.
Result<Subscription> subscribe_resource(ResourceRegistry& registry, std::string_view key,
                                        std::optional<std::uint64_t> since, const std::string& client_id,
                                        EventSender sender);

/// Removes the client's subscription to the key (normalised when it parses,
/// else taken as written); an absent subscription is fine.
void unsubscribe_resource(ResourceRegistry& registry, std::string_view key, std::string_view client_id);

}  // namespace plaxon::subscriptions
