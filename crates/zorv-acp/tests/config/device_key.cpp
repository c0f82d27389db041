// Opening the machine's device key once per process: each outcome of the key store logged once
// (a failed worker, an error, no key, a key), the key kept in the process-wide slot, and a second
// opening that returns it without asking the store again.
#include <zorv/acp/config/device.hpp>

#include <zorv/auth/device_key.hpp>
#include <zorv/auth/file_secret_store.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/testing/async_test.hpp>
#include <zorv/testing/scripted_tpm.hpp>
#include <zorv/testing/test_device_key.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

namespace zorv::acp {
namespace {

namespace pf = platform;
namespace log = platform::log;
using namespace std::chrono_literals;

// A signer that returns the event untouched; the tests below only compare its shared pointer.
struct NamedKey final : DeviceTagSigner {
    pf::Result<pf::nostr::UnsignedEvent> attach_device_tag(const pf::nostr::UnsignedEvent& e) const override { return e; }
};

using Load = std::expected<std::optional<OpenedDeviceKey>, std::string>;

// The slot is set once for the whole test program: the outcomes that leave it empty come first.
TEST(OpenDeviceKey, EachOutcomeIsLoggedOnceAndAKeyIsKeptForTheProcess) {
    pf::Runtime rt{2};
    // Captures down to debug level, so the record counts below also prove nothing extra is logged
    // at debug.
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Debug)};
    // The process-wide slot starts empty and must stay empty through each failing case.
    ASSERT_EQ(process_device_tagger(), nullptr);
    struct Case {
        DeviceKeyLoader loader;
        log::Level level;
        std::string message;
    };
    // A loader that throws, one that returns an error, and one that finds no key: each yields a
    // null tagger and exactly one record at its own level.
    const Case empty[] = {
        {[]() -> Load { throw std::runtime_error("worker died"); }, log::Level::Warn,
         "device key task failed; signing without it: worker died"},
        {[]() -> Load { return std::unexpected(std::string("device key store: no local data directory")); }, log::Level::Warn,
         "device key unavailable; signing without it: device key store: no local data directory"},
        {[]() -> Load { return std::nullopt; }, log::Level::Info, "no device key on this machine yet; signing without one"},
    };
    for (const auto& c : empty) {
        SCOPED_TRACE(c.message);
        logs.clear();
        // run_within drives the open on rt and fails if it takes longer than 30 s.
        EXPECT_EQ(zorv::testing::run_within(rt, open_device_key(c.loader), 30s), nullptr);
        const auto records = logs.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, c.level);
        EXPECT_EQ(records[0].target, "zorv_acp::device");
        EXPECT_EQ(records[0].message, c.message);
        EXPECT_EQ(process_device_tagger(), nullptr);
    }

    logs.clear();
    auto key = std::make_shared<NamedKey>();
    const std::string text = "03" + std::string(64, 'c');
    // Counts loader calls, so the second open can be shown not to ask the store.
    std::atomic<int> asked{0};
    DeviceKeyLoader loader = [&]() -> Load {
        ++asked;
        // The text and kind come back unchanged as the device and kind fields of the opened
        // record.
        return OpenedDeviceKey{key, text, "software"};
    };
    EXPECT_EQ(zorv::testing::run_within(rt, open_device_key(loader), 30s), key);
    EXPECT_EQ(process_device_tagger(), key);
    const auto opened = logs.find("zorv_acp::device", "device key opened");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].field("device"), text);
    EXPECT_EQ(opened[0].field("kind"), "software");
    // Again: the same key, the store left alone, nothing logged.
    EXPECT_EQ(zorv::testing::run_within(rt, open_device_key(loader), 30s), key);
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(logs.records().size(), 1u);
}

// A folder of its own for the key directory, removed afterwards.
class KeyHome {
public:
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable buffer. The result
    // is a new, empty directory.
    KeyHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-device-key-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    // The error_code overload keeps the destructor from throwing if removal fails.
    ~KeyHome() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    // The loader searches LOCALAPPDATA/zorv/device-keys, as the next test shows by creating a
    // store here and opening it through env().
    std::filesystem::path keys() const { return path_ / "zorv" / "device-keys"; }
    // Answers only LOCALAPPDATA, with this folder. The path string is copied into the lambda, so
    // the lookup does not refer back to this object.
    pf::EnvLookup env() const {
        return [home = path_.string()](const std::string& name) -> std::optional<std::string> {
            if (name == "LOCALAPPDATA") return home;
            return std::nullopt;
        };
    }

private:
    std::filesystem::path path_;
};

