// The per-channel dispatcher policy (`--dispatcher-config`) and the respond-to allowlist.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::acp {

struct DispatcherChannelPolicy {
    std::set<std::string> humans;  // normalised public keys: 64 lower-case hex characters
    std::set<std::string> ais;
};

// Keyed by the channel UUID in its lower-case hyphenated form.
using DispatcherPolicyMap = std::map<std::string, std::shared_ptr<const DispatcherChannelPolicy>>;

std::expected<DispatcherPolicyMap, std::string> parse_dispatcher_config(std::string_view text);
std::expected<std::set<std::string>, std::string> parse_policy_keys(const std::vector<std::string>& items,
                                                                    std::string_view field);
std::shared_ptr<const DispatcherChannelPolicy> dispatcher_policy_for(const DispatcherPolicyMap& map,
                                                                     std::string_view channel_uuid);

std::expected<std::set<std::string>, std::string> parse_respond_to_allowlist(const std::vector<std::string>& items);

}  // namespace zorv::acp
