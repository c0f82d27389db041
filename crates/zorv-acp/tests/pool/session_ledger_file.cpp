// The ledger file on disk: its name, its exact layout, the strict read, setting bad files aside,
// the entry bound, adoption under a session scope and writes that fail.
#include "support/acp_fixture.hpp"

#include <zorv/acp/pool/session_ledger.hpp>

#include <zorv/platform/clock.hpp>
#include <zorv/platform/log.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zorv::acp {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using testing::TempDir;

// Names the directory under the state root that holds every ledger for this key.
const std::string kSessionLedgerFileKey = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kRelayDigest = "733db93c5a38b650794422a480fab67f1dd8f6f40112c360f9814dfaec3bfcbb";  // wss://relay.example
constexpr std::uint64_t kSessionLedgerFileNow = 1'704'067'200;  // the manual clock's wall start

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string slurp_session_ledger_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates the parent directories, then replaces any existing content with text, byte for byte.
void spit(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Every test entry shares agent, cwd and creation time; only session, last use and standing vary.
LedgerEntry entry(std::string session, std::uint64_t last_used, std::optional<StandingHashes> standing = std::nullopt) {
    return LedgerEntry{std::move(session), "codex-acp", "/work/repo", 1'700'000'000, last_used, std::move(standing)};
}

// Returns the first warning from acp::ledger whose message starts with prefix, or an empty string
// when there is none. Callers check the result with empty().
std::string warn_with_prefix(const log::CaptureSink& sink, std::string_view prefix) {
    for (const auto& r : sink.records())
        if (r.level == log::Level::Warn && r.target == "acp::ledger" && r.message.starts_with(prefix)) return r.message;
    return {};
}

// Sorted so that listings compare equal regardless of directory iteration order.
std::vector<std::string> dir_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The path has the form <state>/<key>/sessions-<digest of the name>.json.
TEST(LedgerFilePath, NameRule) {
    const fs::path state = "/state";
    const fs::path relay_file = state / kSessionLedgerFileKey / ("sessions-" + kRelayDigest + ".json");
    struct Case {
        std::string key;
        std::string name;
        bool same_as_relay;
    };
    // Trailing forward slashes are stripped and the key's case is ignored, so the first four cases
    // share one file. A trailing backslash, an upper-case scheme or a leading space each change
    // the name.
    const Case cases[] = {
        {kSessionLedgerFileKey, "wss://relay.example", true},
        {kSessionLedgerFileKey, "wss://relay.example/", true},
        {kSessionLedgerFileKey, "wss://relay.example///", true},
        {"79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798", "wss://relay.example/", true},
        {kSessionLedgerFileKey, "wss://relay.example\\", false},
        {kSessionLedgerFileKey, "WSS://relay.example", false},
        {kSessionLedgerFileKey, " wss://relay.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ledger_file_path(state, c.key, c.name) == relay_file, c.same_as_relay);
        // Only the file name depends on the relay name; the directory comes from the key alone.
        EXPECT_EQ(ledger_file_path(state, c.key, c.name).parent_path(), state / kSessionLedgerFileKey);
    }
    EXPECT_EQ(ledger_file_path(state, kSessionLedgerFileKey, "wss://relay.example\\").filename(),
              "sessions-f3e53c712075646dad24c99ae9cd54152652ddf98eb4270bfae9d9433cb22fc5.json");
    // Another key gives another directory for the same name.
    EXPECT_NE(ledger_file_path(state, std::string(64, 'a'), "x").parent_path(), ledger_file_path(state, kSessionLedgerFileKey, "x").parent_path());
}

TEST(LedgerFileLayout, GoldenBytes) {
    LedgerFile empty;
    // The empty file puts version first, then entries, with two-space indentation and no trailing
    // newline.
    EXPECT_EQ(serialize_ledger(empty), "{\n  \"version\": 1,\n  \"entries\": {}\n}");

    LedgerFile file;
    file.entries["thread:0b6a7c3e-0000-4000-8000-000000000001:ab"] = entry("s-\"1\"", 1'700'000'500);
    file.entries["main:0b6a7c3e-0000-4000-8000-000000000001"] =
        entry("s2", 1'700'000'600, StandingHashes{std::nullopt, std::nullopt, std::nullopt, "g0"});
    file.entries["conversation:0b6a7c3e-0000-4000-8000-000000000001"] = entry("s3", 1'700'000'700, StandingHashes{});
    file.entries["main:0b6a7c3e-0000-4000-8000-000000000002"] = entry("s4", 5, StandingHashes{"p", "t", "r", "g"});
    // Entries appear sorted by key, and within each entry the fields keep one fixed order.
    // standing is left out when absent, written as {} when present but empty, and lists only its
    // set members. Quotes in values are escaped.
    const std::string golden = R"({
  "version": 1,
  "entries": {
    "conversation:0b6a7c3e-0000-4000-8000-000000000001": {
      "session_id": "s3",
      "agent_identity": "codex-acp",
      "cwd": "/work/repo",
      "created_at": 1700000000,
      "last_used_at": 1700000700,
      "standing": {}
    },
    "main:0b6a7c3e-0000-4000-8000-000000000001": {
      "session_id": "s2",
      "agent_identity": "codex-acp",
      "cwd": "/work/repo",
      "created_at": 1700000000,
      "last_used_at": 1700000600,
      "standing": {
        "layer0_goals": "g0"
      }
    },
    "main:0b6a7c3e-0000-4000-8000-000000000002": {
      "session_id": "s4",
      "agent_identity": "codex-acp",
      "cwd": "/work/repo",
      "created_at": 1700000000,
      "last_used_at": 5,
      "standing": {
        "system_prompt": "p",
        "team_instructions": "t",
        "task_thread_rules": "r",
        "layer0_goals": "g"
      }
    },
    "thread:0b6a7c3e-0000-4000-8000-000000000001:ab": {
      "session_id": "s-\"1\"",
      "agent_identity": "codex-acp",
      "cwd": "/work/repo",
      "created_at": 1700000000,
      "last_used_at": 1700000500
    }
  }
})";
    EXPECT_EQ(serialize_ledger(file), golden);
    // Reading the golden text back gives an equal file, keeping the difference between no standing
    // and empty standing.
    auto back = parse_ledger_file(golden);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, file);

    // What is written is what was serialized, and it ends without a newline.
    TempDir dir;
    // Neither a nor b exists yet; persisting creates both.
    const fs::path path = dir.path() / "a" / "b" / "sessions.json";
    ASSERT_TRUE(persist_ledger(path, file));
    EXPECT_EQ(slurp_session_ledger_file(path), golden);
    // Only the ledger file remains, with no temporary file beside it.
    EXPECT_EQ(dir_names(path.parent_path()), std::vector<std::string>{"sessions.json"});

    // A text that is not UTF-8 still leaves a readable file.
    file.entries.begin()->second.cwd = "/bad\xff";
    ASSERT_TRUE(persist_ledger(path, file));
    auto read = parse_ledger_file(slurp_session_ledger_file(path));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->entries.begin()->second.cwd, "/bad\ufffd");
}

TEST(LedgerFileRead, StrictReading) {
    // One complete entry without its closing brace, so each case can append members and then close
    // it.
    const std::string e = R"({"session_id":"s","agent_identity":"a","cwd":"/w","created_at":1,"last_used_at":2)";
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: readable
    };
    // Reading accepts unknown members, a null standing or null standing members, trailing white
    // space and any version number. It rejects missing fields, a field repeated within one object,
    // negative or fractional times, a version beyond 32 bits, a wrong type, trailing text and
    // bytes that are not UTF-8. Errors are matched by substring.
    const Case cases[] = {
        {"valid", R"({"version":1,"entries":{"k":)" + e + "}}}", ""},
        {"version 2 still parses", R"({"version":2,"entries":{}})", ""},
        {"unknown members", R"({"x":[1],"version":1,"entries":{"k":)" + e + R"(,"y":{}}}})", ""},
        {"standing null", R"({"version":1,"entries":{"k":)" + e + R"(,"standing":null}}})", ""},
        {"standing members null or other", R"({"version":1,"entries":{"k":)" + e + R"(,"standing":{"system_prompt":null,"z":1}}}})", ""},
        {"white space after", "{\"version\":1,\"entries\":{}} \t\r\n", ""},
        {"no last_used_at", R"({"version":1,"entries":{"k":{"session_id":"s","agent_identity":"a","cwd":"/w","created_at":1}}})",
         "entries.k: missing field `last_used_at`"},
        {"no entries", R"({"version":1})", "missing field `entries`"},
        {"session_id twice", R"({"version":1,"entries":{"k":{"session_id":"s","session_id":"t","agent_identity":"a","cwd":"/w","created_at":1,"last_used_at":2}}})",
         "duplicate"},
        {"standing member twice", R"({"version":1,"entries":{"k":)" + e + R"(,"standing":{"layer0_goals":"a","layer0_goals":"b"}}}})",
         "duplicate"},
        {"version twice", R"({"version":1,"version":1,"entries":{}})", "duplicate"},
        {"negative time", R"({"version":1,"entries":{"k":{"session_id":"s","agent_identity":"a","cwd":"/w","created_at":-1,"last_used_at":2}}})",
         "invalid"},
        {"fractional time", R"({"version":1,"entries":{"k":{"session_id":"s","agent_identity":"a","cwd":"/w","created_at":1.5,"last_used_at":2}}})",
         "invalid"},
        {"version beyond u32", R"({"version":4294967296,"entries":{}})", "invalid"},
        {"standing of wrong type", R"({"version":1,"entries":{"k":)" + e + R"(,"standing":"x"}}})", "invalid type"},
        {"trailing garbage", R"({"version":1,"entries":{}} x)", "trailing"},
        {"not utf-8", "{\"version\":1,\"entries\":{\"k\xff\":{}}}", "stream did not contain valid UTF-8"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_ledger_file(c.text);
        // The empty text must fail; its message is not checked.
        if (c.name == "empty") {
            EXPECT_FALSE(r);
        } else if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().message;
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
        }
    }

    // A scope key given twice keeps the later entry.
    auto twice = parse_ledger_file(R"({"version":1,"entries":{"k":)" + e + R"(},"k":{"session_id":"later","agent_identity":"a","cwd":"/w","created_at":1,"last_used_at":2}}})");
    ASSERT_TRUE(twice) << twice.error().message;
    ASSERT_EQ(twice->entries.size(), 1u);
    EXPECT_EQ(twice->entries.at("k").session_id, "later");
    // An entry without standing reads back as none, not as empty hashes.
    EXPECT_FALSE(parse_ledger_file(R"({"version":1,"entries":{"k":)" + e + "}}}")->entries.at("k").standing);
}

TEST(LedgerFileRead, BadFilesAreSetAside) {
    platform::ManualClock clock;
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: a directory stands at the path
        std::string warn;
    };
    const Case cases[] = {
        {"bad", "{\"version\":1,\"entries\":{\"k\":{\"session_id\":\"s\"}}}", "unreadable session ledger — setting it aside: "},
        {"garbage", "\x01\x02", "unreadable session ledger — setting it aside: "},
        {"version 2", "{\"version\":2,\"entries\":{}}", "unsupported session ledger version — setting it aside"},
        {"directory", std::nullopt, "cannot read session ledger — starting empty: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir.path() / kSessionLedgerFileKey / "sessions-x.json";
        if (c.content) {
            spit(path, *c.content);
        } else {
            // A non-empty directory at the path makes reading fail.
            fs::create_directories(path / "inside");
        }
        log::CaptureSink sink;
        // Each bad path is renamed to path + ".bak-" + the clock's seconds, one warning naming the
        // path is logged, and the ledger starts empty. Version 2 parses, but it is refused here
        // with a version field.
        auto ledger = load_session_ledger(path, clock);
        EXPECT_EQ(ledger->snapshot(), LedgerFile{});
        const std::string warn = warn_with_prefix(sink, c.warn);
        EXPECT_FALSE(warn.empty());
        EXPECT_EQ(sink.records().size(), 1u);
        for (const auto& r : sink.records()) EXPECT_EQ(r.field("path"), path.string());
        if (c.name == "version 2") {
            EXPECT_EQ(sink.records()[0].field("version"), "2");
        }
        const fs::path aside = path.string() + ".bak-" + std::to_string(kSessionLedgerFileNow);
        EXPECT_FALSE(fs::exists(path));
        ASSERT_TRUE(fs::exists(aside));
        if (c.content) {
            EXPECT_EQ(slurp_session_ledger_file(aside), *c.content);
        } else {
            EXPECT_TRUE(fs::exists(aside / "inside"));
        }

        // The next recording writes a fresh version 1 file and leaves the set-aside one alone.
        ledger->record_session(MainScope{*platform::Uuid::parse("0b6a7c3e-0000-4000-8000-000000000001")}, "s1", "a", "/w");
        auto written = parse_ledger_file(slurp_session_ledger_file(path));
        ASSERT_TRUE(written);
        EXPECT_EQ(written->version, 1u);
        EXPECT_EQ(written->entries.size(), 1u);
        EXPECT_TRUE(fs::exists(aside));
    }

    // A missing file (or directory) starts empty, logs nothing and writes nothing.
    TempDir dir;
    log::CaptureSink sink;
    auto ledger = load_session_ledger(dir.path() / "none" / "sessions.json", clock);
    EXPECT_EQ(ledger->snapshot(), LedgerFile{});
    EXPECT_TRUE(sink.records().empty());
    // Loading creates no directories.
    EXPECT_FALSE(fs::exists(dir.path() / "none"));
}

// A file that cannot be read and cannot be moved aside is never overwritten: this run keeps its
// ledger in memory only.
TEST(LedgerFileRead, UnreadableFileThatStaysIsNotOverwritten) {
    platform::ManualClock clock;
    TempDir dir;
    const fs::path path = dir.path() / "sessions.json";
    const fs::path loop = dir.path() / "loop";
    // The two links point at each other, so opening either path fails.
    fs::create_symlink(loop, path);
    fs::create_symlink(path, loop);  // opening either fails with "too many levels of symbolic links"
    // A directory that already holds an entry sits at the set-aside name, so the rename cannot
    // replace it.
    fs::create_directories(path.string() + ".bak-" + std::to_string(kSessionLedgerFileNow) + "/full");  // the rename target is taken

    log::CaptureSink sink;
    auto ledger = load_session_ledger(path, clock);
    EXPECT_FALSE(warn_with_prefix(sink, "cannot read session ledger — starting empty: ").empty());
    EXPECT_FALSE(warn_with_prefix(sink, "cannot set aside session ledger: ").empty());
    // Three messages: the read failure, the failed rename, and the notice that this run will not
    // persist.
    EXPECT_EQ(sink.find("acp::ledger", "session ledger not persisted this run: the unreadable file could not be set aside").size(),
              1u);

    const MainScope scope{*platform::Uuid::parse("0b6a7c3e-0000-4000-8000-000000000001")};
    // The recording lives in memory only.
    ledger->record_session(scope, "s1", "a", "/w");
    EXPECT_EQ(ledger->ledger_entry_session(scope), "s1");  // kept in memory
    ASSERT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::read_symlink(path), loop);
    // The symlink is left as it was, and nothing whose name begins with .tmp is left in the
    // directory.
    for (const auto& name : dir_names(dir.path())) EXPECT_FALSE(name.starts_with(".tmp")) << name;
}