// A fixed secret key and creation time make every call build the same draft, so an event sent
// without a tag compares equal to it.
pf::nostr::UnsignedEvent nip98_draft() {
    const auto bot = *pf::nostr::SecretKey::from_hex(std::string(63, '0') + "9");
    pf::nostr::HttpAuthRequest r{"http://127.0.0.1:3000/query", "POST", "n-1", "[]", {}};
    return pf::nostr::nip98_auth_event(bot.public_key(), r, 1'700'000'000);
}

TEST(MachineKeyLoader, TheKeyDirectoryAndTheStoreDecide) {
    // With no LOCALAPPDATA the loader fails outright. That is distinct from a directory with no
    // key, which succeeds with an empty optional.
    const auto nothing = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    auto unavailable = machine_device_key_loader(nothing)();
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error(), "device key store: no local data directory");

    KeyHome home;
    auto none = machine_device_key_loader(home.env())();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    // Creates a software key in the same directory the loader will search.
    const auth::FileSecretStore store(home.keys());
    auto created = auth::load_or_create_device_key(auth::DEVICE_KEY_SCOPE, store);
    ASSERT_TRUE(created);
    auto opened = machine_device_key_loader(home.env())();
    ASSERT_TRUE(opened && *opened);
    EXPECT_EQ((*opened)->kind, "software");
    EXPECT_EQ((*opened)->text, auth::device_key_text(*created));
    // Tagging appends a tag whose second element is the device key text.
    auto tagged = (*opened)->key->attach_device_tag(nip98_draft());
    ASSERT_TRUE(tagged);
    EXPECT_EQ(tagged->tags.back().at(1), (*opened)->text);
    EXPECT_EQ(zorv::testing::device_tag_problem(*tagged), std::optional<std::string>(""));
    // A second tag on an already tagged event is refused, not added.
    auto again = (*opened)->key->attach_device_tag(*tagged);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "event already has a device tag");

    // A key in the TPM wins, and says so.
    KeyHome tpm_home;
    // With the scripted TPM backend given to both creation and loading, the loader reports the
    // kind as hardware.
    auto tpm = std::make_shared<zorv::testing::ScriptedTpmBackend>();
    ASSERT_TRUE(auth::load_or_create_device_key(auth::DEVICE_KEY_SCOPE, auth::FileSecretStore(tpm_home.keys()), tpm));
    auto hardware = machine_device_key_loader(tpm_home.env(), tpm)();
    ASSERT_TRUE(hardware && *hardware);
    EXPECT_EQ((*hardware)->kind, "hardware");
}

TEST(TagOutgoingEvent, ATagSlowerThanTwoSecondsIsLeftOffWithItsWarning) {
    pf::Runtime rt{2};
    pf::ManualClock clock;
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Debug)};
    KeyHome home;
    auto tpm = std::make_shared<zorv::testing::ScriptedTpmBackend>();
    auto created = auth::load_or_create_device_key(auth::DEVICE_KEY_SCOPE, auth::FileSecretStore(home.keys()), tpm);
    ASSERT_TRUE(created);
    // A 3 s sign delay is longer than the 2 s limit, so the tag cannot arrive in time.
    tpm->set_sign_delay(3s);
    const auto draft = nip98_draft();
    auto job = pf::spawn(rt.executor(), tag_outgoing_event(draft, device_tag_signer(*created), clock));
    // Waits until the task has armed one timer on the manual clock. Advancing before that would
    // move time with no deadline set, and the join would stall until the 30 s limit.
    ASSERT_TRUE(clock.wait_for_timers(1, 30s));
    // Two seconds on the manual clock reach the deadline, so the draft goes out unchanged with one
    // warning.
    clock.advance(2s);
    auto sent = zorv::testing::run_within(rt, job.join(), 30s);
    EXPECT_EQ(sent, draft);
    EXPECT_EQ(logs.find("zorv_acp::device", "device tag timed out; sending without it").size(), 1u);

    // In time, the tag is there and verifies; an event tagged already goes as it is, with the reason.
    tpm->set_sign_delay(0ms);
    auto tagged = zorv::testing::run_within(rt, tag_outgoing_event(draft, device_tag_signer(*created), clock), 30s);
    EXPECT_EQ(zorv::testing::device_tag_problem(tagged), std::optional<std::string>(""));
    // Tagging an event that already has a tag fails in the signer, so the event is sent as it was
    // and the failure reason is logged.
    auto twice = zorv::testing::run_within(rt, tag_outgoing_event(tagged, device_tag_signer(*created), clock), 30s);
    EXPECT_EQ(twice, tagged);
    EXPECT_EQ(logs.find("zorv_acp::device", "device tag failed; sending without it: event already has a device tag").size(), 1u);
}

}  // namespace
}  // namespace zorv::acp
