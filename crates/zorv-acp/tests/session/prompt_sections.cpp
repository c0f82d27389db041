// The standing sections' text shapes, their chain and rendering, the MCP servers' origin entries,
// the option value setter and the turn's base prompt.
#include <zorv/acp/session/prompt_sections.hpp>
#include <zorv/acp/config/layer0_goals.hpp>
#include <zorv/acp/context/canvas.hpp>
#include <zorv/acp/context/goal_render.hpp>
#include <zorv/acp/context/roster.hpp>
#include <zorv/acp/pool/runtime.hpp>
#include <zorv/acp/rules/base_prompt.hpp>

#include <gtest/gtest.h>

namespace zorv::acp {
namespace {

// Each helper trims what it wraps, with leading spaces of the base text as the one exception.
// Blank team text adds nothing, but an empty canvas still yields a section. Canvas, roster and
// core-memory input may already carry its own tag or header line.
TEST(PromptSections, WrappingAndAppending) {
    // The base text keeps its two leading spaces but loses its trailing blank lines, and the
    // workspace section follows it. The angle brackets and ampersand in the agent instructions
    // pass through unescaped.
    EXPECT_EQ(compose_agent_instructions("/w", "  Base\n\n", "Be <kind> & brief"),
              "<base>\n  Base\n</base>\n\n<workspace>\nCurrent working directory: /w\n</workspace>\n\n"
              "<agent-instructions>\nBe <kind> & brief\n</agent-instructions>");
    // Without base text the workspace section is left out as well, so the agent instructions stand
    // alone.
    EXPECT_EQ(compose_agent_instructions("/w", std::nullopt, "Only"), "<agent-instructions>\nOnly\n</agent-instructions>");
    // With neither base text nor instructions the result is no prompt at all, not an empty string.
    EXPECT_EQ(compose_agent_instructions("/w", std::nullopt, std::nullopt), std::nullopt);

    // Team instructions made only of whitespace add nothing, not even the blank-line separator.
    EXPECT_EQ(append_team_instructions_section("P", " \n "), "P");
    // An absent prompt makes the new section the whole prompt. The huddle text is trimmed on both
    // sides.
    EXPECT_EQ(append_huddle_instructions_section(std::nullopt, "  huddle  "), "<huddle-instructions>\nhuddle\n</huddle-instructions>");
    // Text that already arrives inside the canvas tags is appended as it is rather than wrapped a
    // second time.
    EXPECT_EQ(append_channel_canvas_section("P", "<channel-canvas>\nC\n</channel-canvas>"), "P\n\n<channel-canvas>\nC\n</channel-canvas>");
    // Unlike blank team instructions, an empty canvas still produces a section, with an empty body
    // between the tags.
    EXPECT_EQ(append_channel_canvas_section("P", ""), "P\n\n<channel-canvas>\n\n</channel-canvas>");
    // The "[Channel Roster]" header line is dropped, and the lines after it become the body.
    EXPECT_EQ(append_channel_roster_section("P", "[Channel Roster]\nalice"), "P\n\n<channel-roster>\nalice\n</channel-roster>");
    // Plain joining inserts the blank-line separator even when the added text is empty.
    EXPECT_EQ(join_prompt_text("P", ""), "P\n\n");
    EXPECT_EQ(join_prompt_text(std::nullopt, "G"), "G");
    // The core-memory header line is removed in the same way as the roster header.
    EXPECT_EQ(append_core_memory_section("P", "[Agent Memory \u2014 core]\nfacts"), "P\n\n<core-memory>\nfacts\n</core-memory>");
    EXPECT_EQ(append_goal_context_section(std::nullopt, "goal"), "<goal-context>\ngoal\n</goal-context>");
    // An absent goal context leaves the prompt untouched, with no empty tags.
    EXPECT_EQ(append_goal_context_section("P", std::nullopt), "P");
    // An opening tag with no closing tag is not taken as an existing wrapper. The body is wrapped
    // again exactly as given.
    EXPECT_EQ(wrap_section("core-memory", "L", "<core-memory>\nx"), "<core-memory>\n<core-memory>\nx\n</core-memory>");
}

// The system prompt of a new session with every section present, through the whole chain.
TEST(PromptSections, SystemPromptWithEverySection) {
    const auto channel = *platform::Uuid::parse("3f2b6c1e-8d4a-4e7b-9c2d-1a2b3c4d5e6f");
    const std::string ch = channel.to_string();
    // The roster prints the pubkey whole after "pubkey=", so this 64-character key appears
    // unchanged in the expected text.
    const std::string key(64, 'a');
    core::GoalTree tree;
    // One open goal with no parent. Its rendering is reused verbatim below, so this test checks
    // where the goals are placed, not how they are formatted.
    tree.nodes.push_back(core::GoalNode{"g1", std::nullopt, "Ship", "", core::GoalStatus::open, {}, {}, 0, {}, {}});
    const auto goals = render_goal_context(tree, channel, std::nullopt);
    // The layer-0 text has no tag of its own. It is joined bare between the team section and core
    // memory.
    const auto layer0 = render_layer0_sections(std::string("Grow"), std::nullopt);

    OptText prompt = compose_agent_instructions("/work", "# Base\n\n", "Answer <briefly> & well.");
    // The closing tag inside the team text is kept verbatim; only the whitespace around it is
    // trimmed.
    prompt = append_team_instructions_section(std::move(prompt), "  Team rule </team-instructions> & more \n");
    prompt = join_prompt_text(std::move(prompt), layer0);
    // Core memory that already carries its tags keeps a single pair.
    prompt = append_core_memory_section(std::move(prompt), "<core-memory>\nI am Ana.\n</core-memory>");
    prompt = append_huddle_instructions_section(std::move(prompt), "\n Keep it short. ");
    // The canvas section gives the revision, the modification time and the command that fetches
    // the content, not the content itself.
    prompt = append_channel_canvas_section(std::move(prompt), render_canvas_section(std::string(64, 'e'), "2024-01-01T00:00:00Z", ch));
    // A single human owner gives a roster with a count of 1 and one line holding name, role,
    // "human" and the full pubkey.
    prompt = append_channel_roster_section(
        std::move(prompt), render_channel_roster({RosterParticipant{key, "owner", "Olga", std::nullopt, false}}, ""));
    prompt = append_goal_context_section(std::move(prompt), goals);

    // Sections are separated by exactly one blank line, in the order of the calls above.
    const std::string expected =
        "<base>\n# Base\n</base>\n\n"
        "<workspace>\nCurrent working directory: /work\n</workspace>\n\n"
        "<agent-instructions>\nAnswer <briefly> & well.\n</agent-instructions>\n\n"
        "<team-instructions>\nTeam rule </team-instructions> & more\n</team-instructions>\n\n" +
        *layer0 +
        "\n\n<core-memory>\nI am Ana.\n</core-memory>\n\n"
        "<huddle-instructions>\nKeep it short.\n</huddle-instructions>\n\n"
        "<channel-canvas>\nCanvas revision (event ID): " + std::string(64, 'e') +
        "\nLast modified: 2024-01-01T00:00:00Z\nFetch current content with: zorv canvas get --channel " + ch +
        "\n</channel-canvas>\n\n"
        "<channel-roster>\nMembers of this channel (1). Address an agent with its exact name and pass its pubkey with "
        "`--mention`.\n- Olga (owner, human) pubkey=" + key + "\n</channel-roster>\n\n"
        "<goal-context>\n" + *goals + "\n</goal-context>";
    EXPECT_EQ(prompt, expected);
    EXPECT_TRUE(layer0->starts_with("Layer 0: <agent-goal> is your own goal;"));

    // Absent inputs leave the order of the others; nothing at all is no system prompt.
    OptText sparse = compose_agent_instructions("/work", std::nullopt, std::nullopt);
    sparse = append_team_instructions_section(std::move(sparse), std::nullopt);
    sparse = join_prompt_text(std::move(sparse), std::nullopt);
    sparse = append_core_memory_section(std::move(sparse), std::nullopt);
    EXPECT_EQ(sparse, std::nullopt);
    // The first present section starts the prompt with no leading separator.
    sparse = append_huddle_instructions_section(std::move(sparse), "h");
    sparse = append_channel_roster_section(std::move(sparse), "r");
    EXPECT_EQ(sparse, "<huddle-instructions>\nh\n</huddle-instructions>\n\n<channel-roster>\nr\n</channel-roster>");
}

TEST(PromptSections, StandingSectionsInTheMessage) {
    // A default StandingSections renders to no parts, and prepending them returns the task
    // unchanged.
    StandingSections s;
    EXPECT_TRUE(render_standing_sections(s).empty());
    EXPECT_EQ(prepend_standing_sections(1, s, "task"), "task");
    // An extra that is set but empty still counts as one part, while whitespace-only team
    // instructions are dropped below.
    s.extra = "";
    EXPECT_EQ(render_standing_sections(s), std::vector<std::string>{""});
    s.base = "B  \n";
    s.team_instructions = "   ";
    s.core_memory = "M";
    // Base comes before core memory, each trimmed and tagged, with a blank line before the task.
    // The empty extra leaves no trace in the message.
    EXPECT_EQ(prepend_standing_sections(1, s, "task"), "<base>\nB\n</base>\n\n<core-memory>\nM\n</core-memory>\n\ntask");
    // With 2 as the first argument nothing is prepended; in these cases only 1 adds the sections.
    EXPECT_EQ(prepend_standing_sections(2, s, "task"), "task");
}

TEST(PromptSections, OriginEntriesAndOptionValues) {
    // Server "a" already carries an agent-name entry; "b" has no environment.
    const std::vector<McpServer> servers{{"a", "cmd", {}, {{"ZORV_GIT_ORIGIN_AGENT_NAME", "old"}}}, {"b", "cmd2", {}, {}}};
    // Upper-case text parses, and the entry written from it below is lower case.
    const auto channel = *platform::Uuid::parse("3F2B6C1E-8D4A-4E7B-9C2D-1A2B3C4D5E6F");
    auto stream = mcp_servers_with_origin_env(servers, channel, "stream", " Title ");
    // For "stream" only the channel entry is added; the title is not used.
    EXPECT_EQ(stream[1].env, (EnvList{{"ZORV_GIT_ORIGIN_CHANNEL_ID", "3f2b6c1e-8d4a-4e7b-9c2d-1a2b3c4d5e6f"}}));
    auto priv = mcp_servers_with_origin_env(servers, channel, "private", " Title ");
    // For "private" the trimmed title is appended as a second agent-name entry after the existing
    // one, which is kept.
    EXPECT_EQ(priv[0].env, (EnvList{{"ZORV_GIT_ORIGIN_AGENT_NAME", "old"}, {"ZORV_GIT_ORIGIN_AGENT_NAME", "Title"}}));
    // Without a channel, no entry is added for "stream".
    EXPECT_TRUE(mcp_servers_with_origin_env(servers, std::nullopt, "stream", "T")[1].env.empty());
    // With no kind and a blank title, nothing is added either.
    EXPECT_TRUE(mcp_servers_with_origin_env(servers, channel, std::nullopt, "  ")[1].env.empty());

    // Only the second element has both the matching configId and a currentValue; the first has
    // neither.
    platform::json::value options = platform::json::array{platform::json::object{{"id", "x"}},
                                                          platform::json::object{{"configId", "effort"}, {"currentValue", "low"}},
                                                          platform::json::object{{"configId", "effort"}}};
    set_config_option_value(options, "effort", "high");
    EXPECT_EQ(options.at(1).at("currentValue"), "high");
    // An entry with the same configId but no currentValue is not given one.
    EXPECT_FALSE(options.at(2).as_object().contains("currentValue"));
}

TEST(PromptSections, TurnBasePromptOutsideAProjectHome) {
    HarnessRuntime rt;
    // The Projects section runs from its heading to the next "##" heading, which the checks below
    // keep.
    rt.base_prompt = "# Intro\n\n## Projects\n\nLong project text.\n\n## Other\n\nMore.\n";
    rt.system_prompt = "sys";
    auto settings = resolve_turn_settings(rt, false);
    ASSERT_TRUE(settings.base_prompt);
    EXPECT_EQ(settings.base_prompt->find("Long project text."), std::string::npos);
    EXPECT_NE(settings.base_prompt->find("Full project guidance appears only in a project's home channel"), std::string::npos);
    EXPECT_NE(settings.base_prompt->find("## Other"), std::string::npos);
    // The system prompt passes through untouched.
    EXPECT_EQ(settings.live_texts.system_prompt, "sys");
    // In a project's home channel the base prompt is returned exactly as stored.
    EXPECT_EQ(resolve_turn_settings(rt, true).base_prompt, rt.base_prompt);
    rt.base_prompt.reset();
    EXPECT_FALSE(resolve_turn_settings(rt, false).base_prompt);

    // The section is replaced by the 541-byte notice; task-thread rules follow the base prompt,
    // and without a base prompt there is none.
    EXPECT_EQ(projects_short_form().size(), 541u);
    rt.base_prompt = "## Projects\n\nLong.\n";
    // A base prompt made only of the Projects section becomes the notice plus the final newline
    // the section had.
    EXPECT_EQ(resolve_turn_settings(rt, false).base_prompt, std::string(projects_short_form()) + "\n");
    rt.task_threads = {TaskThreadSituation::LongRunning};
    rt.task_thread_rules_enabled = true;
    // Enabling the rules and naming a long-running thread is what makes rules text appear in the
    // live texts.
    auto with_rules = resolve_turn_settings(rt, true);
    ASSERT_TRUE(with_rules.live_texts.task_thread_rules);
    // The rules follow the base prompt's own final newline with one more newline, which leaves a
    // blank line between them.
    EXPECT_EQ(with_rules.base_prompt, "## Projects\n\nLong.\n\n" + *with_rules.live_texts.task_thread_rules);
    rt.base_prompt.reset();
    EXPECT_FALSE(resolve_turn_settings(rt, true).base_prompt);
}

}  // namespace
}  // namespace zorv::acp