TEST(LedgerFileBound, KeepsTheMostRecentlyUsed) {
    LedgerFile file;
    // "main:%03d" plus the terminator takes 9 bytes, within 16.
    char key[16];
    // 60 entries share the oldest time; the rest are newer.
    for (int i = 0; i < 300; ++i) {
        // Keys run backwards: i = 0 gets main:299, so the 60 oldest entries (i < 60) are main:240
        // to main:299, each last used at 100. The rest are last used at 1000 + i.
        std::snprintf(key, sizeof key, "main:%03d", 299 - i);
        file.entries[key] = entry("s", i < 60 ? 100 : 1000 + static_cast<std::uint64_t>(i));
    }
    TempDir dir;
    const fs::path path = dir.path() / "sessions.json";
    ASSERT_TRUE(persist_ledger(path, file));

    platform::ManualClock clock;
    auto ledger = load_session_ledger(path, clock);
    auto kept = ledger->snapshot();
    ASSERT_TRUE(kept);
    // 300 entries against a bound of 256 leave 44 to drop, all from the group tied at 100.
    // main:240 through main:283 is exactly 44 keys.
    EXPECT_EQ(kept->entries.size(), 256u);
    // Of the tied keys main:240 .. main:299 the 44 smallest went.
    EXPECT_FALSE(kept->entries.contains("main:240"));
    EXPECT_FALSE(kept->entries.contains("main:283"));
    EXPECT_TRUE(kept->entries.contains("main:284"));
    EXPECT_TRUE(kept->entries.contains("main:299"));
    EXPECT_TRUE(kept->entries.contains("main:000"));
    // Rewritten at load.
    auto rewritten = parse_ledger_file(slurp_session_ledger_file(path));
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(*rewritten, *kept);

    LedgerFile small;
    small.entries["k"] = entry("s", 1);
    // With nothing to drop the prune reports false.
    EXPECT_FALSE(prune_ledger_entries(small));
}

