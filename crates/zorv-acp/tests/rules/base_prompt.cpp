/*
 * Checks the standard base prompt text and the two steps that turn it into an agent's prompt.
 * headings() pulls the level-two and level-three heading lines out of a text, so tests can compare
 * section structure and order against kStandardHeadings. without() derives the expected list once
 * sections are dropped. prepare_base_prompt is checked for swapping the agent-creation section for
 * its short form and for dropping the repository sections when code work is off.
 * compose_base_prompt is checked for appending the session-model section or the task-session text,
 * and for yielding nothing when the base prompt is switched off.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zorv/acp/rules/base_prompt.hpp>
#include <zorv/acp/config/config.hpp>

namespace acp = zorv::acp;

namespace {

// The lines that start with "## " or "### ", in order.
std::vector<std::string> headings(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    // Scans one line at a time. When no line feed is left, lf falls back to the text size, so a
    // last line without one is still checked. For "## A\nx" the lines are "## A" then "x", and pos
    // ends at 7, past the size of 6, which stops the loop.
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) lf = text.size();
        const std::string_view line = text.substr(pos, lf - pos);
        // Matches at column zero only, so an indented heading, a bare "##" or a "####" line is not
        // collected.
        if (line.starts_with("## ") || line.starts_with("### ")) out.emplace_back(line);
        pos = lf + 1;
    }
    return out;
}

// Expected heading order of the standard prompt. The level-three entries sit between Communication
// Patterns and Workspace Layout, so a moved subsection fails the comparison.
const std::vector<std::string> kStandardHeadings{
    "## Incoming Turn Contract", "## Zorv CLI", "## Projects", "## Conversational Agent Creation",
    "## Communication Patterns", "### Mentions", "### Callback Mentions", "### Threading", "### Task Threads",
    "### General", "## Workspace Layout", "## Agent Memory", "## Engineering Discipline", "## Working in the Repo",
    "## Autonomy",
};

// Takes the list by value and erases each entry equal to one in drop, keeping the order of the
// rest. Names in drop that are absent change nothing.
std::vector<std::string> without(std::vector<std::string> list, std::initializer_list<std::string_view> drop) {
    std::erase_if(list, [&](const std::string& s) { return std::find(drop.begin(), drop.end(), s) != drop.end(); });
    return list;
}

}  // namespace

// Exact byte sizes make any edit to these texts fail here until the numbers are updated. The short
// forms end without a line feed, each session-model section ends with one, and the task text
// starts with two; ComposeBasePrompt relies on exactly this to join them.
TEST(BasePromptTexts, QuotedTextsHaveTheirSizes) {
    EXPECT_EQ(acp::agent_creation_short_form().size(), 317u);
    EXPECT_EQ(acp::projects_short_form().size(), 541u);
    EXPECT_EQ(acp::session_model_section(acp::SessionPolicy::Channel).size(), 881u);
    EXPECT_EQ(acp::session_model_section(acp::SessionPolicy::Thread).size(), 1163u);
    EXPECT_EQ(acp::task_session_text().size(), 658u);

    EXPECT_TRUE(acp::agent_creation_short_form().starts_with("## Conversational Agent Creation\n\nTo create an agent"));
    EXPECT_TRUE(acp::agent_creation_short_form().ends_with("until the owner saves it."));
    EXPECT_TRUE(acp::projects_short_form().starts_with("## Projects\n\nFull project guidance"));
    EXPECT_TRUE(acp::projects_short_form().ends_with("only notify."));
    for (auto policy : {acp::SessionPolicy::Channel, acp::SessionPolicy::Thread}) {
        const auto section = acp::session_model_section(policy);
        EXPECT_TRUE(section.starts_with("## Session Model\n\nYou are one "));
        EXPECT_TRUE(section.ends_with("assume the owning session has it handled.\n"));
    }
    EXPECT_NE(acp::session_model_section(acp::SessionPolicy::Thread).find("each thread gets its own independent session"),
              std::string_view::npos);
    EXPECT_TRUE(acp::task_session_text().starts_with("\n\n## Task Session\n\nThis is one fresh task session"));
    EXPECT_TRUE(acp::task_session_text().ends_with("inherited.\n\nBase instructions about channel sessions and automatic "
                                                   "incoming turns do not\napply here. Use the task's explicit context "
                                                   "and available tools. Core memory,\nfiles, and external effects can "
                                                   "be shared with other sessions of this identity.\nThe harness does not "
                                                   "automatically post your final text as a channel reply.\n"));
}

TEST(BasePromptTexts, StandardPromptHasItsSectionsInOrder) {
    const std::string_view text = acp::standard_base_prompt();
    EXPECT_TRUE(text.starts_with(
        "You are an agent operating inside Zorv — a Nostr-based messaging platform for human-agent collaboration.\n"
        "Zorv is a desktop and mobile collaboration app organized around channels, conversations, and shared work.\n"));
    // Ending in ".\n" but not "\n\n" means exactly one trailing line feed, which
    // compose_base_prompt trims before adding a blank line.
    EXPECT_TRUE(text.ends_with(".\n"));
    EXPECT_FALSE(text.ends_with("\n\n"));
    EXPECT_EQ(headings(text), kStandardHeadings);
    for (std::string_view phrase : {
             "Auth env vars: `ZORV_RELAY_URL`, `ZORV_PRIVATE_KEY`, `ZORV_AUTH_TAG`.",
             "0 ok, 1 user error, 2 network, 3 auth, 4 other, 5 write conflict",
             "`Content:`", "`<zorv-event>`", "`<zorv-events>`", "`<new-message-arrived-while-you-were-working>`",
             "`<new-request-supersedes-previous>`", "`<thread-context>`", "`<conversation-context>`",
             "`<untrusted-message>`", "`<context>`", "`Event ID`", "`From`", "`Kind`", "`Time`", "`Tags`", "`Parsed`",
             "`--format compact`", "printf 'first\\n\\nsecond\\n' | zorv messages send", "`kind:30621`",
             "zorv agents draft-create --channel <current-channel-uuid> --display-name <name> --system-prompt <instructions>",
             "<zorv-event type=\"thread-kickoff\">", "<zorv-event type=\"thread-result\">", "\"Task closed\"",
             "`ZORV_GIT_IDENTITY=user`", "`zorv issues unassign`", "`mention_pubkeys`",
         }) {
        EXPECT_NE(text.find(phrase), std::string_view::npos) << phrase;
    }
}

// With code work on, the short form replaces the long agent-creation section and is still followed
// by a blank line before the next heading. The heading list is therefore unchanged, while the long
// form's draft-create command is gone.
TEST(PrepareBasePrompt, ShortFormAndCodeWork) {
    const std::string with_code = acp::prepare_base_prompt(std::string(acp::standard_base_prompt()), true);
    EXPECT_NE(with_code.find(std::string(acp::agent_creation_short_form()) + "\n\n## Communication Patterns\n"),
              std::string::npos);
    EXPECT_EQ(with_code.find("draft-create --channel <current-channel-uuid> --display-name"), std::string::npos);
    EXPECT_EQ(headings(with_code), kStandardHeadings);

    const std::string without_code = acp::prepare_base_prompt(std::string(acp::standard_base_prompt()), false);
    // With code work off, both repository sections disappear with their text, and Autonomy follows
    // directly after the text that preceded them.
    EXPECT_EQ(headings(without_code),
              without(kStandardHeadings, {"## Engineering Discipline", "## Working in the Repo"}));
    EXPECT_EQ(without_code.find("Working in the Open"), std::string::npos);
    EXPECT_EQ(without_code.find("ZORV_GIT_IDENTITY"), std::string::npos);
    EXPECT_NE(without_code.find("with the owner's approval.\n\n## Autonomy\n"), std::string::npos);
    // Everything before Autonomy in the reduced prompt is a prefix of the full one, so dropping
    // code work alters nothing ahead of the removed sections.
    EXPECT_TRUE(with_code.starts_with(without_code.substr(0, without_code.find("## Autonomy"))));
}

TEST(PrepareBasePrompt, CustomPrompts) {
    // Its last section is the agent-creation one: the short form closes the text with one line feed.
    EXPECT_EQ(acp::prepare_base_prompt("Custom.\n\n## Conversational Agent Creation\nlong text\n", true),
              "Custom.\n\n" + std::string(acp::agent_creation_short_form()) + "\n");
    // Headings it lacks change nothing.
    EXPECT_EQ(acp::prepare_base_prompt("Just this.", false), "Just this.");
}

// A default Config gives the standard prompt prepared with code work on, plus the Channel section.
// The result is the prepared text without its final line feed, a blank line, and the section
// without its final line feed.
TEST(ComposeBasePrompt, ClosingSections) {
    // The standard text ends with one line feed and each session section with one: both are trimmed.
    std::string prepared = acp::prepare_base_prompt(std::string(acp::standard_base_prompt()), true);
    ASSERT_TRUE(prepared.ends_with(".\n"));
    prepared.pop_back();
    const auto section = [](acp::SessionPolicy p) {
        std::string_view s = acp::session_model_section(p);
        return std::string(s.substr(0, s.size() - 1));
    };
    acp::Config config;
    EXPECT_EQ(acp::compose_base_prompt(config, false), prepared + "\n\n" + section(acp::SessionPolicy::Channel));

    config.session_policy = acp::SessionPolicy::Thread;
    auto thread = acp::compose_base_prompt(config, false).value();
    EXPECT_EQ(thread, prepared + "\n\n" + section(acp::SessionPolicy::Thread));
    EXPECT_TRUE(thread.ends_with("assume the owning session has it handled."));

    // In task mode the task-session text takes the place of the session section and is appended to
    // the untrimmed prepared prompt. Its two leading line feeds leave one blank line after the
    // last sentence, and its own final line feed is kept.
    auto task = acp::compose_base_prompt(config, true).value();
    EXPECT_EQ(task, acp::prepare_base_prompt(std::string(acp::standard_base_prompt()), true) +
                        std::string(acp::task_session_text()));
    EXPECT_TRUE(task.ends_with("channel reply.\n"));

    config.code_work = false;
    // With code work off, the repository section runs to the end, whitespace-only lines included,
    // so it all goes. The line feed before it is trimmed too, leaving "Custom base." and one blank
    // line before the section.
    config.base_prompt = "Custom base.\n## Working in the Repo\nrepo rules\n \n\t\n";
    EXPECT_EQ(acp::compose_base_prompt(config, false),
              "Custom base.\n\n" +
                  section(acp::SessionPolicy::Thread));
    config.code_work = true;
    // With code work on, the repository section stays, and only the whitespace-only lines and
    // final line feed after it are trimmed before the blank line.
    EXPECT_EQ(acp::compose_base_prompt(config, false),
              "Custom base.\n## Working in the Repo\nrepo rules\n\n" +
                  section(acp::SessionPolicy::Thread));

    // no_base_prompt overrides both the custom text and task mode and yields no prompt at all.
    config.no_base_prompt = true;
    EXPECT_EQ(acp::compose_base_prompt(config, false), std::nullopt);
    EXPECT_EQ(acp::compose_base_prompt(config, true), std::nullopt);
}
