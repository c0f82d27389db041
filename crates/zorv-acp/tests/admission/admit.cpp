// The admission entry against the fake relay, one row per verdict and per drop reason, as the main
// loop (thread sessions, owner commands) and setup mode (no sessions, each event answered once) ask
// it; the real gate, rules and edit routing decide.
#include "admission/admission_fixture.hpp"

#include <zorv/acp/admission/admit.hpp>

#include <zorv/platform/select.hpp>

#include <fmt/format.h>

namespace zorv::acp::test {
namespace {

// SetUp gives kAdmitDm the `hidden` tag, and the rows treat it as a direct-message channel;
// kAdmitStream gets only a name.
const platform::Uuid kAdmitDm = uuid_of("d0000000-0000-4000-8000-0000000000a1");
const platform::Uuid kAdmitStream = uuid_of("50000000-0000-4000-8000-0000000000a2");

// Loop turns on thread sessions and owner commands in the context; Setup leaves both off and sets
// only `first_time`, backed by the fixture's `answered` set.
enum class Caller { Loop, Setup };

// The verdict as one line: its kind, then what the caller acts on.
std::string admit_describe(const AdmissionVerdict& verdict) {
    // An absent scope prints as "-", so setup-mode rows, which never carry a scope, read like
    // "admit @mention - by ...".
    const auto scope_text = [](const std::optional<SessionScope>& scope) {
        return scope ? session_key_text(*scope) : std::string("-");
    };
    // Keys are cut to four hex characters, the same cut the test applies when it builds `bot` and
    // `owner` for the expected strings.
    const auto short_key = [](const std::string& key) { return key.substr(0, 4); };
    return std::visit(
        platform::overloaded{
            [&](const admission::Handoff& v) {
                return fmt::format("handoff {} {} by {}", v.marker, session_key_text(v.scope), short_key(v.admitted.author));
            },
            [&](const admission::Drop& v) {
                // The array is indexed by the enum's integer value, so its order has to follow the
                // order in which the drop reasons are declared.
                constexpr std::string_view names[] = {"self-authored", "author refused", "no rule", "already answered"};
                return fmt::format("drop {}", names[static_cast<int>(v.reason)]);
            },
            [&](const admission::Command& v) {
                // Indexed by the command's integer value, like the drop names, so the order has to
                // match the command enumerators.
                constexpr std::string_view names[] = {"!shutdown", "!cancel", "!rotate", "!start"};
                return fmt::format("command {} {}", names[static_cast<int>(v.command)], scope_text(v.scope));
            },
            [&](const admission::Admit& v) {
                // The original shows as the first four characters of its id, or "-" when the
                // verdict has none; only the edit rows have one.
                return fmt::format("admit {} {} by {} original {}", v.rule_tag, scope_text(v.scope),
                                   short_key(v.admitted.author), v.original ? short_key(v.original->id) : "-");
            },
        },
        verdict);
}

// Each test gets two channels, a profile for the stranger, the relay identity read once, and one
// rule that admits kinds 9 and 40003 in any channel when the bot is mentioned.
class Admit : public AdmissionFixture {
public:
    void SetUp() override {
        AdmissionFixture::SetUp();
        add_channel(kAdmitDm, {{"name", "dm"}, {"hidden"}});
        add_channel(kAdmitStream, {{"name", "general"}});
        relay->add_event(profile_of(stranger_key(), {{"name", "someone"}}));
        // Every context points at this identity through `c.identity`, so it must outlive every
        // context built from it.
        identity = run(refresh_relay_identity(client(), relay->ws_url(), bot_hex(), "startup"));
        SubscriptionRule mentions;
        mentions.name = "mentions";
        mentions.channels = ChannelScope::all();
        // The edit rows use kind 40003, so edits pass through the same mention rule as plain kind
        // 9 messages.
        mentions.kinds = {9, 40003};
        mentions.require_mention = true;
        // This tag leads each admit verdict's text, as in "admit @mention main by ...".
        mentions.prompt_tag = "@mention";
        rules.push_back(std::move(mentions));
    }

    // Each call builds a new HTTP client and empty channel caches, so channel metadata is fetched
    // again for each row. Owners and identity are shared through pointers, and the rules are
    // copied in.
    AdmissionContext context(Caller caller) {
        AdmissionContext c;
        c.bot_hex = bot_hex();
        c.identity = &identity;
        c.owners = &owners;
        c.channels = attach_shared_caches(client(), std::map<platform::Uuid, ChannelInfo>{});
        c.client = client();
        c.rules = rules;
        if (caller == Caller::Loop) {
            c.sessions = SessionPolicy::Thread;
            c.owner_commands = true;
        } else {
            // `insert(...).second` is true only the first time an id is seen, so a row that
            // pre-inserts its event id gets "drop already answered".
            c.first_time = [this](const nostr::EventId& id) { return answered.insert(id).second; };
        }
        return c;
    }

