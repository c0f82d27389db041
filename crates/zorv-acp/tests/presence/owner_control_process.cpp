// The owner's control frames reaching `zorv_acp` as a process: the owner (a fixed key) seals each
// command to the bot into a signed frame that the fake relay delivers on the control subscription;
// the effects show at the fake relay, at the fake agent and in the log.
#include "support/service_fixture.hpp"

#include <zorv/core/observer_frame.hpp>

#include <algorithm>
#include <ctime>
#include <functional>

namespace zorv::acp {
namespace {

using namespace testing;
namespace nostr = platform::nostr;
namespace json = platform::json;

const nostr::SecretKey& control_owner() {
    static const auto k = *nostr::SecretKey::from_hex(std::string(63, '7') + "1");
    return k;
}
const nostr::SecretKey& control_stranger() {
    static const auto k = *nostr::SecretKey::from_hex(std::string(63, '8') + "2");
    return k;
}
const nostr::SecretKey& control_user() {
    static const auto k = *nostr::SecretKey::from_hex(std::string(63, '9') + "3");
    return k;
}

std::int64_t control_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A kind 24200 frame to the bot, `command` sealed by `sender`, dated `offset` seconds from now.
nostr::Event control_frame(std::string_view command, std::int64_t offset = 0,
                           const nostr::SecretKey& sender = control_owner()) {
    auto sealed = core::seal_frame_json(sender, *nostr::PublicKey::from_hex(kPub1), std::string(command));
    EXPECT_TRUE(sealed);
    nostr::UnsignedEvent draft{sender.public_key(), control_now() + offset, core::kKindObserverFrame,
                               {{"p", std::string(kPub1)}}, sealed ? *sealed : std::string()};
    return *nostr::sign_event(std::move(draft), sender);
}

std::string control_announcement(std::string_view d, int kind = 30617) {
    return R"({"type":"publish_project_owner_announcements","requestId":"6f9619ff-8b86-d011-b42d-00c04fc964ff",)"
           R"("announcements":[{"kind":)" +
           std::to_string(kind) + R"(,"content":"about )" + std::string(d) + R"(","tags":[["d",")" + std::string(d) +
           R"("],["name","zorv"]]}]})";
}

// The d tags of the announcements the relay received.
std::vector<std::string> announced(const ServiceRig& rig) {
    std::vector<std::string> out;
    for (std::uint16_t kind : {30617, 30621, 1})
        for (const auto& e : rig.published(kind))
            for (const auto& t : e.tags)
                if (t.size() >= 2 && t[0] == "d") out.push_back(t[1]);
    return out;
}

// The payloads of the control results the bot's telemetry frames to the owner carried, in order.
std::vector<json::object> control_results(const ServiceRig& rig) {
    std::vector<json::object> out;
    auto take = [&](const json::value& record) {
        if (record.at("kind") == "control_result") out.push_back(record.at("payload").as_object());
    };
    for (const auto& frame : rig.published(core::kKindObserverFrame)) {
        if (frame.pubkey.to_hex() != kPub1) continue;
        auto record = core::open_frame(control_owner(), frame);
        if (!record || !record->is_object()) continue;
        if (record->at("kind") == "batch")
            for (const auto& e : record->at("payload").at("events").as_array()) take(e);
        else
            take(*record);
    }
    return out;
}

class OwnerControlProcess : public ::testing::Test {
protected:
    explicit OwnerControlProcess(std::string_view scenario = kIdleAgent) : rig(scenario) {}

