// The setup payload of ZORV_ACP_SETUP_PAYLOAD: what the agent still lacks, read strictly from
// JSON, written back compactly, and turned into the lines and sentences of a setup nudge.
//
// Refusals end with " at line L column C": both from 1, the column counting bytes, at the last
// byte read when the fault was found (the end of the offending value, the closing brace of an
// object that lacks a member, the first byte of trailing characters).
#pragma once

#include <zorv/platform/env.hpp>
#include <zorv/platform/error.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorv::acp {

enum class Availability { Available, AdapterMissing, AdapterOutdated, CliMissing, NotInstalled };

namespace requirement {
struct NormalizedField {
    std::string field;
};
struct EnvKey {
    std::string key;
};
struct CliLogin {
    std::vector<std::string> probe_args;
    std::string setup_copy;
    Availability availability = Availability::Available;
};
struct CliConfigInvalid {
    std::vector<std::string> probe_args;
    std::string setup_copy;
    std::string diagnostic;
};
struct GitBash {};
struct MissingBinary {
    std::string command;
};
}  // namespace requirement

using RequirementPayload = std::variant<requirement::NormalizedField, requirement::EnvKey, requirement::CliLogin,
                                        requirement::CliConfigInvalid, requirement::GitBash, requirement::MissingBinary>;

struct SetupPayload {
    std::string agent_name;
    std::string agent_pubkey;
    std::vector<RequirementPayload> requirements;
};

platform::Result<SetupPayload> parse_setup_payload(std::string_view text);
// Compact: the members in declaration order, each requirement with "surface" first.
std::string write_setup_payload(const SetupPayload& payload);

// Unset, empty or not UTF-8: none; otherwise the payload, or
// "malformed ZORV_ACP_SETUP_PAYLOAD: " and the reader's message.
platform::Result<std::optional<SetupPayload>> read_setup_payload_env(const platform::EnvLookup& env);

// The nudge's line for one requirement (without its "- ").
std::string requirement_line(const RequirementPayload& requirement);
// The nudge's last sentence for a payload with at least one requirement.
std::string closing_sentence(const std::vector<RequirementPayload>& requirements);
// The nudge's text and its content with the fenced `zorv:config-nudge` copy of the payload.
std::string setup_nudge_text(const SetupPayload& payload);
std::string setup_nudge_content(const SetupPayload& payload);

}  // namespace zorv::acp