    InboundGateContext identity;
    // The owner's public hex is the one owner this cache is built with.
    OwnerCache owners{hex_of(owner_key())};
    std::vector<SubscriptionRule> rules;
    std::set<nostr::EventId> answered;
};

TEST_F(Admit, OneVerdictPerKindAndDropReason) {
    // 64 hex characters, the length of an event id; scopes derived from it print as
    // "thread:aaaaaaaa".
    const std::string root(64, 'a');
    const std::string stream = kAdmitStream.to_string();
    const nostr::Tag to_bot{"p", bot_hex()};
    // A reply tag under `root`. Events carrying it get the loop's thread scope, and so does an
    // edit whose original carries it.
    const nostr::Tag in_thread{"e", root, "", "reply"};
    // Stored in the relay so that the edit, which names it only by its `e` tag, can fetch it with
    // a query by ids.
    const auto original = make_event(9, kStart - 60, {{"h", stream}, in_thread}, "first wording", owner_key());
    relay->add_event(original);
    const auto edit = make_event(40003, kStart, {{"h", stream}, {"e", original.id.to_hex()}, to_bot}, "better", owner_key());
    // A bot-signed message with both `zorv:sent-from-thread` and `zorv:thread-closed` is a
    // task-thread result: a handoff in the stream, dropped as self-authored in the DM.
    const auto result = [&](const platform::Uuid& channel) {
        return make_event(9, kStart, {{"h", channel.to_string()}, {"zorv:sent-from-thread"}, {"zorv:thread-closed"}, in_thread},
                          "done", bot_key());
    };
    const std::string bot = bot_hex().substr(0, 4), owner = hex_of(owner_key()).substr(0, 4);

    struct Row {
        const char* name;
        Caller caller;
        nostr::Event event;
        platform::Uuid channel;
        bool answered_before;
        std::string verdict;
        bool original_fetched;
    };
    // The command row pads "!cancel" with a leading space and a trailing newline and still expects
    // the command. The owner's edit has no reply tag of its own yet expects thread:aaaaaaaa, the
    // scope taken from its fetched original.
    const Row rows[] = {
        {"own thread result", Caller::Loop, result(kAdmitStream), kAdmitStream, false,
         "handoff thread-result thread:aaaaaaaa by " + bot, false},
        // In a direct-message channel it is no handoff, and the bot's own events are dropped.
        {"own thread result in a dm", Caller::Loop, result(kAdmitDm), kAdmitDm, false, "drop self-authored", false},
        {"owner command", Caller::Loop, make_event(9, kStart, {{"h", stream}, to_bot, in_thread}, " !cancel\n", owner_key()),
         kAdmitStream, false, "command !cancel thread:aaaaaaaa", false},
        {"stranger in a dm", Caller::Loop, make_event(9, kStart, {{"h", kAdmitDm.to_string()}, to_bot}, "hi", stranger_key()),
         kAdmitDm, false, "drop author refused", false},
        {"owner without a mention", Caller::Loop, make_event(9, kStart, {{"h", stream}}, "hi", owner_key()), kAdmitStream,
         false, "drop no rule", false},
        {"owner's mention", Caller::Loop, make_event(9, kStart, {{"h", stream}, to_bot}, "hi", owner_key()), kAdmitStream,
         false, "admit @mention main by " + owner + " original -", false},
        {"owner's edit", Caller::Loop, edit, kAdmitStream, false,
         "admit @mention thread:aaaaaaaa by " + owner + " original " + original.id.to_hex().substr(0, 4), true},
        // Setup mode: a command text is a message, nothing has a scope, and a repeat is not routed.
        {"setup: command text", Caller::Setup, make_event(9, kStart, {{"h", stream}, to_bot}, "!shutdown", owner_key()),
         kAdmitStream, false, "admit @mention - by " + owner + " original -", false},
        {"setup: edit", Caller::Setup, edit, kAdmitStream, false,
         "admit @mention - by " + owner + " original " + original.id.to_hex().substr(0, 4), true},
        {"setup: edit answered before", Caller::Setup, edit, kAdmitStream, true, "drop already answered", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Reset for each row, so only a row with `answered_before` finds its event already
        // answered.
        answered.clear();
        if (row.answered_before) answered.insert(row.event.id);
        // The number of /query requests before this row, so that `queries(fetches)` sees only the
        // requests this row caused.
        const auto fetches = queries().size();
        auto ctx = context(row.caller);
        const auto verdict = run(admit(inbound(row.event, row.channel), ctx));
        EXPECT_EQ(admit_describe(verdict), row.verdict);
        // The original's fetch is the one query by ids.
        std::size_t original_queries = 0;
        // Counts queries whose first filter has an "ids" key; each query body is taken to be a
        // non-empty array of filters.
        for (const auto& q : queries(fetches)) original_queries += q.as_array()[0].as_object().contains("ids");
        EXPECT_EQ(original_queries, row.original_fetched ? 1u : 0u);
        // An admitted event must keep the raw event and its channel unchanged. Only setup mode
        // records the id through `first_time`.
        if (const auto* admitted = std::get_if<admission::Admit>(&verdict)) {
            EXPECT_EQ(admitted->admitted.event.event, row.event);
            EXPECT_EQ(admitted->admitted.event.channel_id, row.channel);
            EXPECT_EQ(answered.contains(row.event.id), row.caller == Caller::Setup);
        }
    }
}

}  // namespace
}  // namespace zorv::acp::test