    void start(std::vector<std::string> extra = {}) {
        rig.add_channels({kChannel1});
        std::vector<std::string> args{"--no-memory", "--relay-observer", "--agent-owner",
                                      control_owner().public_key().to_hex()};
        args.insert(args.end(), extra.begin(), extra.end());
        harness.emplace(kHarnessProgram, rig.process_env({{"ZORV_LOG", "zorv_acp=debug"}, {"NO_COLOR", "1"}}),
                        rig.service_args(args));
        ASSERT_TRUE(harness->wait_stderr("relay observer enabled")) << harness->stderr_text();
        // Control frames are ephemeral: the relay keeps none, so one sent before the bot's control
        // subscription is live is lost.
        ASSERT_TRUE(eventually([&] { return control_subscribed(); }, std::chrono::seconds(60))) << harness->stderr_text();
    }
    bool control_subscribed() const {
        const auto live = rig.relay->live_subscriptions();
        for (const auto& text : rig.relay->texts("REQ")) {
            auto req = json::parse(text);
            if (!req || !req->is_array() || req->as_array().size() < 3) continue;
            const auto& frame = req->as_array();
            bool control = false;
            for (std::size_t i = 2; i < frame.size(); ++i) {
                const auto* kinds = frame[i].is_object() ? frame[i].as_object().if_contains("kinds") : nullptr;
                if (kinds && kinds->is_array())
                    for (const auto& k : kinds->as_array()) control = control || k == core::kKindObserverFrame;
            }
            if (control && frame[1].is_string() &&
                std::find(live.begin(), live.end(), std::string(frame[1].as_string())) != live.end())
                return true;
        }
        return false;
    }
    bool logged(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return harness->wait_stderr(std::string(text), limit);
    }
    // How many lines the fake agents read that contain `text`.
    std::size_t agent_lines(std::string_view method) const {
        std::size_t n = 0;
        for (const auto& r : rig.agent_records("recv"))
            if (r.at("line").as_string().find(method) != std::string::npos) ++n;
        return n;
    }
    // The loop of this build may not hand frames to the owner control yet.
    void TearDown() override {
        if (!harness) return;
        ::kill(harness->pid(), SIGKILL);
        harness->finish(std::chrono::seconds(30));
    }

    ServiceRig rig;
    std::optional<ProcessDriver> harness;
};

TEST_F(OwnerControlProcess, FramesAreCheckedInOrderAndOnlyTheOwnersFreshOnesAct) {
    start({"--lazy-pool"});
    // Each frame is dated when it is sent: one built earlier drifts toward the window. A frame dated
    // in the past would not pass the relay's `since`, and one a single second ahead of the window may
    // reach the bot a second later and inside it, so this one is well ahead; the exact boundary is
    // checked in-process on a manual clock. Inside the window, frames are dated ahead: time only
    // moves them further in.
    struct Case {
        std::string_view name;
        std::function<nostr::Event()> frame;
        std::string_view log;
    };
    const Case cases[] = {
        // The connection verifies every event it receives, so a forged frame goes no further.
        {"bad signature",
         [] {
             auto tampered = control_frame(control_announcement("tampered"));
             tampered.content = control_frame(control_announcement("other")).content;
             return tampered;
         },
         "relay event failed NIP-01 verification — dropping"},
        {"another sender", [] { return control_frame(control_announcement("stranger"), 0, control_stranger()); },
         "observer control frame from non-owner — dropping"},
        {"330 s ahead", [] { return control_frame(control_announcement("late"), 330); },
         "observer control frame outside freshness window — dropping"},
        {"undecryptable",
         [] {
             nostr::UnsignedEvent garbled{control_owner().public_key(), control_now(), core::kKindObserverFrame,
                                          {{"p", std::string(kPub1)}}, "not a sealed payload"};
             return *nostr::sign_event(std::move(garbled), control_owner());
         },
         "failed to decrypt observer control frame: "},
        {"unknown type", [] { return control_frame(R"({"type":"reboot"})"); }, "ignoring unknown observer control frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.relay->add_event(c.frame());
        const bool seen = logged(c.log, std::chrono::seconds(30));
        EXPECT_TRUE(seen) << harness->stderr_text();
    }
    EXPECT_TRUE(announced(rig).empty());
    // 300 s ahead is still fresh; a template of kind 1 stops the whole request.
    rig.relay->add_event(control_frame(control_announcement("kind-one", 1)));
    rig.relay->add_event(control_frame(control_announcement("fresh"), 300));
    ASSERT_TRUE(eventually([&] { return !announced(rig).empty(); }, std::chrono::seconds(60))) << harness->stderr_text();
    EXPECT_EQ(announced(rig), std::vector<std::string>{"fresh"});
    const auto sent = rig.published(30617);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].pubkey.to_hex(), kPub1);
    EXPECT_TRUE(sent[0].verify());
}

