// The shared OAuth state on disk: the state directory and client key, the records, atomic
// replacement, the lock file across processes and within one, and the token cache's admission.
#include <gtest/gtest.h>

#include <zorv/agent/auth/auth.hpp>
#include <zorv/platform/crypto.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/testing/async_test.hpp>

#include "support/auth_fixtures.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zorv::agent {
namespace {

using namespace std::chrono_literals;
using testing::AuthDir;
using testing::EnvOverride;
using testing::mode_of;
using testing::read_file;
using zorv::testing::ProcessDriver;

TEST(OAuthState, ClientKeyAndStateDirectory) {
    const auto config = databricks_oauth_config("https://ws.example", std::nullopt);
    // The key's input is the discovery URL, the client id and the comma-joined scopes, separated
    // by |, and the key is the hex SHA-256 of that text.
    const std::string text = "https://ws.example/oidc/.well-known/oauth-authorization-server|databricks-cli|all-apis,offline_access";
    const auto key = platform::hex_encode(platform::sha256(text));
    EXPECT_EQ(oauth_client_key(config), key);

    AuthDir dir;
    {
        // ZORV_AGENT_CONFIG_DIR takes precedence: the cache goes under
        // <dir>/zorv-agent/oauth/databricks, and every folder created on the way gets mode 0700.
        EnvOverride configured("ZORV_AGENT_CONFIG_DIR", (dir.path() / "cfg").string());
        EnvOverride no_home("HOME", "");  // a missing home is no error then
        auto path = resolve_token_cache_path(config);
        ASSERT_TRUE(path) << path.error().message;
        EXPECT_EQ(*path, dir.path() / "cfg" / "zorv-agent" / "oauth" / "databricks" / (key + ".json"));
        EXPECT_EQ(mode_of(path->parent_path()), 0700u);
        EXPECT_EQ(mode_of(dir.path() / "cfg" / "zorv-agent"), 0700u);
    }
    {
        // With the variable unset, HOME/.config takes its place.
        EnvOverride unset("ZORV_AGENT_CONFIG_DIR", std::nullopt);
        EnvOverride home("HOME", (dir.path() / "home").string());
        auto path = resolve_token_cache_path(config);
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, dir.path() / "home" / ".config" / "zorv-agent" / "oauth" / "databricks" / (key + ".json"));
    }
    {
        // A config that names its own folder gets the provider folder directly under it, with no
        // zorv-agent/oauth levels.
        auto with_dir = resolve_token_cache_path(databricks_oauth_config("https://ws.example", dir.path() / "own"));
        ASSERT_TRUE(with_dir);
        EXPECT_EQ(with_dir->parent_path(), dir.path() / "own" / "databricks");
    }
    // An existing folder keeps its permissions.
    std::filesystem::create_directories(dir.path() / "open");
    std::filesystem::permissions(dir.path() / "open", std::filesystem::perms(0755));
    ASSERT_TRUE(resolve_token_cache_path(databricks_oauth_config("h", dir.path() / "open")));
    EXPECT_EQ(mode_of(dir.path() / "open"), 0755u);
    // Only the folder the resolver creates is made private.
    EXPECT_EQ(mode_of(dir.path() / "open" / "databricks"), 0700u);

