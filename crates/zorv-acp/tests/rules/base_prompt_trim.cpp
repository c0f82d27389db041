/*
 * Table-driven checks of trim_base_prompt. It looks for the first line that equals a heading apart
 * from trailing white space, then drops that section or puts a replacement in its place. When no
 * line matches, it returns the text unchanged and logs at debug level.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <zorv/acp/rules/base_prompt_trim.hpp>
#include <zorv/platform/log.hpp>

namespace acp = zorv::acp;
namespace log = zorv::platform::log;

TEST(TrimBasePrompt, ReplacesOrRemovesOneSection) {
    struct Case {
        const char* what;
        std::string text;
        std::string heading;
        std::optional<std::string> replacement;
        std::string expected;
    };
    // Section A ends with a blank line, and section B holds a level-three subsection and a bare
    // "##" line. The cases show these stay with B, and only the next unindented "## " line ends
    // it. Removing A drops "## A\na1\n\n", blank line included.
    const std::string doc = "intro\n## A\na1\n\n## B\nb1\n### B.1\nb2\n##\nb3\n## C\nc1\n";
    const Case cases[] = {
        {"removes a middle section", doc, "## A", std::nullopt, "intro\n## B\nb1\n### B.1\nb2\n##\nb3\n## C\nc1\n"},
        {"subsections and a bare ## go with their section", doc, "## B", std::nullopt, "intro\n## A\na1\n\n## C\nc1\n"},
        {"removes the last section", doc, "## C", std::nullopt, "intro\n## A\na1\n\n## B\nb1\n### B.1\nb2\n##\nb3\n"},
        {"replacement before more text ends with two line feeds", doc, "## A", "## A\nshort",
         "intro\n## A\nshort\n\n## B\nb1\n### B.1\nb2\n##\nb3\n## C\nc1\n"},
        {"replacement at the end ends with one line feed", doc, "## C", "## C\nshort",
         "intro\n## A\na1\n\n## B\nb1\n### B.1\nb2\n##\nb3\n## C\nshort\n"},
        {"a level-three heading can be a section of its own", doc, "### B.1", std::nullopt,
         "intro\n## A\na1\n\n## B\nb1\n## C\nc1\n"},
        {"trailing spaces on the heading line", "x\n## A  \t\na\n## B\n", "## A", std::nullopt, "x\n## B\n"},
        {"trailing Unicode white space on the heading line", "x\n## A\u00a0\u3000\na\n## B\n", "## A", std::nullopt,
         "x\n## B\n"},
        {"an indented heading is not found", "x\n  ## A\na\n## B\n", "## A", std::nullopt, "x\n  ## A\na\n## B\n"},
        {"a longer heading is not the heading", "x\n## A and more\na\n", "## A", "r", "x\n## A and more\na\n"},
        {"an indented ## line does not end the section", "## A\na\n ## B\nb\n## C\n", "## A", "r", "r\n\n## C\n"},
        {"the first of two equal headings", "## A\n1\n## A\n2\n", "## A", std::nullopt, "## A\n2\n"},
        {"last line without a line feed", "## A\na\n## B\nlast", "## B", "r", "## A\na\nr\n"},
        {"a heading line without a line feed", "x\n## A", "## A", "r", "x\nr\n"},
        {"the whole text", "## A\na\n", "## A", std::nullopt, ""},
        {"empty text", "", "## A", "r", ""},
        {"CRLF lines end with white space too", "## A\r\na\r\n## B\r\n", "## A", std::nullopt, "## B\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case owns the replacement string, so the string_view taken from it stays valid for
        // the whole call.
        std::optional<std::string_view> replacement;
        if (c.replacement) replacement = *c.replacement;
        EXPECT_EQ(acp::trim_base_prompt(c.text, c.heading, replacement), c.expected);
    }
}

// A heading that is absent leaves the text as it was and emits exactly one debug record naming the
// heading.
TEST(TrimBasePrompt, MissingHeadingIsLoggedAtDebug) {
    // The sink is created before the call so it sees the record the call emits.
    log::CaptureSink logs;
    EXPECT_EQ(acp::trim_base_prompt("## A\n", "## Projects", "short"), "## A\n");
    auto records = logs.find("zorv_acp::base_prompt_trim", "base prompt section not found; left as is");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Debug);
    EXPECT_EQ(records[0].field("heading"), "## Projects");
}