// The relay's refusals are scripted per EVENT frame, which the bot's telemetry frames share, so
// they are exercised in-process; here the relay accepts.
TEST_F(OwnerControlProcess, AnAcceptedAnnouncementIsReportedOkAndBadRequestsOnlyWarn) {
    start({"--lazy-pool"});
    rig.relay->add_event(control_frame(control_announcement("first")));
    const bool answered = eventually([&] { return !announced(rig).empty(); }, std::chrono::seconds(30));
    ASSERT_TRUE(answered) << harness->stderr_text();
    ASSERT_TRUE(eventually([&] { return !control_results(rig).empty(); }, std::chrono::seconds(60)))
        << harness->stderr_text();
    const auto result = control_results(rig).front();
    EXPECT_EQ(result.at("status"), "ok");
    EXPECT_EQ(result.at("requestId"), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_TRUE(result.at("error").is_null());
    ASSERT_EQ(result.at("events").as_array().size(), 1u);
    EXPECT_EQ(result.at("events").as_array()[0].at("id").as_string(), rig.published(30617).at(0).id.to_hex());

    // Three templates, or a request id that is no UUID: one warning each, nothing published.
    std::string three = control_announcement("a");
    three.replace(three.find("}]}"), 3,
                  R"(},{"kind":30617,"content":"","tags":[["d","b"]]},{"kind":30617,"content":"","tags":[["d","c"]]}]})");
    std::string not_uuid = control_announcement("d");
    not_uuid.replace(not_uuid.find("6f9619ff"), 8, "zzzzzzzz");
    rig.relay->add_event(control_frame(three));
    rig.relay->add_event(control_frame(not_uuid));
    const std::string_view warning = "project announcement control frame has invalid request metadata";
    ASSERT_TRUE(eventually([&] {
        const auto err = harness->stderr_text();
        return err.find(warning) != std::string::npos && err.find(warning) != err.rfind(warning);
    }, std::chrono::seconds(60))) << harness->stderr_text();
    EXPECT_EQ(announced(rig), std::vector<std::string>{"first"});
}

class OwnerControlTurnProcess : public OwnerControlProcess {
protected:
    OwnerControlTurnProcess() : OwnerControlProcess(R"({"prompts": [{"hold": true}]})") {}
};

TEST_F(OwnerControlTurnProcess, CancelTurnReachesTheAgentRunningTheChannelsTurn) {
    start();
    const nostr::Tag h{"h", kChannel1.to_string()};
    nostr::UnsignedEvent ask{control_user().public_key(), control_now(), 9, {h, {"p", std::string(kPub1)}}, "work"};
    rig.relay->add_event(*nostr::sign_event(std::move(ask), control_user()));
    ASSERT_TRUE(eventually([&] { return agent_lines("\"session/prompt\"") == 1; }, std::chrono::seconds(60)))
        << harness->stderr_text();
    rig.relay->add_event(control_frame(R"({"type":"cancel_turn","channelId":")" + kChannel1.to_string() +
                                       R"(","requestId":{"n":[1,"x"]}})"));
    const bool cancelled = eventually([&] { return agent_lines("\"session/cancel\"") == 1; }, std::chrono::seconds(60));
    EXPECT_TRUE(cancelled) << harness->stderr_text();
    // The turn's control is used up by the first cancel, whether or not the turn has ended yet.
    rig.relay->add_event(control_frame(R"({"type":"cancel_turn","channelId":")" + kChannel1.to_string() +
                                       R"(","requestId":"again"})"));
    ASSERT_TRUE(eventually([&] { return control_results(rig).size() >= 2; }, std::chrono::seconds(60)))
        << harness->stderr_text();
    const auto results = control_results(rig);
    EXPECT_EQ(results[0].at("type"), "cancel_turn");
    EXPECT_EQ(results[0].at("status"), "sent");
    EXPECT_EQ(json::write_compact(results[0].at("requestId")), R"({"n":[1,"x"]})");
    EXPECT_EQ(results[1].at("status"), "no_active_turn");
    EXPECT_EQ(results[1].at("requestId"), "again");
    EXPECT_EQ(agent_lines("\"session/cancel\""), 1u);
}