TEST(LedgerFileWrite, FailedWritesLeaveTheFileAndTheNextOneCarriesTheChange) {
    platform::ManualClock clock;
    const MainScope a{*platform::Uuid::parse("0b6a7c3e-0000-4000-8000-00000000000a")};
    const MainScope b{*platform::Uuid::parse("0b6a7c3e-0000-4000-8000-00000000000b")};

    // The parent cannot be created: a regular file stands where a directory should be.
    TempDir dir;
    // A regular file named state blocks creating state/<key>.
    const fs::path blocker = dir.path() / "state";
    spit(blocker, "x");
    const fs::path path = blocker / kSessionLedgerFileKey / "sessions.json";
    auto ledger = load_session_ledger(path, clock);
    {
        log::CaptureSink sink;
        // The write fails with one warning naming the path, but the entry stays in memory.
        ledger->record_session(a, "sa", "agent", "/w");
        const auto warns = sink.records();
        ASSERT_EQ(warns.size(), 1u);
        EXPECT_TRUE(warns[0].message.starts_with("cannot persist session ledger: ")) << warns[0].message;
        EXPECT_EQ(warns[0].field("path"), path.string());
    }
    fs::remove(blocker);
    // With the blocker gone this write succeeds and carries a's earlier entry too, so the file
    // holds two entries.
    ledger->record_session(b, "sb", "agent", "/w");
    auto written = parse_ledger_file(slurp_session_ledger_file(path));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->entries.size(), 2u);

    // The rename fails (a directory holds the name): the old file stays and no temporary is left.
    TempDir dir2;
    const fs::path taken = dir2.path() / "sessions.json";
    // A non-empty directory at the target name makes the final rename fail.
    fs::create_directories(taken / "x");
    log::CaptureSink sink;
    EXPECT_FALSE(persist_ledger(taken, *written));
    EXPECT_FALSE(warn_with_prefix(sink, "cannot persist session ledger: ").empty());
    // Only the directory remains; no temporary file is left.
    EXPECT_EQ(dir_names(dir2.path()), std::vector<std::string>{"sessions.json"});
    // A bare file name has no parent directory and is refused.
    EXPECT_FALSE(persist_ledger("sessions.json", *written));
    EXPECT_FALSE(warn_with_prefix(sink, "cannot persist session ledger: ledger path has no parent directory").empty());
}

