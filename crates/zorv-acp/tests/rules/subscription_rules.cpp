/*
 * Tests loading, validating and matching subscription rules written in TOML.
 * parse_subscription_rules and load_subscription_rules turn text or a file into an ordered rule
 * list, or into a ConfigError whose to_string text is compared exactly. resolve_subscription_rules
 * picks built-in rules or the file according to the subscribe mode. evaluate_filter_rules runs on
 * a one-thread Runtime and picks the first rule that admits a Nostr event in a channel. Several
 * tests capture log output through CaptureSink and read the per-rule timeout counters, which
 * copies of a rule share.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <semaphore>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include <zorv/acp/config/config.hpp>
#include <zorv/acp/rules/channel_plan.hpp>
#include <zorv/acp/rules/subscription_rules.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/log.hpp>

namespace acp = zorv::acp;
namespace platform = zorv::platform;
namespace expr = zorv::platform::expr;
namespace log = zorv::platform::log;
using namespace std::literals;

namespace {

// Hex public key passed to matching as the bot's own key; a p tag holding exactly this text counts
// as a mention, while the same text in upper case does not.
constexpr std::string_view kBot = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
// Author key of every test event, parsed with PublicKey::from_hex; as a p tag value it is not a
// mention of the bot.
constexpr std::string_view kSubscriptionRulesAuthor = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
// Channel that every match uses unless told otherwise; its id also appears in rule lists in other
// letter cases, to show that list items are compared without regard to case.
constexpr std::string_view kSubscriptionRulesChannel = "0f8b2a4c-1d3e-4f50-8a6b-7c8d9e0f1a2b";
// A second valid channel id, used where a rule or an event must fall outside
// kSubscriptionRulesChannel.
constexpr std::string_view kOtherChannel = "11111111-2222-4333-8444-555555555555";

// A file in the temporary directory, removed with the object.
class TempFile {
public:
    // Writes the bytes verbatim in binary mode, so NULs and invalid UTF-8 reach the loader
    // unchanged. The name joins the process id with a per-process counter, so files from one run
    // and from parallel test processes get distinct paths.
    explicit TempFile(std::string_view bytes) {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("zorv-rules-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".toml");
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before any loader opens it.
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    // Removes the file when the object leaves scope, which also happens when a failed ASSERT
    // returns early from a test.
    ~TempFile() { std::filesystem::remove(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Reduces a parse result to one comparable string: "loaded N" on success, otherwise the full error
// text, so success and failure cases share one expected column. The source name rules.toml is what
// the control-character messages quote.
std::string load_error(std::string_view toml) {
    auto r = acp::parse_subscription_rules(toml, "rules.toml");
    return r ? "loaded " + std::to_string(r->size()) : acp::to_string(r.error());
}

// Builds n valid rules named r0, r1, … that each cover all channels; for example, rules_of(2)
// followed by another rule named r1 yields a duplicate name.
std::string rules_of(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "[[rules]]\nname = \"r" + std::to_string(i) + "\"\nchannels = \"all\"\n";
    return text;
}

// Wraps the filter in a TOML multi-line literal string so that quotes and backslashes in it pass
// through unescaped; the rule is named x, which the error texts quote.
std::string filter_rule(std::string_view filter) {
    return "[[rules]]\nname = \"x\"\nchannels = \"all\"\nfilter = '''" + std::string(filter) + "'''\n";
}

}  // namespace

// Loads from a real file and checks four things: unknown top-level keys and rule keys are ignored,
// rules keep file order, list items are kept even when they are not UUIDs, and kinds up to the u32
// maximum are accepted.
TEST(SubscriptionRulesFile, LoadsEveryFormInFileOrder) {
    constexpr std::string_view kToml = R"toml(
title = "ignored top-level key"

[[rules]]
name = "greetings"
channels = ["0f8b2a4c-1d3e-4f50-8a6b-7c8d9e0f1a2b", "NOT-A-UUID"]
kinds = [9, 40003, 4294967295]
require_mention = true
filter = 'str_contains(content, "hello") && kind == 9'
prompt_tag = "hi"
colour = "ignored rule key"

[[rules]]
name = "everything"
channels = "all"

[[rules]]
name = "a"
channels = []

[[rules]]
name = "a "
channels = "all"
)toml";
    TempFile file(kToml);
    auto rules = acp::load_subscription_rules(file.path());
    ASSERT_TRUE(rules) << acp::to_string(rules.error());
    ASSERT_EQ(rules->size(), 4u);

    const auto& g = (*rules)[0];
    EXPECT_EQ(g.name, "greetings");
    // "NOT-A-UUID" is kept as written, because loading does not check list items; matching later
    // treats such an item as covering no channel.
    EXPECT_EQ(g.channels, acp::ChannelScope::list({std::string(kSubscriptionRulesChannel), "NOT-A-UUID"}));
    EXPECT_EQ(g.kinds, (std::vector<std::uint32_t>{9, 40003, 4294967295u}));
    EXPECT_TRUE(g.require_mention);
    EXPECT_EQ(g.filter, "str_contains(content, \"hello\") && kind == 9");
    EXPECT_EQ(g.prompt_tag, "hi");
    // A filter given in the file is compiled at load time, so a bad expression surfaces as a load
    // error rather than at match time.
    EXPECT_TRUE(g.compiled_filter.has_value());

    const auto& e = (*rules)[1];
    EXPECT_TRUE(e.channels.is_all());
    EXPECT_TRUE(e.kinds.empty());
    EXPECT_FALSE(e.require_mention);
    // Absent optional keys stay empty rather than defaulting to an empty string.
    EXPECT_FALSE(e.filter || e.prompt_tag || e.compiled_filter);

    // An empty list loads; matching treats it as covering no channel.
    EXPECT_EQ((*rules)[2].channels, acp::ChannelScope::list({}));
    // Names are not trimmed: "a " differs from "a", so these two rules are not duplicates.
    EXPECT_EQ((*rules)[3].name, "a ");
    // Every freshly loaded rule starts with its timeout counter at zero.
    for (const auto& r : *rules) EXPECT_EQ(r.timeout_count->load(), 0u);
}

TEST(SubscriptionRulesFile, ArrayAndInlineForms) {
    // A rule may also be a positional array in the order name, channels, kinds, require_mention,
    // filter, prompt_tag, where the first two elements are enough, or it may be an inline table.
    auto rules = acp::parse_subscription_rules(R"toml(
rules = [
  ["short", "all"],
  ["long", ["0f8b2a4c-1d3e-4f50-8a6b-7c8d9e0f1a2b"], [7], true, "kind == 7", "tag"],
  { name = "inline", channels = "all", kinds = [] },
]
)toml",
                                               "rules.toml");
    ASSERT_TRUE(rules) << acp::to_string(rules.error());
    ASSERT_EQ(rules->size(), 3u);
    EXPECT_EQ((*rules)[0].name, "short");
    EXPECT_TRUE((*rules)[0].channels.is_all());
    EXPECT_TRUE((*rules)[0].kinds.empty());
    EXPECT_EQ((*rules)[1].kinds, std::vector<std::uint32_t>{7});
    EXPECT_TRUE((*rules)[1].require_mention);
    EXPECT_TRUE((*rules)[1].compiled_filter.has_value());
    EXPECT_EQ((*rules)[1].prompt_tag, "tag");
    EXPECT_EQ((*rules)[2].name, "inline");
}

TEST(SubscriptionRulesFile, RejectsWithExactTexts) {
    // Builds a filter of exactly 4097 bytes: 13 for "kind == 1 || ", 4 for "true" and 4080 spaces
    // between them. It is one byte over the limit but still a valid expression, so only the length
    // check can reject it.
    const std::string long_filter = "kind == 1 || " + std::string(4097 - 13 - 4, ' ') + "true";
    ASSERT_EQ(long_filter.size(), 4097u);
    // Takes the compiler's own message for the broken expression, so the expected text follows
    // whatever expr::compile reports.
    const std::string bad_filter_message = expr::compile("kind ==").error().message;
    struct Case {
        std::string toml;
        std::string expected;
    };
    const Case cases[] = {
        {rules_of(101), "config file error: too many rules (101, max 100)"},
        // The count comes before any rule check: the blank names below are never looked at.
        {rules_of(100) + "[[rules]]\nname = \" \"\nchannels = \"all\"\n",
         "config file error: too many rules (101, max 100)"},
        {"[[rules]]\nname = \"   \"\nchannels = \"all\"\n", "config file error: rule name must not be empty"},
        {"[[rules]]\nname = \"\\t\\u00a0\"\nchannels = \"all\"\n", "config file error: rule name must not be empty"},
        {rules_of(2) + "[[rules]]\nname = \"r1\"\nchannels = \"all\"\n", "config file error: duplicate rule name: r1"},
        {filter_rule(long_filter), "config file error: rule 'x': filter too long (4097 bytes, max 4096)"},
        {filter_rule("kind =="), "config file error: rule 'x': invalid filter expression: " + bad_filter_message},
        {"[[rules]]\nname = \"x\"\nchannels = \"All\"\n",
         "config file error: rule 'x': channels must be \"all\" or a list, got \"All\""},
        {"[[rules]]\nname = \"x\"\nchannels = \"a\\\"b\\\\c\\nd\"\n",
         "config file error: rule 'x': channels must be \"all\" or a list, got \"a\\\"b\\\\c\\nd\""},
        // The first failing rule in file order decides.
        {"[[rules]]\nname = \"x\"\nchannels = \"every\"\n[[rules]]\nname = \"\"\nchannels = \"all\"\n",
         "config file error: rule 'x': channels must be \"all\" or a list, got \"every\""},
        // Errors of the TOML reader name the line and column.
        {"[[rules]]\nname = \"x\"\nchannels = 5\n",
         "config file error: TOML parse error at line 3, column 12: data did not match any variant of untagged enum "
         "ChannelScope"},
        {"[[rules]]\nname = \"x\"\nchannels = [\"a\", 1]\n",
         "config file error: TOML parse error at line 3, column 12: data did not match any variant of untagged enum "
         "ChannelScope"},
        {"[[rules]]\nchannels = \"all\"\n", "config file error: TOML parse error at line 1, column 1: missing field `name`"},
        {"[[rules]]\nname = \"x\"\n", "config file error: TOML parse error at line 1, column 1: missing field `channels`"},
        {"[[rules]]\nname = 5\nchannels = \"all\"\n",
         "config file error: TOML parse error at line 2, column 8: invalid type: integer `5`, expected a string"},
        {"[[rules]]\nname = \"x\"\nchannels = \"all\"\nkinds = [-1]\n",
         "config file error: TOML parse error at line 4, column 10: invalid value: integer `-1`, expected u32"},
        {"[[rules]]\nname = \"x\"\nchannels = \"all\"\nkinds = [4294967296]\n",
         "config file error: TOML parse error at line 4, column 10: invalid value: integer `4294967296`, expected u32"},
        {"[[rules]]\nname = \"x\"\nchannels = \"all\"\nkinds = 9\n",
         "config file error: TOML parse error at line 4, column 9: invalid type: integer `9`, expected a sequence"},
        {"[[rules]]\nname = \"x\"\nchannels = \"all\"\nrequire_mention = \"yes\"\n",
         "config file error: TOML parse error at line 4, column 19: invalid type: string \"yes\", expected a boolean"},
        {"[[rules]]\nname = \"x\"\nchannels = \"all\"\nprompt_tag = 1.5\n",
         "config file error: TOML parse error at line 4, column 14: invalid type: floating point `1.5`, expected a "
         "string"},
        {"rules = [[\"only-name\"]]\n",
         "config file error: TOML parse error at line 1, column 10: invalid length 1, expected struct "
         "SubscriptionRule with 6 elements"},
        {"rules = [\"x\"]\n",
         "config file error: TOML parse error at line 1, column 10: invalid type: string \"x\", expected struct "
         "SubscriptionRule"},
        {"rules = 5\n", "config file error: TOML parse error at line 1, column 9: invalid type: integer `5`, expected a "
                        "sequence"},
    };
    for (const auto& c : cases) {
        // The trace is cut to 200 characters because rules_of(101) produces several kilobytes of
        // text.
        SCOPED_TRACE(c.toml.substr(0, 200));
        EXPECT_EQ(load_error(c.toml), c.expected);
    }
}

// What the fuzzer found: NULs in a table header tripped an assertion inside the TOML reader.
constexpr std::string_view kNulInTableHeader =
    "[[\n\0\0\0s]]\nname = \"x\"\nchannels =[[rules]]\nname = ==\"   \"\nchannels = \"all\"\n[[rules]]\nname = "
    "\"a\"\nchannels = \"all\n\0\0\0\"\n[[rules]]\nname = \"a\" \"A\nchannels = \"all\"\nll\"\n"sv;

// The NUL case goes through a file so the message can be checked to quote the file path, whereas
// the parse_subscription_rules cases below quote the source name given.
TEST(SubscriptionRulesFile, ControlCharactersAreRefusedWithTheirPlace) {
    // The size check guards the sv literal, which keeps the embedded NULs; a string_view built
    // from a plain C string would stop at the first one.
    ASSERT_EQ(kNulInTableHeader.size(), 160u);
    TempFile file(kNulInTableHeader);
    auto loaded = acp::load_subscription_rules(file.path());
    ASSERT_FALSE(loaded);
    // Only the earliest control character is reported, at the line and column where it sits, even
    // though the text holds more NULs and malformed lines after it.
    EXPECT_EQ(acp::to_string(loaded.error()),
              "config file error: TOML parse error at line 2, column 1: " + file.path().string() +
                  " holds the control character U+0000, which TOML does not allow");

    struct Case {
        std::string_view toml;
        std::string_view expected;  // the message after "config file error: "
    };
    const Case cases[] = {
        {"[[rules]]\nname = \"\x1b[1mx\"\nchannels = \"all\"\n",
         "TOML parse error at line 2, column 9: rules.toml holds the control character U+001B, which TOML does not allow"},
        {"# caf\xc3\xa9 \x7f\n", "TOML parse error at line 1, column 8: rules.toml holds the control character U+007F, "
                                "which TOML does not allow"},
        {"[[rules]]\r\nname = \"x\"\x0c\r\n",
         "TOML parse error at line 2, column 11: rules.toml holds the control character U+000C, which TOML does not allow"},
        // Tab and both line ends are TOML's own.
        {"[[rules]]\r\nname\t= \"x\"\r\nchannels = \"all\"\n", "loaded 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        const std::string got = load_error(c.toml);
        // Expected texts starting with "loaded" are compared whole; the others get the common
        // error prefix added.
        EXPECT_EQ(got, c.expected.starts_with("loaded") ? std::string(c.expected)
                                                         : "config file error: " + std::string(c.expected));
    }
}

// A table header whose key begins with a character no key begins with trips a check inside the TOML
// reader; the file is refused, with the header's place.
TEST(SubscriptionRulesFile, AHeaderWithoutAKeyIsRefusedWithItsPlace) {
    struct Case {
        std::string_view toml;
        std::string_view expected;  // after "config file error: TOML parse error at "
    };
    // The reported place is the first character after the opening brackets, with white space
    // skipped: [[[x]]] reports the third bracket at column 3, since [[ opens an array-of-tables
    // header. [ {a = 1}] reports the brace at column 3. A quoted key such as ["ok"] is accepted,
    // and a lone carriage return is shown as a code point.
    const Case cases[] = {
        // What the fuzzer found.
        {"[[rules]]\nname = \"   \"\nchannels = \"all\"\n[[rules]]\n aenm= \"a\"\nchannels = \"all\"\n"
         "[[[[[[[[[[[[me = \"a\"\nchannels = \"all\"\n",
         "line 7, column 3: a table header must begin with a key, found '['"},
        {"[[[x]]]\n", "line 1, column 3: a table header must begin with a key, found '['"},
        // Brackets inside values and strings are not headers.
        {"x = [\n  [ 1 ],\n  \"]\\\"[\", # [\n]\ns = \'\'\'\n[not a header\n\'\'\'\n[\"ok\"]\n[ {a = 1}]\n",
         "line 9, column 3: a table header must begin with a key, found '{'"},
        {"[\r\n", "line 1, column 2: a table header must begin with a key, found 'U+000D'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        EXPECT_EQ(load_error(c.toml), "config file error: TOML parse error at " + std::string(c.expected));
    }
}

// Non-ASCII characters where the TOML reader tests for white space: most of them once led it into
// undefined behaviour. A quoted key and a line-ending backslash are valid places for them.
TEST(SubscriptionRulesFile, NonAsciiCharactersWhereTheReaderLooksForWhiteSpace) {
    // The é in the quoted key must survive, and so must the characters after the line-ending
    // backslash in the multi-line basic string. The backslash drops the newline and the following
    // spaces but stops at the first non-ASCII character, giving "a " followed by the two
    // characters.
    auto loaded = acp::parse_subscription_rules(
        "\"caf\xc3\xa9\" = 1\n[[rules]]\nname = \"x\"\nchannels = \"all\"\nprompt_tag = \"\"\"a \\\n   \xc3\xa9\xef\xb0\xbf\"\"\"\n",
        "rules.toml");
    ASSERT_TRUE(loaded) << acp::to_string(loaded.error());
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].prompt_tag, "a \xc3\xa9\xef\xb0\xbf");

    // What the fuzzer found: U+FC3F where a value should begin.
    EXPECT_EQ(load_error("[[rules]]\nname = \"x\"\nchannels = \xef\xb0\xbfl\"\nfilter = \"kind ==\"\n"),
              "config file error: TOML parse error at line 3, column 12: Error while parsing value: could not determine "
              "value type");
}

// Only the prefix and the ConfigFile kind are pinned here, for an unclosed header and a repeated
// key, so the exact wording of these TOML reader errors may change without failing the test.
TEST(SubscriptionRulesFile, SyntaxErrorsComeFromTheTomlReader) {
    for (std::string_view toml : {"[[rules]\n", "[[rules]]\nname = \"a\"\nname = \"b\"\nchannels = \"all\"\n"}) {
        SCOPED_TRACE(toml);
        auto r = acp::parse_subscription_rules(toml, "rules.toml");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, acp::ConfigErrorKind::ConfigFile);
        EXPECT_TRUE(acp::to_string(r.error()).starts_with("config file error: TOML parse error at line ")) << acp::to_string(r.error());
    }
}

// Both limits are inclusive: exactly 100 rules and a filter of exactly 4096 bytes load, the
// counterparts of the 101-rule and 4097-byte rejections.
TEST(SubscriptionRulesFile, AcceptsLimitsExactly) {
    EXPECT_EQ(load_error(rules_of(100)), "loaded 100");
    // Same construction as the over-long case with one fewer space: 13 + 4079 + 4 = 4096.
    const std::string filter = "kind == 1 || " + std::string(4096 - 13 - 4, ' ') + "true";
    ASSERT_EQ(filter.size(), 4096u);
    auto rules = acp::parse_subscription_rules(filter_rule(filter), "rules.toml");
    ASSERT_TRUE(rules) << acp::to_string(rules.error());
    EXPECT_TRUE((*rules)[0].compiled_filter.has_value());
}

// A missing file and a file that is not valid UTF-8 both yield the Io kind rather than a TOML
// parse error.
TEST(SubscriptionRulesFile, ReadFailuresAreIoErrors) {
    auto missing = acp::load_subscription_rules(std::filesystem::temp_directory_path() / "zorv-no-such-rules.toml");
    ASSERT_FALSE(missing);
    EXPECT_EQ(acp::to_string(missing.error()), "failed to read file: No such file or directory (os error 2)");

    TempFile not_utf8("[[rules]]\nname = \"\xff\"\nchannels = \"all\"\n");
    auto r = acp::load_subscription_rules(not_utf8.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, acp::ConfigErrorKind::Io);
}

// An empty file, a file without a rules key and an empty rules array all load as zero rules. Each
// load logs exactly one warning, at Warn level, that carries the file path as a field.
TEST(SubscriptionRulesFile, ZeroRulesWarnAndLoadEmpty) {
    for (std::string_view toml : {"", "other = 1\n", "rules = []\n"}) {
        SCOPED_TRACE(toml);
        TempFile file(toml);
        // A fresh sink per iteration lets each load's single warning be counted on its own.
        log::CaptureSink logs;
        auto rules = acp::load_subscription_rules(file.path());
        ASSERT_TRUE(rules);
        EXPECT_TRUE(rules->empty());
        auto warned = logs.find("zorv_acp::config",
                                "config file contains zero rules — agent will receive no events in Config mode");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, log::Level::Warn);
        EXPECT_EQ(warned[0].field("path"), file.path().string());
    }
}

// timeout_count is held through a handle. Two loads of the same text get separate counters, while
// a copied rule shares its counter: storing 3 and then adding 1 through the copy reads back as 4
// on the original.
TEST(SubscriptionRulesFile, EveryLoadHasItsOwnCountersAndCopiesShareThem) {
    const std::string toml = filter_rule("kind == 9");
    auto first = acp::parse_subscription_rules(toml, "rules.toml").value();
    auto second = acp::parse_subscription_rules(toml, "rules.toml").value();
    first[0].timeout_count->store(3);
    EXPECT_EQ(second[0].timeout_count->load(), 0u);
    // The copy is const, yet fetch_add works through it, because constness does not reach the
    // counter behind the handle.
    const acp::SubscriptionRule copy = first[0];
    copy.timeout_count->fetch_add(1);
    EXPECT_EQ(first[0].timeout_count->load(), 4u);
}

// Without configured kinds, Mentions mode uses DEFAULT_KINDS and requires a mention, and
// no_mention_filter turns that requirement off. In Mentions mode, dispatcher adds a dispatch rule
// with no mention requirement; in All mode it adds nothing. All mode with no kinds leaves the list
// empty, which admits every kind.
TEST(SubscriptionRulesResolve, BuiltInRulesOfEachMode) {
    struct Case {
        acp::SubscribeMode mode;
        std::optional<std::vector<std::uint32_t>> kinds;
        bool no_mention_filter;
        bool dispatcher;
        // name/tag/kinds/require_mention per rule
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {acp::SubscribeMode::Mentions, std::nullopt, false, false, {"mentions/@mention/9,40003,46010,40007/true"}},
        {acp::SubscribeMode::Mentions,
         std::nullopt,
         false,
         true,
         {"mentions/@mention/9,40003,46010,40007/true", "dispatch/dispatch/9,40003,46010,40007/false"}},
        {acp::SubscribeMode::Mentions, std::vector<std::uint32_t>{7}, true, false, {"mentions/@mention/7/false"}},
        {acp::SubscribeMode::All, std::nullopt, false, true, {"all/all//false"}},
        {acp::SubscribeMode::All, std::vector<std::uint32_t>{1, 2}, true, false, {"all/all/1,2/false"}},
    };
    for (const auto& c : cases) {
        acp::Config config;
        config.subscribe = c.mode;
        config.kinds = c.kinds;
        config.no_mention_filter = c.no_mention_filter;
        config.dispatcher = c.dispatcher;
        auto rules = acp::resolve_subscription_rules(config);
        ASSERT_TRUE(rules);
        std::vector<std::string> got;
        for (const auto& r : *rules) {
            std::string kinds;
            // Kinds are joined with commas, so an empty list renders as nothing between the
            // slashes.
            for (auto k : r.kinds) kinds += (kinds.empty() ? "" : ",") + std::to_string(k);
            // A missing prompt tag would render as -, but every built-in rule here has one.
            got.push_back(r.name + "/" + r.prompt_tag.value_or("-") + "/" + kinds + "/" + (r.require_mention ? "true" : "false"));
            EXPECT_TRUE(r.channels.is_all());
            EXPECT_FALSE(r.filter || r.compiled_filter);
        }
        EXPECT_EQ(got, c.expected);
    }
    // Pins DEFAULT_KINDS to the list that the Mentions cases expect.
    EXPECT_EQ(std::vector<std::uint32_t>(acp::DEFAULT_KINDS.begin(), acp::DEFAULT_KINDS.end()),
              (std::vector<std::uint32_t>{9, 40003, 46010, 40007}));
}

// In Config mode the rules come from the file named by config.config, the configured kinds are not
// applied to them, and a missing file surfaces from resolve as an Io error.
TEST(SubscriptionRulesResolve, ConfigModeLoadsTheFile) {
    TempFile file(rules_of(2));
    acp::Config config;
    config.subscribe = acp::SubscribeMode::Config;
    config.kinds = std::vector<std::uint32_t>{7};  // plays no part in this mode
    config.config = file.path();
    auto rules = acp::resolve_subscription_rules(config);
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 2u);
    EXPECT_TRUE((*rules)[0].kinds.empty());

    config.config = std::filesystem::temp_directory_path() / "zorv-no-such-rules.toml";
    auto missing = acp::resolve_subscription_rules(config);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, acp::ConfigErrorKind::Io);
}

// ---------------------------------------------------------------------------------------------
// Matching

namespace {

// Builds an event with a fixed author and timestamp. The kind is 16 bits wide, which is why the
// kind-beyond-16-bits case masks 70000 before passing it.
platform::nostr::Event event(std::uint16_t kind, std::string content, platform::nostr::Tags tags = {}) {
    platform::nostr::Event ev;
    ev.pubkey = platform::nostr::PublicKey::from_hex(kSubscriptionRulesAuthor).value();
    ev.created_at = 1700000000;
    ev.kind = kind;
    ev.tags = std::move(tags);
    ev.content = std::move(content);
    return ev;
}

// Builds a rule in memory and compiles its filter at once, as loading does, so matching sees the
// same compiled form a loaded rule has.
acp::SubscriptionRule rule(std::string name, acp::ChannelScope channels, std::vector<std::uint32_t> kinds = {},
                           bool require_mention = false, std::optional<std::string> filter = std::nullopt,
                           std::optional<std::string> tag = std::nullopt) {
    acp::SubscriptionRule r;
    r.name = std::move(name);
    r.channels = std::move(channels);
    r.kinds = std::move(kinds);
    r.require_mention = require_mention;
    r.filter = std::move(filter);
    if (r.filter) r.compiled_filter = expr::compile(*r.filter).value();
    r.prompt_tag = std::move(tag);
    return r;
}

// Fixture that owns a one-thread runtime, on which each evaluation is driven to completion.
class RuleMatching : public ::testing::Test {
protected:
    // Runs evaluate_filter_rules with an empty environment and reports the winner as tag#index, or
    // none. When a rule has no prompt_tag, the reported tag is its name, as the first matching
    // case shows.
    std::string match(std::span<const acp::SubscriptionRule> rules, const platform::nostr::Event& ev,
                      std::string_view channel = kSubscriptionRulesChannel) {
        // block_on drives the evaluation on rt until it finishes before returning.
        auto m = rt.block_on(
            acp::evaluate_filter_rules(rules, ev, kBot, platform::Uuid::parse(channel).value(), {}));
        return m ? m->tag + "#" + std::to_string(m->rule_index) : "none";
    }
    platform::Runtime rt{1};
};

}  // namespace

TEST_F(RuleMatching, ChecksChannelKindAndMention) {
    // Channel list items match in any letter case, and a keyword other than all covers nothing. A
    // rule kind above 65535 never equals a 16-bit event kind. A mention needs a lower-case p tag
    // whose second value is exactly kBot; other tags before it and extra values after it do not
    // matter.
    const std::string upper_channel = "0F8B2A4C-1D3E-4F50-8A6B-7C8D9E0F1A2B";
    const auto mention = platform::nostr::Tags{{"p", std::string(kBot)}};
    struct Case {
        const char* what;
        acp::SubscriptionRule rule;
        platform::nostr::Event ev;
        std::string expected;
    };
    const Case cases[] = {
        {"all, nothing else", rule("r", acp::ChannelScope::all()), event(1, "x"), "r#0"},
        {"prompt tag", rule("r", acp::ChannelScope::all(), {}, false, {}, "tag"), event(1, "x"), "tag#0"},
        {"listed channel", rule("r", acp::ChannelScope::list({"x", std::string(kSubscriptionRulesChannel)})), event(1, "x"), "r#0"},
        {"other channel", rule("r", acp::ChannelScope::list({std::string(kOtherChannel)})), event(1, "x"), "none"},
        {"upper-case entry", rule("r", acp::ChannelScope::list({upper_channel})), event(1, "x"), "r#0"},
        {"empty list", rule("r", acp::ChannelScope::list({})), event(1, "x"), "none"},
        {"keyword other than all", rule("r", acp::ChannelScope{acp::ChannelScope::Keyword{"All"}}), event(1, "x"),
         "none"},
        {"kind listed", rule("r", acp::ChannelScope::all(), {7, 9}), event(9, "x"), "r#0"},
        {"kind not listed", rule("r", acp::ChannelScope::all(), {7, 9}), event(1, "x"), "none"},
        {"kind beyond 16 bits", rule("r", acp::ChannelScope::all(), {70000}), event(70000 & 0xffff, "x"), "none"},
        {"mention", rule("r", acp::ChannelScope::all(), {}, true), event(1, "x", mention), "r#0"},
        {"mention after other tags", rule("r", acp::ChannelScope::all(), {}, true),
         event(1, "x", {{"e", "x"}, {"p"}, {"p", std::string(kSubscriptionRulesAuthor)}, {"p", std::string(kBot), "relay"}}), "r#0"},
        {"no mention", rule("r", acp::ChannelScope::all(), {}, true), event(1, "x", {{"p", std::string(kSubscriptionRulesAuthor)}}),
         "none"},
        {"upper-case mention", rule("r", acp::ChannelScope::all(), {}, true),
         event(1, "x", {{"p", "B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0"}}), "none"},
        {"p tag with one value", rule("r", acp::ChannelScope::all(), {}, true), event(1, "x", {{"p"}}), "none"},
        {"mention tag named P", rule("r", acp::ChannelScope::all(), {}, true), event(1, "x", {{"P", std::string(kBot)}}),
         "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(match(std::span(&c.rule, 1), c.ev), c.expected);
    }
    // An empty rule list admits nothing.
    EXPECT_EQ(match({}, event(1, "x")), "none");
}

// The plan and admission read a rule's list items alike: a channel the plan subscribes for a rule
// is one whose events that rule admits, whatever the letter case the file writes its id in.
TEST_F(RuleMatching, PlanAndAdmissionNameTheSameChannels) {
    // An item covers the channel only as a hyphenated UUID, in any letter case; a leading space,
    // missing hyphens, braces or a plain word cover nothing. The plan, the per-channel filter and
    // matching must all agree, even though every one of these files loads.
    struct Case {
        const char* item;
        bool covers;
    };
    const Case cases[] = {
        {"0f8b2a4c-1d3e-4f50-8a6b-7c8d9e0f1a2b", true},
        {"0F8B2A4C-1D3E-4F50-8A6B-7C8D9E0F1A2B", true},
        {"0f8B2a4C-1d3E-4F50-8a6B-7c8D9e0F1a2b", true},
        {" 0f8b2a4c-1d3e-4f50-8a6b-7c8d9e0f1a2b", false},
        {"0f8b2a4c1d3e4f508a6b7c8d9e0f1a2b", false},
        {"{0f8b2a4c-1d3e-4f50-8a6b-7c8d9e0f1a2b}", false},
        {"lighthouse", false},
    };
    const auto channel = platform::Uuid::parse(kSubscriptionRulesChannel).value();
    acp::Config config;
    config.subscribe = acp::SubscribeMode::Config;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        auto rules = acp::parse_subscription_rules(
            "[[rules]]\nname = \"keeper\"\nchannels = [\"" + std::string(c.item) + "\"]\nprompt_tag = \"lighthouse\"\n", "rules.toml");
        ASSERT_TRUE(rules) << acp::to_string(rules.error());
        const std::vector<platform::Uuid> channels{channel};
        // channel_filters plans over the given channels; channel_subscription_filter answers for
        // one channel and here yields a value exactly when the rule covers it.
        const auto plan = acp::channel_filters(config, channels, *rules);
        EXPECT_EQ(plan.contains(channel), c.covers);
        EXPECT_EQ(acp::channel_subscription_filter(config, channel, "stream", false, *rules).has_value(), c.covers);
        EXPECT_EQ(match(*rules, event(9, "x")), c.covers ? "lighthouse#0" : "none");
    }
}

// Rules are tried in order and the first that admits the event wins. Kind 9 stops at first. Kind 7
// fails first on kind and second on channel, so third wins. In kOtherChannel, second wins before
// third is reached.
TEST_F(RuleMatching, FirstMatchWins) {
    const std::vector<acp::SubscriptionRule> rules{
        rule("first", acp::ChannelScope::all(), {9}),
        rule("second", acp::ChannelScope::list({std::string(kOtherChannel)})),
        rule("third", acp::ChannelScope::all()),
    };
    EXPECT_EQ(match(rules, event(9, "x")), "first#0");
    EXPECT_EQ(match(rules, event(7, "x")), "third#2");
    EXPECT_EQ(match(rules, event(7, "x"), kOtherChannel), "second#1");
}

// Channel, kind and mention checks run before the filter, so a broken filter is evaluated only for
// events that pass them. A filter that fails to evaluate ends the whole search with no match and
// logs one error, and it does not count as a timeout.
TEST_F(RuleMatching, LoadedFiltersDecideAndAFailureStopsTheSearch) {
    constexpr std::string_view kToml = R"toml(
[[rules]]
name = "deploys"
channels = "all"
filter = 'str_starts_with(content, "deploy ") && str_len(content) < 40'
prompt_tag = "deploy"

[[rules]]
name = "broken-for-questions"
channels = "all"
kinds = [7]
filter = 'str_ends_with(content, "?") && kind + 1'

[[rules]]
name = "fallback"
channels = "all"
)toml";
    auto rules = acp::parse_subscription_rules(kToml, "rules.toml");
    ASSERT_TRUE(rules) << acp::to_string(rules.error());
    log::CaptureSink logs;
    EXPECT_EQ(match(*rules, event(9, "deploy api")), "deploy#0");
    // The content is 7 + 40 = 47 bytes, so str_len < 40 is false and the first rule declines; the
    // second rule needs kind 7, so fallback wins.
    EXPECT_EQ(match(*rules, event(9, "deploy " + std::string(40, 'x'))), "fallback#2");
    EXPECT_EQ(match(*rules, event(9, "why?")), "fallback#2");  // kind check skips the broken filter
    EXPECT_EQ(match(*rules, event(7, "no question")), "fallback#2");  // && short-circuits
    EXPECT_EQ(match(*rules, event(7, "why?")), "none");  // the filter fails: no later rule is tried
    // kind + 1 is reached only when str_ends_with is true, so only the last event fails, and the
    // log names the rule and its index.
    auto failed = logs.find("zorv_acp::filter", "filter expression error; failing closed (no match for any rule)");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("rule"), "broken-for-questions");
    EXPECT_EQ(failed[0].field("rule_index"), "1");
    EXPECT_EQ((*rules)[1].timeout_count->load(), 0u);
}

// A rule whose counter exceeds kMaxFilterTimeouts is disabled. An event it covers by channel and
// kind ends the search with no match and logs an error, while an event it does not cover, such as
// kind 7, passes on to later rules.
TEST_F(RuleMatching, DisabledRuleFailsOnlyEventsItCovers) {
    std::vector<acp::SubscriptionRule> rules{
        rule("first", acp::ChannelScope::list({std::string(kOtherChannel)})),
        rule("slow", acp::ChannelScope::all(), {9}, false, "true"),
        rule("third", acp::ChannelScope::all()),
    };
    // One past the limit; the value is stored in the shared counter before the copies are made.
    rules[1].timeout_count->store(acp::kMaxFilterTimeouts + 1);
    const std::vector<acp::SubscriptionRule> copies = rules;  // copies share the counter
    log::CaptureSink logs;
    EXPECT_EQ(match(copies, event(9, "x")), "none");
    EXPECT_EQ(match(copies, event(7, "x")), "third#2");
    auto disabled = logs.find("zorv_acp::filter",
                              "filter rule disabled after too many consecutive timeouts; failing closed (no match for "
                              "any rule)");
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_EQ(disabled[0].level, log::Level::Error);
    EXPECT_EQ(disabled[0].field("timeouts"), "5");
}

// With compiled_filter cleared, the filter text is compiled during evaluation. The filter sees the
// event's channel as channel_id, so the same rule matches in one channel and not in the other.
TEST_F(RuleMatching, FilterWithoutCompiledFormIsParsedAtEvaluation) {
    auto r = rule("r", acp::ChannelScope::all(), {}, false, "channel_id == \"" + std::string(kSubscriptionRulesChannel) + "\"");
    r.compiled_filter.reset();
    EXPECT_EQ(match(std::span(&r, 1), event(1, "x")), "r#0");
    EXPECT_EQ(match(std::span(&r, 1), event(1, "x"), kOtherChannel), "none");
}

// A filter function that blocks on a semaphore holds the slow rule until the manual clock passes
// the deadline. The timeout ends the whole search with no match, so third is never tried, and it
// adds one to the slow rule's timeout counter.
TEST_F(RuleMatching, TimeoutEndsTheSearch) {
    using namespace std::chrono_literals;
    platform::ManualClock clock;
    std::binary_semaphore release{0};
    acp::FilterEnvironment env;
    env.clock = &clock;
    // Blocks the calling thread until release() runs, so until then the evaluation can only end by
    // timing out.
    env.extra_functions.emplace_back("__test_block", [&](const expr::Value&) -> platform::Result<expr::Value> {
        release.acquire();
        return expr::Value::boolean(true);
    });
    const std::vector<acp::SubscriptionRule> rules{
        rule("first", acp::ChannelScope::list({std::string(kOtherChannel)})),
        rule("slow", acp::ChannelScope::all(), {}, false, "__test_block()"),
        rule("third", acp::ChannelScope::all()),
    };
    const auto ev = event(9, "x");
    const auto channel = platform::Uuid::parse(kSubscriptionRulesChannel).value();
    // Spawned rather than run with block_on, so this thread stays free to move the clock.
    auto handle = platform::spawn(rt.executor(), acp::evaluate_filter_rules(rules, ev, kBot, channel, env));
    // Waits until the evaluation has armed its timer, so the advance below cannot come before the
    // deadline exists.
    ASSERT_TRUE(clock.wait_for_timers(1));
    // The manual clock alone drives the timer; real elapsed time plays no part in the timeout.
    clock.advance(100ms);
    EXPECT_EQ(handle.join_blocking().value(), std::nullopt);
    EXPECT_EQ(rules[1].timeout_count->load(), 1u);

    // Unblocks the abandoned filter call; the loop then waits up to about five seconds, 1000 polls
    // of 5 ms, for all kFilterPermits permits to be available again.
    release.release();
    for (int i = 0; i < 1000 && acp::filter_permits().available() != acp::kFilterPermits; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(acp::filter_permits().available(), acp::kFilterPermits);
}
