// Workflow attribution and task-thread markers as tables over signed events: whose message a
// relay-signed workflow message counts as, and which of the bot's own messages open or close a
// task thread.
#include "admission/admission_fixture.hpp"

#include <zorv/acp/admission/attribution.hpp>

namespace zorv::acp::test {
namespace {

// Upper-cases ASCII only, going through unsigned char because `toupper` on a negative char is
// undefined. The capitalised copies show which keys are compared exactly.
std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The tags of a workflow message in kChannelA: the flag "true", the owner's hex, then one mention
// tag for each key given, in order.
nostr::Tags workflow_tags_for(const std::vector<std::string>& mentions) {
    nostr::Tags tags{{"h", kChannelA.to_string()}, {"zorv:workflow", "true"}, {"zorv:workflow-owner", hex_of(owner_key())}};
    for (const auto& m : mentions) tags.push_back({"zorv:workflow-mention", m});
    return tags;
}

// Each case changes one thing in a valid relay-signed workflow message. Only the first two keep
// the owner as author; the signed-by-another-key and person cases count as their signer, and every
// other case falls back to the relay's key.
TEST(Attribution, RelaySignedWorkflowMessagesCountAsTheirOwner) {
    const auto relay = hex_of(relay_secret());
    const auto owner = hex_of(owner_key());
    const auto bot = bot_hex();
    const auto other_agent = hex_of(sibling_key());
    // Builds the base tags (sibling, then bot mentioned), lets `change` edit them in place, then
    // signs; kind 9 and the relay key are the defaults.
    auto with = [&](std::function<void(nostr::Tags&)> change, std::uint16_t kind = 9,
                    const nostr::SecretKey& signer = relay_secret()) {
        auto tags = workflow_tags_for({other_agent, bot});
        change(tags);
        return make_event(kind, kStart, std::move(tags), "run the nightly job", signer);
    };
    auto unchanged = [](nostr::Tags&) {};
    // Overwrites every tag with that name in place, so tag order is kept.
    auto replace = [](std::string name, nostr::Tag tag) {
        return [=](nostr::Tags& tags) {
            for (auto& t : tags)
                if (t[0] == name) t = tag;
        };
    };
    // One bit of the signature is flipped after signing, so the id and tags stay valid and only
    // signature verification can tell.
    auto forged = with(unchanged);
    forged.sig.bytes[5] ^= 1;
    auto zero_signed = with(unchanged);
    zero_signed.sig = {};

    struct Case {
        const char* name;
        nostr::Event event;
        // std::nullopt stands for an unknown relay key; then even a valid workflow message counts
        // as the relay's own.
        std::optional<std::string> relay_key;
        std::string author;
    };
    // The relay key in capitals still matches, but the owner or bot key in capitals does not.
    // Every duplicated tag, or tag with a third element, also refuses the owner attribution.
    const std::vector<Case> cases = {
        {"verified workflow message", with(unchanged), relay, owner},
        {"relay key given in capitals", with(unchanged), upper(relay), owner},
        {"no relay key known", with(unchanged), std::nullopt, relay},
        {"signed by another key", with(unchanged, 9, stranger_key()), relay, hex_of(stranger_key())},
        {"not kind 9", with(unchanged, 40003), relay, relay},
        {"signature does not verify", forged, relay, relay},
        {"all-zero signature", zero_signed, relay, relay},
        {"workflow value True", with(replace("zorv:workflow", {"zorv:workflow", "True"})), relay, relay},
        {"three-element workflow tag", with(replace("zorv:workflow", {"zorv:workflow", "true", "x"})), relay, relay},
        {"two workflow tags", with([](auto& t) { t.push_back({"zorv:workflow", "true"}); }), relay, relay},
        {"no workflow tag", with([](auto& t) { std::erase_if(t, [](auto& x) { return x[0] == "zorv:workflow"; }); }), relay,
         relay},
        {"owner in capitals", with(replace("zorv:workflow-owner", {"zorv:workflow-owner", upper(owner)})), relay, relay},
        {"owner of 63 characters", with(replace("zorv:workflow-owner", {"zorv:workflow-owner", owner.substr(1)})), relay,
         relay},
        {"two owner tags", with([&](auto& t) { t.push_back({"zorv:workflow-owner", owner}); }), relay, relay},
        {"three-element owner tag", with(replace("zorv:workflow-owner", {"zorv:workflow-owner", owner, "x"})), relay, relay},
        {"bot mentioned in capitals", make_event(9, kStart, workflow_tags_for({upper(bot)}), "x", relay_secret()), relay,
         relay},
        {"bot mentioned twice", make_event(9, kStart, workflow_tags_for({bot, bot}), "x", relay_secret()), relay, relay},
        {"other agents only", make_event(9, kStart, workflow_tags_for({other_agent}), "x", relay_secret()), relay, relay},
        {"no mention tag", make_event(9, kStart, workflow_tags_for({}), "x", relay_secret()), relay, relay},
        {"three-element mention", with([&](auto& t) { t.push_back({"zorv:workflow-mention", bot, "x"}); }), relay, relay},
        {"a person's message", make_event(9, kStart, workflow_tags_for({bot}), "x", user_key()), relay, hex_of(user_key())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Returns the hex key the message counts as, given the relay key (if known) and the bot's
        // key.
        EXPECT_EQ(attributed_author(c.event, c.relay_key, bot), c.author);
    }
    // The finders return the tags by name in tag order.
    const auto event = with([](auto& t) { t.push_back({"zorv:workflow-mention", "x"}); });
    // The added mention "x" lands after the sibling and bot mentions, so index 2 holding "x" shows
    // the finders keep tag order.
    ASSERT_EQ(workflow_mention_tags(event).size(), 3u);
    EXPECT_EQ((*workflow_mention_tags(event)[2])[1], "x");
    EXPECT_EQ(workflow_owner_tags(event).size(), 1u);
    ASSERT_EQ(workflow_tags(event).size(), 1u);
    EXPECT_TRUE(is_workflow_true(*workflow_tags(event)[0]));
}

TEST(Attribution, TaskThreadMarkersOnTheBotsOwnMessages) {
    // A root `e` tag; the kickoff marker needs one alongside `zorv:task` and `zorv:parent` "main".
    const nostr::Tag e_tag{"e", std::string(64, '1'), "", "root"};
    struct Case {
        const char* name;
        nostr::Tags tags;
        bool by_bot;
        bool thread_policy;
        std::uint16_t kind;
        std::optional<std::string_view> marker;
    };
    // The result marker needs both `zorv:sent-from-thread` and `zorv:thread-closed`, whatever
    // thread-closed's value. Kickoff tags win over `zorv:sent-from-thread`. Any marker needs the
    // bot as author, thread policy and kind 9.
    const std::vector<Case> cases = {
        {"result", {{"zorv:sent-from-thread"}, {"zorv:thread-closed", "x"}}, true, true, 9, kThreadResultMarker},
        {"sent from thread, still open", {{"zorv:sent-from-thread"}}, true, true, 9, std::nullopt},
        {"sent from thread with kickoff tags", {{"zorv:sent-from-thread"}, {"zorv:task"}, {"zorv:parent", "main"}, e_tag},
         true, true, 9, kThreadKickoffMarker},
        {"kickoff", {{"zorv:task", "t"}, {"zorv:parent", "main"}, e_tag}, true, true, 9, kThreadKickoffMarker},
        {"kickoff under another parent", {{"zorv:task"}, {"zorv:parent", "other"}, e_tag}, true, true, 9, std::nullopt},
        {"kickoff with a bare parent tag", {{"zorv:task"}, {"zorv:parent"}, e_tag}, true, true, 9, std::nullopt},
        {"kickoff without e tag", {{"zorv:task"}, {"zorv:parent", "main"}}, true, true, 9, std::nullopt},
        {"channel policy", {{"zorv:sent-from-thread"}, {"zorv:thread-closed"}}, true, false, 9, std::nullopt},
        {"another author", {{"zorv:sent-from-thread"}, {"zorv:thread-closed"}}, false, true, 9, std::nullopt},
        {"another kind", {{"zorv:sent-from-thread"}, {"zorv:thread-closed"}}, true, true, 40003, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto event = make_event(c.kind, kStart, c.tags, "x", c.by_bot ? bot_key() : user_key());
        // The kind is passed separately from the event; the marker is std::nullopt when none
        // applies.
        EXPECT_EQ(task_thread_marker(event, event.kind, bot_hex(), c.thread_policy), c.marker);
    }
    // The bot's key is compared as written: in capitals it is not the bot's.
    const auto result = make_event(9, kStart, {{"zorv:sent-from-thread"}, {"zorv:thread-closed"}}, "x", bot_key());
    // Only the author key is upper-cased here; the same tags with the lower-case key give the
    // result marker in the table above.
    EXPECT_FALSE(task_thread_marker(result, 9, upper(bot_hex()), true));
}

}  // namespace
}  // namespace zorv::acp::test
