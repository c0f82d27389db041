// The git helpers' broker clients against the harness's real brokers: the token the cell holds, and
// a device tag made with the machine's software key that verifies over the event it came back for.
#include <zorv/acp/broker/device_broker.hpp>
#include <zorv/acp/broker/token_broker.hpp>

#include <zorv/auth/device_key.hpp>
#include <zorv/auth/device_proof.hpp>
#include <zorv/auth/file_secret_store.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/testing/async_test.hpp>
#include <zorv/testing/test_device_key.hpp>
#include <zorv/token_broker/device.hpp>
#include <zorv/token_broker/lib.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace zorv::acp {
namespace {

namespace pf = platform;
namespace nostr = platform::nostr;
using namespace std::chrono_literals;

// Checks both helper clients against real loopback brokers. The token must come back with its
// expiry unchanged, and the device tag must verify over the draft event it was requested for.
TEST(HelperClients, FetchTheTokenAndAVerifiedDeviceTagFromTheRealBrokers) {
    pf::Runtime rt{2};
    // Holds the token and its expiry; the fetched reply is expected to return both unchanged.
    auto cell = new_bot_token_cell(pf::SecretString(std::string_view("zbt_for-helpers")), 1'700'000'123);
    auto token_broker = *zorv::testing::run_within(rt, launch_token_broker(cell), 30s);
    auto spawn = *register_spawn_secret(token_broker);
    // env() entry 0 is the broker URL and entry 1 the bearer secret, passed as a SecretString.
    auto fetched = token_broker::broker_fetch_token(spawn.env().at(0).second, pf::SecretString(spawn.env().at(1).second), 5s);
    ASSERT_TRUE(fetched) << token_broker::to_string(fetched.error());
    EXPECT_EQ(fetched->token.expose(), "zbt_for-helpers");
    EXPECT_EQ(fetched->expires_at, 1'700'000'123);

    // mkdtemp replaces the XXXXXX in place, so tmpl.data() must be writable. On success tmpl names
    // a new, empty directory for the key store.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-helper-keys-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    const std::filesystem::path dir = tmpl;
    // With an empty store this creates the device key, whose text the returned tag must carry.
    auto key = auth::load_or_create_device_key(auth::DEVICE_KEY_SCOPE, auth::FileSecretStore(dir));
    ASSERT_TRUE(key);
    const auto bot = *nostr::SecretKey::from_hex(std::string(63, '0') + "5");
    auto device_broker = *zorv::testing::run_within(
        rt, launch_device_broker(bot.public_key(), device_tag_signer(*key), "ws://127.0.0.1:3000"), 30s);
    auto credentials = *issue_device_broker_credentials(device_broker);
    nostr::HttpAuthRequest request{"http://127.0.0.1:3000/repo.git/info/refs", "GET", "n-1", std::nullopt, {}};
    const auto draft = nostr::nip98_auth_event(bot.public_key(), request, pf::unix_seconds(pf::system_clock()));
    auto tag = token_broker::broker_fetch_device_tag(credentials.env().at(0).second,
                                                     pf::SecretString(credentials.env().at(1).second), draft, 5s);
    ASSERT_TRUE(tag) << token_broker::to_string(tag.error());
    // A device tag is three strings, and the second must be the machine key's text.
    ASSERT_EQ(tag->size(), 3u);
    EXPECT_EQ(tag->at(1), auth::device_key_text(*key));
    auto tagged = draft;
    tagged.tags.push_back(*tag);
    EXPECT_EQ(zorv::testing::device_tag_problem(tagged), std::optional<std::string>(""));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorv::acp
