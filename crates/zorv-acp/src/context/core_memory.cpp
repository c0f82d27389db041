// The core engram query and the choice among its candidates.
#include <zorv/acp/context/core_memory.hpp>

#include "relay_event.hpp"

#include <zorv/core/engram.hpp>
#include <zorv/core/verify.hpp>

#include <zorv/platform/log.hpp>

#include <variant>
#include <vector>

namespace zorv::acp {

namespace json = platform::json;
namespace nostr = platform::nostr;

namespace {

// Wraps the body in core-memory tags; the body is inserted as given.
std::string core_section(std::string_view body) {
    std::string out = "<core-memory>\n";
    out += body;
    out += "\n</core-memory>";
    return out;
}

// Adapts the relay-backed fetch to CoreMemorySource. It turns the 32-byte owner key into a
// PublicKey and fetches with the identity of the client it holds.
class RelayCoreMemory final : public CoreMemorySource {
public:
    explicit RelayCoreMemory(RelayHttpClient client) : client_(std::move(client)) {}
    boost::asio::awaitable<std::optional<std::string>> fetch_core_memory_section(
        const std::array<std::uint8_t, 32>& owner_pubkey) override {
        const auto owner = nostr::PublicKey::from_bytes(owner_pubkey);
        co_return co_await acp::fetch_core_memory_section(client_, client_.identity, owner);
    }

private:
    RelayHttpClient client_;
};

}  // namespace

// One note shared by the whole process, so the token-mode notice below is logged once per process,
// not once per call.
CoreMemoryNote& process_core_memory_note() {
    static CoreMemoryNote note;
    return note;
}

// Empty candidates are a success with no profile. A candidate that fails to parse or strictly
// verify is skipped and not counted. A candidate that verifies but does not decode to the core
// engram is counted, and its error is kept. The newest created_at wins among the core engrams. If
// none wins, the error says whether nothing verified or gives the verified count with the last
// error.
std::expected<std::optional<std::string>, std::string> pick_core_engram(const json::array& candidates,
                                                                        const nostr::SecretKey& agent,
                                                                        const nostr::PublicKey& owner) {
    if (candidates.empty()) return std::optional<std::string>{};
    const auto agent_key = agent.public_key();
    struct Retained {
        std::int64_t created_at;
        std::string id;
        std::string profile;
    };
    std::optional<Retained> best;
    std::size_t verified = 0;
    std::optional<std::string> last_error;
    for (const auto& element : candidates) {
        auto event = nostr::parse_event(json::write_compact(element));
        if (!event || !core::verify_event_strict(*event)) continue;
        ++verified;
        auto body = core::decode_engram_event(*event, agent_key, owner, agent, owner);
        if (!body) {
            last_error = core::format_engram_error(body.error());
            continue;
        }
        const auto* core_body = std::get_if<core::EngramCore>(&*body);
        if (!core_body) {
            last_error = core::format_engram_error(core::EngramError{core::EngramError::Kind::InvalidBody, "not the core engram"});
            continue;
        }
        Retained r{event->created_at, event->id.to_hex(), core_body->profile};
        // Equal created_at values are broken by the smaller ID hex string. For example, an ID
        // starting "3f" beats one starting "a1", so the same candidates always give the same pick.
        if (!best || r.created_at > best->created_at || (r.created_at == best->created_at && r.id < best->id))
            best = std::move(r);
    }
    if (best) return std::optional<std::string>(std::move(best->profile));
    if (verified == 0) return std::unexpected("relay returned core candidate(s) that could not be parsed or verified");
    return std::unexpected(std::to_string(verified) +
                           " core candidate(s) returned but none decryptable                  (last error: " +
                           last_error.value_or("unknown") + ")");
}

// Only a signing identity with a secret key can derive the conversation key the d-tag needs.
// Without one, the skip is logged once through the atomic flag and no section is returned.
boost::asio::awaitable<std::optional<std::string>> fetch_core_memory_section(RelayHttpClient client,
                                                                             core::SigningIdentity identity,
                                                                             nostr::PublicKey owner,
                                                                             CoreMemoryNote& note) {
    const nostr::SecretKey* secret = identity.secret_key();
    if (!secret) {
        if (!note.token_mode_noted.exchange(true))
            ZORV_INFO(kEngramCoreTarget, "core memory skipped: unavailable with a bot token");
        co_return std::nullopt;
    }
    // Every failure logs at warn and yields no section, rather than the nudge that an empty result
    // gets.
    auto fail = [](const std::string& failure) {
        ZORV_WARN(kEngramCoreTarget, "core fetch failed: " + failure +
                                         " \u2014 emitting no section to avoid confusing a relay outage with an absent core");
    };
    auto conversation = core::engram_conversation_key(*secret, owner);
    if (!conversation) {
        fail(conversation.error().message);
        co_return std::nullopt;
    }
    // Matches the engram kind written by this identity, with the d-tag derived from the
    // conversation key and "core", and the owner's p-tag, up to kCoreCandidateLimit candidates.
    RelayFilter filter;
    filter.kinds = std::vector<std::uint32_t>{core::kKindEngram};
    filter.authors = std::vector<std::string>{identity.public_key().to_hex()};
    filter.tags['d'] = {core::engram_d_tag(*conversation, "core")};
    filter.tags['p'] = {owner.to_hex()};
    filter.limit = kCoreCandidateLimit;
    std::vector<RelayFilter> filters{std::move(filter)};
    auto reply = co_await relay_query(client, std::move(filters));
    if (!reply) {
        fail("relay query failed: " + relay_error_display(reply.error()));
        co_return std::nullopt;
    }
    const auto* candidates = reply->if_array();
    if (!candidates) {
        fail("relay query returned non-array");
        co_return std::nullopt;
    }
    auto picked = pick_core_engram(*candidates, *secret, owner);
    if (!picked) {
        fail(picked.error());
        co_return std::nullopt;
    }
    // A successful query with no candidates gives the nudge text in place of a profile.
    if (!*picked) co_return core_section(kCoreMemoryNudge);
    co_return core_section(**picked);
}

std::shared_ptr<CoreMemorySource> relay_core_memory(RelayHttpClient client) {
    return std::make_shared<RelayCoreMemory>(std::move(client));
}

}  // namespace zorv::acp
