// The owner's project announcements: the two record forms and the checks in their order.
#include <zorv/acp/acp_client/observer_control.hpp>

#include <gtest/gtest.h>

namespace zorv::acp::test {
namespace {

namespace json = platform::json;
namespace nostr = platform::nostr;

// A fixed "now" in seconds; the future-timestamp limit is measured from it.
constexpr std::int64_t kNow = 1'704'067'200;

// Function-local static, so the hex key is parsed once and the same signer is shared by every
// case.
const nostr::SecretKey& bot() {
    static const auto k = *nostr::SecretKey::from_hex(std::string(63, 'b') + "1");
    return k;
}

// Parse and convert failures are flagged through EXPECT, but a default template is still returned
// so the calling test can go on and report its own checks.
ProjectOwnerAnnouncementTemplate read(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    auto t = read_project_owner_announcement_template(*v);
    EXPECT_TRUE(t) << text << ": " << (t ? "" : t.error().message);
    return t ? *t : ProjectOwnerAnnouncementTemplate{};
}

// Each failing case also breaks a later check, so the message it gets shows which check runs
// first. The order is kind, then address, then tag validity, then timestamp.
TEST(ProjectAnnouncements, ChecksInOrderThenSigns) {
    struct Case {
        std::string_view text;
        std::string_view error;  // empty: signed
    };
    // The limit is now + 300 seconds inclusive: createdAt at kNow + 300 signs, and kNow + 301 is
    // refused.
    const std::string at_limit = std::to_string(kNow + 300), past_limit = std::to_string(kNow + 301);
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {R"({"kind":1,"content":"","tags":[[]]})", "unsupported project announcement kind"},
        {R"({"kind":30617,"content":"","tags":[["d","  "],[]]})", "project announcement is missing its address"},
        {R"({"kind":30617,"content":"","tags":[["d"," "],["d","x"],[]],"createdAt":)" + past_limit + "}",
         "invalid project tag: Empty tag"},
        {R"({"kind":30621,"content":"","tags":[["d","x"]],"createdAt":)" + past_limit + "}",
         "project announcement timestamp is too far in the future"},
        {R"({"kind":30621,"content":"c","tags":[["d","x"],["name","n"]],"createdAt":)" + at_limit + "}", ""},
        {R"({"kind":30617,"content":"","tags":[["d","x"]],"createdAt":0,"extra":[1]})", ""},
        {R"([30617,"",null,[["d","x"]]])", ""},
    };
    // Failures must carry the exact message. Successes must verify and be signed by the bot's
    // public key.
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto signed_event = sign_project_announcement(read(text), kNow, bot());
        if (error.empty()) {
            ASSERT_TRUE(signed_event) << signed_event.error().message;
            EXPECT_TRUE(signed_event->verify());
            EXPECT_EQ(signed_event->pubkey, bot().public_key());
        } else {
            ASSERT_FALSE(signed_event);
            EXPECT_EQ(signed_event.error().message, error);
        }
    }
    // Without createdAt: `now`, the same for every announcement of a request.
    auto plain = sign_project_announcement(read(R"([30617,"",null,[["d","x"]]])"), kNow, bot());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->created_at, kNow);
    EXPECT_EQ(plain->tags, (nostr::Tags{{"d", "x"}}));
    // `now` near the top of the range: the limit saturates instead of wrapping.
    EXPECT_TRUE(sign_project_announcement(read(R"([30617,"",0,[["d","x"]]])"), std::numeric_limits<std::int64_t>::max(), bot()));
}

// The control accepts an object with requestId and announcements, where unknown members are
// ignored, or a two-element array. Each announcement may also be an object or an array.
TEST(ProjectAnnouncements, ControlReadsBothFormsAndRefusesTheMalformed) {
    auto object = json::parse(R"({"requestId":"r","announcements":[[30617,"",null,[["d","x"]]]],"other":1})");
    auto array = json::parse(R"(["r",[{"kind":30617,"content":"","tags":[["d","x"]]}]])");
    for (const auto* v : {&*object, &*array}) {
        auto control = read_project_owner_announcement_control(*v);
        ASSERT_TRUE(control) << control.error().message;
        EXPECT_EQ(control->request_id, "r");
        ASSERT_EQ(control->announcements.size(), 1u);
        EXPECT_EQ(control->announcements[0].kind, 30617);
    }
    // Refused in turn: announcements missing, array too short or too long, requestId not a string,
    // announcement array short, kind 70000, negative createdAt, a non-string tag element, and
    // content missing.
    for (std::string_view bad : {R"({"requestId":"r"})", R"(["r"])", R"(["r",[],1])", R"({"requestId":1,"announcements":[]})",
                                 R"(["r",[[30617,"",null]]])", R"(["r",[[70000,"",null,[]]]])", R"(["r",[[30617,"",-1,[]]]])",
                                 R"(["r",[{"kind":30617,"content":"","tags":[[1]]}]])", R"(["r",[{"kind":30617,"tags":[]}]])"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_project_owner_announcement_control(*json::parse(bad)));
    }
    // A repeated key never reaches the reader.
    EXPECT_FALSE(json::parse(R"({"requestId":"r","requestId":"s","announcements":[]})"));
}

}  // namespace
}  // namespace zorv::acp::test