    dir.write("plain-file", "x");
    // A plain file where a folder must go fails, and the error gives the full path and the
    // system's error text.
    auto refused = resolve_token_cache_path(databricks_oauth_config("h", dir.path() / "plain-file"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt_agent_error(refused.error()),
              "llm: oauth cache dir " + (dir.path() / "plain-file" / "databricks").string() + ": Not a directory");
    // The suffix is appended to the whole file name, extension included.
    EXPECT_EQ(side_file_path("/a/b.json", "lock"), std::filesystem::path("/a/b.json.lock"));
}

// Each row is written raw and read back: generation must be present and not negative, unknown
// fields are ignored, a missing rejected_digest reads as none, and truncated or empty text reads
// as no record.
TEST(OAuthState, AttemptRecordsReadAndGrow) {
    AuthDir dir;
    const auto path = dir.file("k.json.attempt");
    struct Case {
        std::string_view text;
        std::optional<AttemptRecord> read;
    };
    const Case cases[] = {
        {R"({"generation":3,"intent":"headless","result":"no_credential","rejected_digest":null})",
         AttemptRecord{3, "headless", "no_credential", std::nullopt}},
        {R"({"generation":4,"intent":"auto","result":"denied","rejected_digest":"ab","extra":1})",
         AttemptRecord{4, "auto", "denied", std::string("ab")}},
        {R"({"generation":1,"intent":"auto","result":"ok"})", AttemptRecord{1, "auto", "ok", std::nullopt}},
        {R"({"intent":"auto","result":"ok"})", std::nullopt},
        {R"({"generation":-1,"intent":"auto","result":"ok"})", std::nullopt},
        {R"({"generation":1,"intent":"auto","result":"ok")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        dir.write("k.json.attempt", std::string(c.text));
        EXPECT_EQ(read_attempt_record(path), c.read);
    }
    // A missing file also reads as no record.
    EXPECT_FALSE(read_attempt_record(dir.file("missing")));

    // An unreadable record before the write makes the next generation 1; the write after it counts
    // on from the stored record to 2.
    dir.write("k.json.attempt", "not json");
    write_attempt_record(path, AttemptIntent::Headless, "no_credential", std::nullopt);
    EXPECT_EQ(read_file(path), R"({"generation":1,"intent":"headless","result":"no_credential","rejected_digest":null})");
    // Only the hex SHA-256 of the rejected token is written to the file, not the token.
    const std::optional<SecretString> rejected(SecretString(std::string_view("tok")));
    write_attempt_record(path, AttemptIntent::UserInitiated, "denied", rejected);
    EXPECT_EQ(read_file(path), R"({"generation":2,"intent":"user_initiated","result":"denied","rejected_digest":")" +
                                   platform::hex_encode(platform::sha256("tok")) + "\"}");
    EXPECT_EQ(mode_of(path), 0600u);
}

// Writing at time 1000 gives until 1300, 300 after now. The cooldown is active at 1299 and over at
// 1300, and the read at 1300 also deletes the file.
TEST(OAuthState, CooldownRecords) {
    AuthDir dir;
    const auto path = dir.file("k.json.cooldown");
    write_cooldown_record(path, FailureCode::Denied, 1000);
    EXPECT_EQ(read_file(path), R"({"code":"denied","until":1300})");
    EXPECT_EQ(read_active_cooldown(path, 1299), FailureCode::Denied);
    EXPECT_EQ(read_active_cooldown(path, 1300), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(path));

    // Each row checks both the answer and whether the file stays. Until 5 at now 10 and until 0 at
    // now -50 are inactive and deleted. Until 1 at now -50 is active and kept. Until 5000 at now
    // 10 is not reported but kept, and malformed records stay in place.
    struct Case {
        std::string_view text;
        std::int64_t now;
        std::optional<FailureCode> active;
        bool stays;
    };
    const Case cases[] = {
        {R"({"code":"network_unavailable","until":5000})", 10, std::nullopt, true},
        {R"({"code":"network_unavailable","until":5})", 10, std::nullopt, false},
        {R"({"code":"timed_out","until":1})", -50, FailureCode::TimedOut, true},
        {R"({"code":"timed_out","until":0})", -50, std::nullopt, false},
        {R"({"code":"timed_out"})", 10, std::nullopt, true},
        {R"({"until":5000})", 10, std::nullopt, true},
        {"garbage", 10, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        dir.write("k.json.cooldown", std::string(c.text));
        EXPECT_EQ(read_active_cooldown(path, c.now), c.active);
        EXPECT_EQ(std::filesystem::exists(path), c.stays);
    }
    // A negative now gives until 300, the same as writing at time 0.
    write_cooldown_record(path, FailureCode::ExchangeFailed, -7);
    EXPECT_EQ(read_file(path), R"({"code":"exchange_failed","until":300})");
}

// Missing parent folders are created with mode 0700, and the written file ends with mode 0600.
TEST(OAuthState, AtomicWritesArePrivateAndLeaveNothingOnFailure) {
    AuthDir dir;
    const auto target = dir.path() / "new" / "deeper" / "credentials.json";
    ASSERT_TRUE(write_file_atomically(target, "first"));
    EXPECT_EQ(read_file(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(dir.path() / "new"), 0700u);
    // A second write replaces the contents of the first.
    ASSERT_TRUE(write_file_atomically(target, "second"));
    EXPECT_EQ(read_file(target), "second");

    // A directory in the target's place: the move fails, and no temporary file stays.
    std::filesystem::create_directories(dir.path() / "blocked" / "inner");
    auto failed = write_file_atomically(dir.path() / "blocked", "x");
    EXPECT_FALSE(failed);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "blocked"));
    // No .tmp file may remain beside the target that could not be replaced.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    // A bare relative name with no parent part fails as well.
    EXPECT_FALSE(write_file_atomically("relative-without-parent", "x"));
}

class LockFileTest : public zorv::testing::AsyncTest {};

// Acquires the lock on `clock` until `deadline`, keeps it for the task's life only.
boost::asio::awaitable<std::expected<void, FailureCode>> try_lock(std::filesystem::path path, platform::Clock& clock,
                                                                  platform::Clock::time_point deadline) {
    // held owns the lock and is destroyed when the coroutine returns, so the lock is released as
    // soon as the task ends.
    auto held = co_await acquire_lock_file(std::move(path), deadline, clock);
    if (!held) co_return std::unexpected(held.error());
    co_return std::expected<void, FailureCode>{};
}

TEST_F(LockFileTest, AnotherProcessHoldsItUntilItLetsGo) {
    AuthDir dir;
    const auto path = dir.file("state/k.json.lock");
    std::filesystem::create_directories(path.parent_path());
    // The helper process takes the lock, prints "locked" and keeps it until its stdin is closed.
    ProcessDriver holder(testing::lock_holder_binary(), {}, {path.string()});
    ASSERT_EQ(holder.read_line(), "locked");
    platform::ManualClock clock;
    auto waiter = platform::spawn(ex(), try_lock(path, clock, clock.now() + 165s));
    // wait_for_timers(1) returns once the waiter has found the lock taken and is sleeping on the
    // manual clock; each 100 ms advance wakes it for one more try.
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(100ms);
    ASSERT_TRUE(clock.wait_for_timers(1));  // still held: another pause
    EXPECT_FALSE(waiter.finished());
    holder.close_stdin();
    ASSERT_EQ(holder.wait_exit(), 0);
    clock.advance(100ms);  // one poll after the release
    auto got = waiter.join_blocking();
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
    // The lock file the waiter creates is private.
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(LockFileTest, DeadlinePassesWhileHeldElsewhere) {
    AuthDir dir;
    const auto path = dir.file("k.json.lock");
    ProcessDriver holder(testing::lock_holder_binary(), {}, {path.string()});
    ASSERT_EQ(holder.read_line(), "locked");
    platform::ManualClock clock;
    auto waiter = platform::spawn(ex(), try_lock(path, clock, clock.now() + 165s));
    ASSERT_TRUE(clock.wait_for_timers(1));
    // With the lock never released, advancing the whole 165 s deadline ends the wait in
    // LockTimeout.
    clock.advance(165s);
    auto got = waiter.join_blocking();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::unexpected(FailureCode::LockTimeout));
}

TEST_F(LockFileTest, TwoHandlesInOneProcessExcludeEachOtherAndBadPathsFailAtOnce) {
    AuthDir dir;
    const auto path = dir.file("k.json.lock");
    dir.write("file", "x");
    platform::ManualClock clock;
    run([&]() -> boost::asio::awaitable<void> {
        auto first = co_await acquire_lock_file(path, clock.now() + 165s, clock);
        CO_ASSERT(first.has_value());
        // A deadline of now allows one try and no wait; the first handle in this same process
        // still excludes it.
        auto second = co_await acquire_lock_file(path, clock.now(), clock);
        EXPECT_TRUE(!second && second.error() == FailureCode::LockTimeout);
        // An unmakeable parent and an unopenable file give up without waiting for the deadline.
        auto no_parent = co_await acquire_lock_file(dir.file("file") / "sub" / "k.lock", clock.now() + 165s, clock);
        EXPECT_TRUE(!no_parent && no_parent.error() == FailureCode::LockTimeout);
        auto a_directory = co_await acquire_lock_file(dir.path(), clock.now() + 165s, clock);
        EXPECT_TRUE(!a_directory && a_directory.error() == FailureCode::LockTimeout);
        // Replacing the held value destroys the lock handle, which releases the lock.
        first = std::unexpected(FailureCode::NoCredential);  // releases it
        auto third = co_await acquire_lock_file(path, clock.now(), clock);
        EXPECT_TRUE(third.has_value());
    });
    // No poll timer is left pending, because none of the failures waited on the clock.
    EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(TokenCache, OnlyAPrivateExactRecordIsKept) {
    AuthDir dir;
    const auto path = dir.file("k.json");
    const std::string valid = R"({"access_token":"at","refresh_token":"rt","expires_at":99})";
    auto write_private = [&](const std::string& text) {
        dir.write("k.json", text);
        std::filesystem::permissions(path, std::filesystem::perms(0600));
    };

    write_private(valid);
    // A private, well-formed record survives the refusal check and then loads with all three
    // fields.
    refuse_token_disk_cache(path);
    ASSERT_TRUE(std::filesystem::exists(path));
    auto token = load_token_cache(path);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->access_token.expose(), "at");
    EXPECT_EQ(token->refresh_token->expose(), "rt");
    EXPECT_EQ(token->expires_at, 99u);

    // Null refresh_token and expires_at are allowed and read as absent.
    write_private(R"({"access_token":"at","refresh_token":null,"expires_at":null})");
    token = load_token_cache(path);
    ASSERT_TRUE(token);
    EXPECT_FALSE(token->refresh_token);
    EXPECT_FALSE(token->expires_at);

    // Each text here is rejected and deleted on load: a missing or extra field, an empty access
    // token, a negative expiry, a repeated key, a non-object and empty text.
    for (std::string text : {std::string(R"({"access_token":"at","refresh_token":"rt"})"),
                             std::string(R"({"access_token":"at","refresh_token":"rt","expires_at":1,"x":1})"),
                             std::string(R"({"access_token":"","refresh_token":"rt","expires_at":1})"),
                             std::string(R"({"access_token":"at","refresh_token":"rt","expires_at":-1})"),
                             std::string(R"({"access_token":"at","access_token":"b","refresh_token":"rt","expires_at":1})"),
                             std::string("[]"), std::string("")}) {
        SCOPED_TRACE(text);
        write_private(text);
        EXPECT_FALSE(load_token_cache(path));
        EXPECT_FALSE(std::filesystem::exists(path));
    }

    // Files that may not stay are deleted by the refusal alone, without reading them.
    auto refused = [&](auto prepare) {
        prepare();
        refuse_token_disk_cache(path);
        // symlink_status looks at the path itself, so a link left in place counts as present even
        // when it dangles.
        return !std::filesystem::exists(std::filesystem::symlink_status(path));
    };
    EXPECT_TRUE(refused([&] {
        dir.write("k.json", valid);
        std::filesystem::permissions(path, std::filesystem::perms(0644));
    }));
    // A valid record padded with 64 KiB of spaces is too large to keep.
    EXPECT_TRUE(refused([&] { write_private(valid + std::string(64 * 1024, ' ')); }));
    EXPECT_TRUE(refused([&] {
        write_private(valid);
        std::filesystem::rename(path, dir.file("elsewhere.json"));
        std::filesystem::create_symlink(dir.file("elsewhere.json"), path);
    }));
    EXPECT_TRUE(std::filesystem::exists(dir.file("elsewhere.json")));  // the link goes, not its target
    // load_token_cache also deletes a link in the cache's place rather than reading through it.
    std::filesystem::create_symlink(dir.file("elsewhere.json"), path);
    EXPECT_FALSE(load_token_cache(path));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));

    // The stored text escapes the quote in the token, writes null for the missing refresh token,
    // and leaves the file at mode 0600.
    const TokenReply stored{SecretString(std::string_view("a\"b")), std::nullopt, 7};
    store_token_cache(path, stored);
    EXPECT_EQ(read_file(path), R"({"access_token":"a\"b","refresh_token":null,"expires_at":7})");
    EXPECT_EQ(mode_of(path), 0600u);
}

}  // namespace
}  // namespace zorv::agent
