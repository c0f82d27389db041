// The small constructors of the loop's record: the start nonce's text, the owner attestation, the
// dispatcher-mode state, and the exit flag of a refused device binding.
#include "support/service_fixture.hpp"

namespace zorv::acp {
namespace {

using namespace testing;
namespace log = platform::log;

// Checks four small helpers of the loop's record, one test each: an optional environment text
// turned into a string, the owner attestation built from text, dispatcher mode switched on from
// the config, and the device-binding exit flag. For the text, a missing value, an empty string and
// text that isn't valid all give an empty string, while accented text comes through unchanged. Log
// captures show which paths write nothing and which write one record.
TEST(LoopState, EnvTextOrEmptyKeepsOnlyValidText) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, ""}, {"", ""}, {"nonce-1", "nonce-1"}, {std::string("a\xff"), ""}, {"é", "é"}};
    for (const auto& [value, want] : cases) EXPECT_EQ(env_text_or_empty(value), want);
}

TEST(LoopState, AnOwnerAttestationThatDoesNotBuildIsDroppedSilently) {
    log::CaptureSink sink;
    // Each of these inputs gives no attestation: a missing value, an empty string, a four-field
    // array with empty fields, and text that isn't JSON. The empty sink shows that none of them
    // logs.
    EXPECT_FALSE(owner_attestation_from_text(std::nullopt));
    EXPECT_FALSE(owner_attestation_from_text(std::string()));
    EXPECT_FALSE(owner_attestation_from_text(R"(["auth","ab","",""])"));
    EXPECT_FALSE(owner_attestation_from_text("not json"));
    EXPECT_TRUE(sink.records().empty());
}

TEST(LoopState, DispatcherModeOnlyWithTheSwitch) {
    log::CaptureSink sink;
    const Config off = make_config({});
    EXPECT_EQ(enable_dispatcher_mode(false, off, lookup({})), nullptr);
    EXPECT_TRUE(sink.records().empty());

    Config on = make_config({"--dispatcher", "--agent-owner", "ABCDEF0123"});
    auto state = enable_dispatcher_mode(true, on, lookup({}));
    ASSERT_NE(state, nullptr);
    // The owner given on the command line is lowercased, so ABCDEF0123 becomes abcdef0123.
    EXPECT_EQ(state->owner, "abcdef0123");
    EXPECT_TRUE(state->policies.empty());
    EXPECT_TRUE(state->admins_cache.entries.empty() && state->profile_cache.entries.empty());
    const auto records = sink.find("zorv_acp", "dispatcher mode enabled — routing human requests in every non-DM channel");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field("channel_policies"), "0");

    auto plain = new_dispatcher_state({}, std::nullopt);
    EXPECT_FALSE(plain->owner);
    EXPECT_EQ(new_author_gate_state(std::string("Ab"))->owner, "Ab");  // the gate keeps the owner as resolved
}

TEST(LoopState, TheDeviceBindingFlagOnlyMovesToTrue) {
    // The flag is reset first, so the test starts from false whatever ran before, and again at the
    // end so the raised flag isn't left behind. The second request shows that asking twice still
    // just leaves it true.
    reset_device_binding_exit_request();
    EXPECT_FALSE(device_binding_exit_requested());
    request_device_binding_exit();
    request_device_binding_exit();
    EXPECT_TRUE(device_binding_exit_requested());
    reset_device_binding_exit_request();
}

}  // namespace
}  // namespace zorv::acp
