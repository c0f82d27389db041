// The owner attestation (`auth` tag) on arbitrary bytes: the tag reader, the conditions grammar on
// the raw text, and signature verification against a fixed agent key. Whatever reads must build
// the same tag, and a verified owner is never the agent itself.
#include <zorv/core/auth_tag.hpp>

#include "fuzz_support.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace zorv::core;
namespace nostr = zorv::platform::nostr;

namespace {

using zorv::fuzz::check;

// The agent the seed attestations were signed for: the agent key of the unit tests.
const nostr::PublicKey& agent_key() {
    static const nostr::PublicKey key = zorv::fuzz::second_test_key().public_key();
    return key;
}

void conditions(std::string_view text) {
    const auto grammar = parse_auth_conditions(text);
    if (grammar) {
        check(text.find_first_of(" \t\n\f\r") == std::string_view::npos);
    } else {
        check(grammar.error().kind == EventBuildError::Kind::InvalidInput);
        (void)to_string(grammar.error());
    }
    const auto value = check_condition_value(text, 65535, "kind");
    if (value) {
        std::uint32_t number = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), number);
        check(r.ec == std::errc() && r.ptr == text.data() + text.size() && number <= 65535);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zorv::fuzz::as_text(data, size);
    conditions(text);

    const auto& agent = agent_key();
    auto parsed = parse_auth_tag(text);
    auto tag = build_auth_tag(text);
    auto verified = verify_auth_tag_json(text, agent);
    check(parsed.has_value() == tag.has_value());
    if (!parsed) {
        check(!verified && verified.error() == parsed.error() && tag.error() == parsed.error());
        (void)to_string(parsed.error());
        return 0;
    }

    check(parsed->owner.size() == 64 && parsed->signature.size() == 128);
    check(parse_auth_conditions(parsed->conditions).has_value());
    check(*tag == Tag{"auth", parsed->owner, parsed->conditions, parsed->signature});

    auto direct = verify_auth_tag(*parsed, agent);
    check(direct == verified);
    if (verified) {
        check(*verified != agent && verified->to_hex() == parsed->owner);
        check(nostr::verify_signature(*verified, nostr::EventId::from_bytes(attestation_digest(agent, parsed->conditions)),
                                      *nostr::Signature::from_hex(parsed->signature)));
    } else {
        (void)to_string(verified.error());
    }
    return 0;
}