TEST_F(OwnerControlTurnProcess, CancelTurnInAChannelWithTwoRunningScopesCancelsNothing) {
    start({"--session-policy", "thread", "--agents", "2"});
    const nostr::Tag h{"h", kChannel1.to_string()};
    const nostr::Tag p{"p", std::string(kPub1)};
    const std::string root(64, 'a');
    nostr::UnsignedEvent main_ask{control_user().public_key(), control_now(), 9, {h, p}, "main work"};
    nostr::UnsignedEvent thread_ask{control_user().public_key(), control_now(), 9,
                                    {h, p, {"e", root, "", "root"}, {"e", root, "", "reply"}}, "thread work"};
    rig.relay->add_event(*nostr::sign_event(std::move(main_ask), control_user()));
    rig.relay->add_event(*nostr::sign_event(std::move(thread_ask), control_user()));
    ASSERT_TRUE(eventually([&] { return agent_lines("\"session/prompt\"") == 2; }, std::chrono::seconds(60)))
        << harness->stderr_text();
    rig.relay->add_event(control_frame(R"({"type":"cancel_turn","channelId":")" + kChannel1.to_string() +
                                       R"(","requestId":"both"})"));
    const bool answered = eventually([&] { return !control_results(rig).empty(); }, std::chrono::seconds(60));
    ASSERT_TRUE(answered) << harness->stderr_text();
    const auto result = control_results(rig).front();
    EXPECT_EQ(result.at("status"), "ambiguous_target");
    EXPECT_EQ(result.at("requestId"), "both");
    EXPECT_EQ(agent_lines("\"session/cancel\""), 0u);
}


// An agent whose sessions list one model besides the one they start on.
constexpr std::string_view kModelAgentNew =
    R"("methods": {"session/new": {"result": {"sessionId": "sess-m", "models": {"currentModelId": "base",)"
    R"("availableModels": [{"modelId": "base", "name": "Base"}, {"modelId": "known", "name": "Known"}]}}}})";

class OwnerControlModelProcess : public OwnerControlProcess {
protected:
    explicit OwnerControlModelProcess(std::string_view scenario) : OwnerControlProcess(scenario) {}
    static std::string model_scenario(bool hold) {
        return std::string("{") + std::string(kModelAgentNew) + (hold ? R"(, "prompts": [{"hold": true}]})" : "}");
    }

    void ask(std::string_view text) {
        nostr::UnsignedEvent event{control_user().public_key(), control_now(), 9,
                                   {{"h", kChannel1.to_string()}, {"p", std::string(kPub1)}}, std::string(text)};
        rig.relay->add_event(*nostr::sign_event(std::move(event), control_user()));
    }
    void switch_model(std::string_view model, std::string_view request) {
        rig.relay->add_event(control_frame(R"({"type":"switch_model","channelId":")" + kChannel1.to_string() +
                                           R"(","modelId":")" + std::string(model) + R"(","requestId":")" +
                                           std::string(request) + R"("})"));
    }
    // The result of the `n`-th control frame, once the bot has published it.
    std::optional<json::object> result_number(std::size_t n) {
        if (!eventually([&] { return control_results(rig).size() >= n; }, std::chrono::seconds(60))) return std::nullopt;
        return control_results(rig)[n - 1];
    }
};

class OwnerControlModelRunningProcess : public OwnerControlModelProcess {
protected:
    OwnerControlModelRunningProcess() : OwnerControlModelProcess(model_scenario(true)) {}
};
class OwnerControlModelIdleProcess : public OwnerControlModelProcess {
protected:
    OwnerControlModelIdleProcess() : OwnerControlModelProcess(model_scenario(false)) {}
};

TEST_F(OwnerControlModelRunningProcess, SwitchModelDuringATurnIsSentToTheTurn) {
    start();
    ask("work");
    ASSERT_TRUE(eventually([&] { return agent_lines("\"session/prompt\"") == 1; }, std::chrono::seconds(60)))
        << harness->stderr_text();
    switch_model("known", "m-1");
    const auto result = result_number(1);
    ASSERT_TRUE(result) << harness->stderr_text();
    EXPECT_EQ(result->at("type"), "switch_model");
    EXPECT_EQ(result->at("status"), "sent");
    EXPECT_EQ(result->at("modelId"), "known");
    EXPECT_EQ(result->at("requestId"), "m-1");
}

