// Opening the machine's device key once per process: each outcome of the key store logged once
// (a failed worker, an error, no key, a key), the key kept in the process-wide slot, and a second
// opening that returns it without asking the store again.
#include <zorv/acp/config/device.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/testing/async_test.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace zorv::acp {
namespace {

namespace pf = platform;
namespace log = platform::log;
using namespace std::chrono_literals;

struct NamedKey final : DeviceTagSigner {
    pf::Result<pf::nostr::UnsignedEvent> attach_device_tag(const pf::nostr::UnsignedEvent& e) const override { return e; }
};

using Load = std::expected<std::optional<OpenedDeviceKey>, std::string>;

// The slot is set once for the whole test program: the outcomes that leave it empty come first.
TEST(OpenDeviceKey, EachOutcomeIsLoggedOnceAndAKeyIsKeptForTheProcess) {
    pf::Runtime rt{2};
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Debug)};
    ASSERT_EQ(process_device_tagger(), nullptr);
    struct Case {
        DeviceKeyLoader loader;
        log::Level level;
        std::string message;
    };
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
    std::atomic<int> asked{0};
    DeviceKeyLoader loader = [&]() -> Load {
        ++asked;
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

}  // namespace
}  // namespace zorv::acp
