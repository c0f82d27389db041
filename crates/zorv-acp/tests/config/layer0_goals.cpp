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
    EXPECT_EQ(render_layer0_sections(std::string("  ship <v2> & more "), std::nullopt),
              kIntro + "<agent-goal>\n" + kAgentIntro + "\nship &lt;v2&gt; &amp; more\n</agent-goal>");
    EXPECT_EQ(render_layer0_sections(std::string(" \n"), std::string("")), std::nullopt);
    EXPECT_EQ(render_layer0_sections(std::nullopt, std::string("o")),
              kIntro + "<owner-goal>\nYour owner's private layer 0 goal. Only their own agents see it.\no\n</owner-goal>");
    const auto both = render_layer0_sections(std::string("a"), std::string("o"));
    EXPECT_NE(both->find("</agent-goal>\n\n<owner-goal>"), std::string::npos);

    EXPECT_EQ(fixed_layer0_goals(std::string("a"), std::string("o"), false)->reload(),
              render_layer0_sections(std::string("a"), std::nullopt));
    EXPECT_EQ(empty_layer0_goals()->reload(), std::nullopt);
}

TEST(Layer0Goals, FileReRead) {
    const auto path = std::filesystem::temp_directory_path() / ("zorv-l0-" + std::to_string(::getpid()) + ".json");
    auto write = [&](const std::string& s) { std::ofstream(path, std::ios::trunc) << s; };
    write(R"({"agent_goal":" a ","owner_goal":"secret"})");
    auto holder = open_layer0_goals_file(path, false);
    const auto first = holder->reload();
    EXPECT_EQ(first, render_layer0_sections(std::string("a"), std::nullopt));

    platform::log::CaptureSink sink;
    write("{");
    EXPECT_EQ(holder->reload(), first);  // the last good text stays
    write(R"({"agent_goal":"x","agent_goal":"y"})");
    EXPECT_EQ(holder->reload(), first);
    ASSERT_EQ(sink.records().size(), 2u);
    EXPECT_EQ(sink.records()[0].level, platform::log::Level::Debug);
    EXPECT_TRUE(sink.records()[0].message.starts_with("layer 0 goals unreadable; keeping the last values: "));
    EXPECT_EQ(sink.records()[0].field("path"), path.string());

    write("{}");
    EXPECT_EQ(holder->reload(), std::nullopt);
    write(R"({"agent_goal":"back"})");
    EXPECT_TRUE(holder->reload());
    std::filesystem::remove(path);
    EXPECT_EQ(holder->reload(), std::nullopt);  // a missing file clears, silently
    EXPECT_EQ(sink.records().size(), 2u);
}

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