TEST_F(OwnerControlModelIdleProcess, SwitchModelWhileIdleChecksTheSlotsModelList) {
    start();
    ask("work");
    ASSERT_TRUE(eventually([&] { return agent_lines("\"session/prompt\"") == 1; }, std::chrono::seconds(60)))
        << harness->stderr_text();
    ASSERT_TRUE(logged("agent_returned")) << harness->stderr_text();
    switch_model("absent", "m-1");
    const auto refused = result_number(1);
    ASSERT_TRUE(refused) << harness->stderr_text();
    EXPECT_EQ(refused->at("status"), "unsupported_model");
    EXPECT_EQ(refused->at("modelId"), "absent");
    switch_model("known", "m-2");
    const auto switched = result_number(2);
    ASSERT_TRUE(switched) << harness->stderr_text();
    EXPECT_EQ(switched->at("status"), "switched");
    EXPECT_EQ(switched->at("requestId"), "m-2");
    // The channel's next turn runs on a fresh session with the model asked for.
    ask("more work");
    ASSERT_TRUE(eventually([&] { return agent_lines("\"session/prompt\"") == 2; }, std::chrono::seconds(60)))
        << harness->stderr_text();
    EXPECT_EQ(agent_lines("\"session/new\""), 2u);
    EXPECT_GE(agent_lines("\"known\""), 1u);
}

// An agent that offers "compact" and reports 50,000 of 200,000 tokens used during the first turn;
// every later prompt, the compaction's included, ends at once.
class OwnerControlSessionProcess : public OwnerControlModelProcess {
protected:
    OwnerControlSessionProcess()
        : OwnerControlModelProcess(R"({"prompts": [{"steps": [)"
                                   R"({"update": {"sessionUpdate": "available_commands_update",)"
                                   R"( "availableCommands": [{"name": "compact", "description": "compact"}]}},)"
                                   R"({"update": {"sessionUpdate": "usage_update", "used": 50000, "size": 200000}}]}, {}]})") {}

    void session_control(std::string_view type, std::string_view request, std::string_view extra = "") {
        rig.relay->add_event(control_frame(R"({"type":")" + std::string(type) + R"(","channelId":")" +
                                           kChannel1.to_string() + R"(","requestId":")" + std::string(request) +
                                           "\"" + std::string(extra) + "}"));
    }
};

TEST_F(OwnerControlSessionProcess, ContextUsageIsReadAndCompactionStartsThenReportsItsEnd) {
    start();
    ask("work");
    ASSERT_TRUE(logged("agent_returned")) << harness->stderr_text();
    session_control("query_context_usage", "q-1");
    const auto usage = result_number(1);
    ASSERT_TRUE(usage) << harness->stderr_text();
    EXPECT_EQ(usage->at("type"), "query_context_usage");
    EXPECT_EQ(usage->at("status"), "ok");
    EXPECT_EQ(usage->at("requestId"), "q-1");
    EXPECT_TRUE(usage->at("threadRootEventId").is_null());
    ASSERT_TRUE(usage->at("reading").is_object()) << json::write_compact(json::value(*usage));
    const auto& reading = usage->at("reading").as_object();
    EXPECT_EQ(reading.at("used").to_number<std::uint64_t>(), 50000u);
    EXPECT_EQ(reading.at("size").to_number<std::uint64_t>(), 200000u);
    EXPECT_EQ(reading.at("compactSupported"), true);
    EXPECT_EQ(reading.at("sessionId"), "sess-1");
    EXPECT_TRUE(reading.at("updatedAt").is_string());

    // Within the tolerance of the reading, so not stale.
    session_control("compact_session", "c-1", R"(,"expectedSessionId":"sess-1","expectedUsed":60000)");
    const auto started = result_number(2);
    ASSERT_TRUE(started) << harness->stderr_text();
    EXPECT_EQ(started->at("type"), "compact_session");
    EXPECT_EQ(started->at("status"), "started");
    EXPECT_EQ(started->at("requestId"), "c-1");
    const auto finished = result_number(3);
    ASSERT_TRUE(finished) << harness->stderr_text();
    EXPECT_EQ(finished->at("type"), "compact_session");
    EXPECT_EQ(finished->at("status"), "completed");
    EXPECT_EQ(finished->at("requestId"), "c-1");
    EXPECT_EQ(agent_lines("\"session/prompt\""), 2u);
    EXPECT_EQ(agent_lines("/compact"), 1u);
}

}  // namespace
}  // namespace zorv::acp