TEST(LedgerAdoption, UnderASessionScope) {
    struct Case {
        std::string name;
        std::optional<std::string> scope;
        std::vector<std::string> present;  // ledger names whose files exist, each holding its name
        std::string expect_name;           // the name whose path is the result
        std::optional<std::string> expect_content;
    };
    // Previous relay names exactly as given: one with spaces around it and one empty item.
    const std::vector<std::string> previous{" wss://old.example ", "", "wss://older.example"};
    // A missing or blank scope keeps the relay-named path and copies nothing; tab and the
    // ideographic space count as blank. A scope whose ledger exists is kept. Otherwise the first
    // existing ledger among the relay's and the previous names (trimmed, empties skipped) is
    // copied to the scope path.
    const Case cases[] = {
        {"no scope", std::nullopt, {"wss://old.example"}, "wss://relay.example", std::nullopt},
        {"blank scope", " \t\u3000", {"wss://old.example"}, "wss://relay.example", std::nullopt},
        {"scope ledger exists", " team ", {"team", "wss://relay.example"}, "team", "team"},
        {"relay ledger first", "team", {"wss://relay.example", "wss://older.example"}, "team", "wss://relay.example"},
        {"previous ledger", "team", {"wss://older.example"}, "team", "wss://older.example"},
        {"nothing to adopt", "team", {}, "team", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& name : c.present) spit(ledger_file_path(dir.path(), kSessionLedgerFileKey, name), name);
        const fs::path got = adopt_session_ledger(dir.path(), kSessionLedgerFileKey, "wss://relay.example", c.scope, previous);
        EXPECT_EQ(got, ledger_file_path(dir.path(), kSessionLedgerFileKey, c.expect_name));
        if (c.expect_content) {
            EXPECT_EQ(slurp_session_ledger_file(got), *c.expect_content);
        } else if (c.expect_name == "team") {
            // With nothing to adopt, the scope's file is not created.
            EXPECT_FALSE(fs::exists(got));
        }
        // Sources keep their content: adoption copies and never moves.
        for (const auto& name : c.present) EXPECT_EQ(slurp_session_ledger_file(ledger_file_path(dir.path(), kSessionLedgerFileKey, name)), name);
    }

    // A copy that fails is only logged; the target path is still the answer.
    TempDir dir;
    const fs::path from = ledger_file_path(dir.path(), kSessionLedgerFileKey, "wss://relay.example");
    // A directory at the relay ledger path makes the copy fail.
    fs::create_directories(from);
    log::CaptureSink sink;
    // The relay name with its trailing slash resolves to the same path as from.
    const fs::path got = adopt_session_ledger(dir.path(), kSessionLedgerFileKey, "wss://relay.example/", "team", {});
    EXPECT_EQ(got, ledger_file_path(dir.path(), kSessionLedgerFileKey, "team"));
    const std::string warn = warn_with_prefix(sink, "could not adopt the session ledger: ");
    ASSERT_FALSE(warn.empty());
    // The warning names the source path in its from field.
    EXPECT_EQ(sink.records()[0].field("from"), from.string());
}

}  // namespace
}  // namespace zorv::acp
