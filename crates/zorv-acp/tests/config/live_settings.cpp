/*
 * Tests the live settings file. A strict JSON reader handles prompt, team instructions,
 * task-thread situations and context history. A holder starts from flag values, replaces them with
 * whatever the file says, and keeps its last values when the file cannot be read. Reloads may run
 * on several threads at once, and failure logs are rate-limited through an injectable clock. The
 * last part checks how texts are hashed and turned into a settings-update message when they differ
 * from earlier hashes.
 */
#include <zorv/acp/config/live_settings.hpp>

#include <zorv/platform/log.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

namespace zorv::acp {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;

// Each instance gets its own path from the pid and a counter, and deletes the file when it goes
// out of scope. The counter is a plain int, touched here only from the main thread.
struct LiveFile {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("zorv-live-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".json");
    ~LiveFile() { std::filesystem::remove(path); }
    // Binary mode writes bytes such as \r\n and \xff exactly as given.
    void write(const std::string& content) const { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
    static int& counter() {
        static int c = 0;
        return c;
    }
};

TEST(LiveSettingsFile, ReadableOrNot) {
    struct Case {
        const char* content;
        bool readable;
    };
    // Surrounding whitespace, null and unknown fields are accepted. Wrong types, an array for
    // task_threads, a duplicated key, trailing text, a non-object, an empty file and invalid UTF-8
    // are rejected.
    const Case cases[] = {
        {"{}", true},
        {" {\"system_prompt\": null, \"other\": [1, {\"x\": 2}]}\r\n\t", true},
        {"{\"context_history\": \"LARGE\"}", true},
        {"{\"system_prompt\": 5}", false},
        {"{\"task_threads\": [\"parallel\"]}", false},
        {"{\"team_instructions\": true}", false},
        {"{\"system_prompt\": \"a\", \"system_prompt\": \"b\"}", false},
        {"{} x", false},
        {"[]", false},
        {"", false},
        {"{\"system_prompt\": \"\xff\"}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(parse_live_settings(c.content).has_value(), c.readable);
    }
}

TEST(LiveSettingsHolder, ValuesFromTheFileReplaceTheFlags) {
    LiveFile f;
    f.write(R"({"system_prompt":"  persona  ","team_instructions":"  team  ","task_threads":"parallel, delegation",
                "context_history":" Medium ","ignored":[1]})");
    // Fields in order are task threads, system prompt, team instructions and context history, as
    // the comparison after the empty file confirms.
    LiveSettings initial{{TaskThreadSituation::MultiStep}, "flag prompt", "flag team", ContextHistoryMode::Large};
    auto holder = open_live_settings(f.path, initial, false, false);
    LiveSettings now = holder->current();
    // The system prompt keeps its padding while team instructions are trimmed. task_threads is a
    // comma-separated string, and context_history is matched trimmed and case-insensitively.
    EXPECT_EQ(now.system_prompt, "  persona  ");
    EXPECT_EQ(now.team_instructions, "team");
    EXPECT_EQ(now.task_threads, (std::vector{TaskThreadSituation::Parallel, TaskThreadSituation::Delegation}));
    EXPECT_EQ(now.context_history, ContextHistoryMode::Medium);

    // An empty object resets to the defaults rather than falling back to the flag values.
    f.write("{}");
    now = *reload_live_settings(holder);
    EXPECT_EQ(now, (LiveSettings{{}, std::nullopt, std::nullopt, ContextHistoryMode::Recent}));

    // Whitespace-only texts count as absent.
    f.write(R"({"system_prompt":" \n ","team_instructions":"\t"})");
    now = *reload_live_settings(holder);
    EXPECT_FALSE(now.system_prompt);
    EXPECT_FALSE(now.team_instructions);

    // Pinned prompt and dispatcher mode.
    f.write(R"({"system_prompt":"from file","context_history":"large"})");
    // With both flags set, the flag prompt wins over the file and context history stays Recent,
    // whatever the file or flags say. An empty file still leaves the flag prompt.
    auto pinned = open_live_settings(f.path, initial, true, true);
    EXPECT_EQ(pinned->current().system_prompt, "flag prompt");
    EXPECT_EQ(pinned->current().context_history, ContextHistoryMode::Recent);
    f.write("{}");
    EXPECT_EQ(reload_live_settings(pinned)->system_prompt, "flag prompt");

    // A null holder yields no settings.
    EXPECT_FALSE(reload_live_settings(nullptr));
}

TEST(LiveSettingsHolder, UnreadableFileWarnsOncePerTenMinutes) {
    LiveFile f;
    platform::ManualClock clock;
    const LiveSettings initial{{}, "keep me", std::nullopt, ContextHistoryMode::Recent};
    log::CaptureSink sink;
    // Opening on a missing file already counts as a failure and logs the first warning.
    auto holder = open_live_settings(f.path, initial, false, false, clock);  // missing file
    // One letter per record for this target, in order: W for a warning, D for anything else.
    auto levels = [&] {
        std::string out;
        for (const auto& r : sink.records())
            if (r.target == "acp::live_settings") out += r.level == log::Level::Warn ? 'W' : 'D';
        return out;
    };
    EXPECT_EQ(levels(), "W");
    const auto first = sink.records().front();
    EXPECT_TRUE(first.message.starts_with(
        "live settings unreadable; keeping the last values (repeats are logged at debug for 10 minutes): "))
        << first.message;
    EXPECT_EQ(first.field("path"), f.path.string());

    clock.advance(1s);
    f.write(R"({"system_prompt": 5})");
    // Within the window, further failures log at debug with the shorter message, and the initial
    // prompt is kept.
    holder->reload();
    clock.advance(1s);
    holder->reload();
    EXPECT_EQ(levels(), "WDD");
    EXPECT_TRUE(sink.records().back().message.starts_with("live settings unreadable; keeping the last values: "));
    EXPECT_EQ(holder->current().system_prompt, "keep me");

    // 601 s is past the ten-minute window the message announces, so this failure warns again.
    clock.advance(599s);  // 601 s after the warning
    holder->reload();
    EXPECT_EQ(levels(), "WDDW");

    f.write(R"({"system_prompt":"fresh"})");
    clock.advance(1s);
    // A successful reload returns the new settings and resets the window, so the next failure
    // warns at once.
    EXPECT_EQ(holder->reload().system_prompt, "fresh");
    f.write("{");
    clock.advance(1s);
    holder->reload();
    EXPECT_EQ(levels(), "WDDWW");  // a success clears the window
    EXPECT_EQ(holder->current().system_prompt, "fresh");
}

// Eight threads reload 200 times each while the main thread swaps the file 50 times. rename
// replaces the file whole, so a snapshot with differing prompt and team would mean the holder
// mixed two versions.
TEST(LiveSettingsHolder, ConcurrentReloadsSeeWholeSnapshots) {
    LiveFile f;
    f.write(R"({"system_prompt":"a","team_instructions":"a"})");
    auto holder = open_live_settings(f.path, LiveSettings{}, false, false);
    std::vector<std::thread> threads;
    std::atomic<int> torn{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const auto s = holder->reload();
                if (s.system_prompt != s.team_instructions) ++torn;
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        const std::string v = i % 2 ? "b" : "a";
        // Each temp file gets a fresh counter path; after the rename its destructor finds nothing
        // to remove.
        LiveFile tmp;
        tmp.write("{\"system_prompt\":\"" + v + "\",\"team_instructions\":\"" + v + "\"}");
        std::filesystem::rename(tmp.path, f.path);  // atomic replace, as the desktop app writes it
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST(SettingsUpdate, Messages) {
    const std::string kHead =
        "Your owner updated your settings. Follow these from now on; each part replaces the earlier version in your "
        "instructions.\n\n";
    // Fields are the agent instructions, the team instructions and the task-thread rules, as the
    // messages below name them.
    LiveTexts texts{"persona", "team", std::nullopt};
    // Hashes equal to the current texts mean nothing changed. No previous hashes and no texts
    // leave nothing to say either.
    EXPECT_EQ(render_settings_update(hash_live_texts(texts), texts), std::nullopt);
    EXPECT_EQ(render_settings_update(std::nullopt, LiveTexts{}), std::nullopt);
    // With no previous hashes, each present text is sent whole in its own tag after the header.
    EXPECT_EQ(render_settings_update(std::nullopt, LiveTexts{std::nullopt, "team", std::nullopt}),
              kHead + "<team-instructions>\nteam\n</team-instructions>");

    LiveTexts removed{std::nullopt, "team", std::nullopt};
    // Dropping the first text is announced as removed <agent-instructions>.
    EXPECT_EQ(render_settings_update(hash_live_texts(texts), removed),
              kHead + "Your `<agent-instructions>` were removed.");

    LiveSettings with_rules{{TaskThreadSituation::SideDiscussion}, "persona", std::nullopt, ContextHistoryMode::Recent};
    // Rules are produced only when the second argument is true.
    const LiveTexts rules = live_texts_from_settings(with_rules, true);
    ASSERT_TRUE(rules.task_thread_rules);
    EXPECT_FALSE(live_texts_from_settings(with_rules, false).task_thread_rules);
    // The prompt is unchanged, so only the dropped team instructions and then the new rules
    // appear.
    EXPECT_EQ(render_settings_update(hash_live_texts(texts), rules),
              kHead + "Your `<team-instructions>` were removed.\n\n" +
                  "These rules replace any earlier \"Opening Task Threads Yourself\" rules in `<base>`:\n\n" +
                  *rules.task_thread_rules);
    // Losing the rules yields a notice that they no longer apply, rather than silence.
    EXPECT_EQ(render_settings_update(hash_live_texts(rules), LiveTexts{"persona", std::nullopt, std::nullopt}),
              kHead + "The \"Opening Task Threads Yourself\" rules in `<base>` no longer apply: open a task thread only "
                      "when a human asks for one.");

    const auto hashes = hash_live_texts(LiveTexts{"", std::nullopt, std::nullopt});
    // An empty prompt still hashes to a fixed 64-hex digest; only an absent text has no hash.
    EXPECT_EQ(hashes.system_prompt, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_FALSE(hashes.team_instructions);
    // Standing hashes add the layer 0 goals text, and each is hashed with text_hash.
    const auto standing = compute_standing_hashes(texts, std::string("goals"));
    EXPECT_EQ(standing.layer0_goals, text_hash("goals"));
    EXPECT_EQ(standing.system_prompt, text_hash("persona"));
}

}  // namespace
}  // namespace zorv::acp
