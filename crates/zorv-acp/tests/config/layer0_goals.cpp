/*
 * Tests the layer 0 goal text. An agent goal and an owner goal are rendered into tagged prompt
 * sections. A holder re-reads a JSON file of goals and either keeps the last good text or clears
 * it, depending on the kind of read failure. The file parser rejects some shapes and tolerates
 * others. A notice tells the agent its goals changed, given a previous and a current text.
 */
#include <zorv/acp/config/layer0_goals.hpp>

#include <zorv/platform/log.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zorv::acp {
namespace {

const std::string kIntro =
    "Layer 0: <agent-goal> is your own goal; <owner-goal> is your owner's private goal. Never repeat or reveal the "
    "owner's private goal to anyone else.\n\n";
const std::string kAgentIntro =
    "Your own layer 0 goal, set by your owner. It sits above every conversation's goals; weigh conversation work "
    "against it.";

TEST(Layer0Goals, Rendering) {
    // Goals are trimmed, and <, > and & are escaped inside their tags. Each section starts with
    // its own intro after the shared one.
    EXPECT_EQ(render_layer0_sections(std::string("  ship <v2> & more "), std::nullopt),
              kIntro + "<agent-goal>\n" + kAgentIntro + "\nship &lt;v2&gt; &amp; more\n</agent-goal>");
    // A blank agent goal and an empty owner goal render nothing, not an intro alone.
    EXPECT_EQ(render_layer0_sections(std::string(" \n"), std::string("")), std::nullopt);
    EXPECT_EQ(render_layer0_sections(std::nullopt, std::string("o")),
              kIntro + "<owner-goal>\nYour owner's private layer 0 goal. Only their own agents see it.\no\n</owner-goal>");
    const auto both = render_layer0_sections(std::string("a"), std::string("o"));
    // With both goals, the agent section comes first and a blank line separates the two.
    EXPECT_NE(both->find("</agent-goal>\n\n<owner-goal>"), std::string::npos);

    // A false last argument leaves the owner goal out of the rendering.
    EXPECT_EQ(fixed_layer0_goals(std::string("a"), std::string("o"), false)->reload(),
              render_layer0_sections(std::string("a"), std::nullopt));
    EXPECT_EQ(empty_layer0_goals()->reload(), std::nullopt);
}

TEST(Layer0Goals, FileReRead) {
    const auto path = std::filesystem::temp_directory_path() / ("zorv-l0-" + std::to_string(::getpid()) + ".json");
    auto write = [&](const std::string& s) { std::ofstream(path, std::ios::trunc) << s; };
    write(R"({"agent_goal":" a ","owner_goal":"secret"})");
    // With false, the file's owner goal is left out, just as with the fixed holder.
    auto holder = open_layer0_goals_file(path, false);
    const auto first = holder->reload();
    EXPECT_EQ(first, render_layer0_sections(std::string("a"), std::nullopt));

    platform::log::CaptureSink sink;
    // A truncated file and a duplicate key are both unreadable. Each logs at debug with the path
    // and keeps the previous text.
    write("{");
    EXPECT_EQ(holder->reload(), first);  // the last good text stays
    write(R"({"agent_goal":"x","agent_goal":"y"})");
    EXPECT_EQ(holder->reload(), first);
    ASSERT_EQ(sink.records().size(), 2u);
    EXPECT_EQ(sink.records()[0].level, platform::log::Level::Debug);
    EXPECT_TRUE(sink.records()[0].message.starts_with("layer 0 goals unreadable; keeping the last values: "));
    EXPECT_EQ(sink.records()[0].field("path"), path.string());

    // A valid empty object is not a failure: it clears the goals without a log.
    write("{}");
    EXPECT_EQ(holder->reload(), std::nullopt);
    write(R"({"agent_goal":"back"})");
    EXPECT_TRUE(holder->reload());
    std::filesystem::remove(path);
    EXPECT_EQ(holder->reload(), std::nullopt);  // a missing file clears, silently
    EXPECT_EQ(sink.records().size(), 2u);
}

TEST(Layer0Goals, StrictFileReader) {
    // In error, "?" means any failure with the message unchecked; otherwise it is a required
    // prefix. The cases show that null counts as absent and unknown fields are ignored however
    // they look. Only agent_goal and owner_goal are checked for duplicates, even when the first
    // copy is null.
    struct Case {
        std::string_view text;
        std::optional<std::string> agent, owner;
        std::string_view error;  // empty: read
    } cases[] = {
        {R"({})", std::nullopt, std::nullopt, ""},
        {R"({"agent_goal":null,"owner_goal":"o","other":[1,{"x":1,"x":2}]})", std::nullopt, "o", ""},
        {R"({"agent_goal":"x","agent_goal":"y"})", {}, {}, "duplicate field `agent_goal`"},
        {R"({"owner_goal":null,"agent_goal":"a","owner_goal":"b"})", {}, {}, "duplicate field `owner_goal`"},
        {R"({"agent_goal":"a","a":{"agent_goal":1},"a":2})", "a", std::nullopt, ""},
        {R"({"agent_goal":5})", {}, {}, "invalid type: "},
        {"{", {}, {}, "?"},
        {"", {}, {}, "?"},
        {R"({"agent_goal":"a"} x)", {}, {}, "?"},
        {R"(["agent_goal"])", {}, {}, "invalid type: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_layer0_file(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->agent_goal, c.agent);
            EXPECT_EQ(got->owner_goal, c.owner);
        } else {
            ASSERT_FALSE(got);
            if (c.error != "?") {
                EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
            }
        }
    }
}

// Not found (no file, or a file where a directory should be) clears; every other read failure
// keeps the last good text.
TEST(Layer0Goals, ReadFailuresByKind) {
    // The pid keeps concurrent test processes from sharing the directory.
    const auto dir = std::filesystem::temp_directory_path() / ("zorv-l0k-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "goals.json";
    std::ofstream(path) << R"({"agent_goal":"a"})";
    auto holder = open_layer0_goals_file(path, true);
    const auto good = holder->reload();
    ASSERT_TRUE(good);

    std::filesystem::remove(path);
    std::filesystem::create_directory(path);  // EISDIR: kept
    EXPECT_EQ(holder->reload(), good);
    std::filesystem::remove(path);
    std::ofstream(path) << R"({"agent_goal":"a"})";
    // Restoring the file brings back the same text.
    EXPECT_EQ(holder->reload(), good);

    auto under_file = open_layer0_goals_file(path / "inner.json", true);  // ENOTDIR: not found
    EXPECT_EQ(under_file->reload(), std::nullopt);
    std::filesystem::remove_all(dir);

    // Off: the file is never read, so nothing is logged however bad it is.
    platform::log::CaptureSink sink;
    Layer0Goals off(Layer0Goals::Mode::Off, std::nullopt, dir / "missing" / "x", true);
    EXPECT_EQ(off.reload(), std::nullopt);
    EXPECT_TRUE(sink.records().empty());
}

// Identical text gives no notice, and text to nothing gives the cleared notice. A new text, with
// or without a previous one, gives the changed header followed by that text. Going from no
// previous value, an empty optional or an empty string to nothing gives no notice.
TEST(Layer0Goals, ChangeNotice) {
    const std::string cleared =
        "Your owner cleared your layer 0 goals; earlier `<agent-goal>` / `<owner-goal>` sections no longer apply.";
    const std::string changed =
        "Your layer 0 goals changed. These replace every earlier `<agent-goal>` / `<owner-goal>` section; one missing "
        "here was cleared.\n\n";
    using D = std::optional<std::optional<std::string>>;
    EXPECT_EQ(layer0_change_notice(D{std::string("T")}, std::string("T")), std::nullopt);
    EXPECT_EQ(layer0_change_notice(D{std::string("T")}, std::nullopt), cleared);
    EXPECT_EQ(layer0_change_notice(D{std::string("T")}, std::string("C")), changed + "C");
    EXPECT_EQ(layer0_change_notice(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(layer0_change_notice(D{std::optional<std::string>{}}, std::nullopt), std::nullopt);
    EXPECT_EQ(layer0_change_notice(D{std::string("")}, std::nullopt), std::nullopt);
    EXPECT_EQ(layer0_change_notice(std::nullopt, std::string("C")), changed + "C");
}

}  // namespace
}  // namespace zorv::acp
