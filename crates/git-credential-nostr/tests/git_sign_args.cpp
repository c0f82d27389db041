// The signing program's command line: exact option forms, values never read as options, unknown
// options ignored, the status descriptor's rules, and the mode each line selects.
#include <zorv/git_credential/git_sign.hpp>

#include <gtest/gtest.h>

namespace zorv::git_credential {
namespace {

// Drives parse_git_sign_args with argument vectors and checks either the exact error of the first
// rule broken or the fields of the resulting parse. -bsau with a key selects signing and --verify
// with a file plus a trailing - selects verifying; the two exclude each other and each may appear
// once. --status-fd takes its value attached by = or as the next argument, and the value must be a
// decimal with at most one sign, fit an int and be at least 1. Unknown options such as --armor are
// passed over.
TEST(GitSignArgs, ErrorsInTheOrderTheyAreMet) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // --verify - fails because the - is consumed as the file, leaving no stdin marker; control and
    // quote characters in a refused status-fd value are escaped in the message.
    const std::vector<Case> cases = {
        {{}, "must specify either -bsau <key> (sign) or --verify <file> (verify)"},
        {{"--armor", "--keyid-format=long", "-"}, "must specify either -bsau <key> (sign) or --verify <file> (verify)"},
        {{"--verify", "sig"}, "--verify requires a trailing `-` argument (stdin marker)"},
        {{"--verify", "-"}, "--verify requires a trailing `-` argument (stdin marker)"},
        {{"-bsau"}, "-bsau requires a key argument"},
        {{"-bsau", "a", "-bsau", "b"}, "-bsau specified more than once"},
        {{"-bsau", "a", "--verify", "f", "-"}, "cannot specify both -bsau and --verify"},
        {{"--verify", "f", "-bsau", "a", "-"}, "cannot specify both -bsau and --verify"},
        {{"--verify", "f", "--verify", "g", "-"}, "--verify specified more than once"},
        {{"--verify"}, "--verify requires a file argument"},
        {{"--status-fd"}, "--status-fd requires a value"},
        {{"--status-fd=", "-bsau", ""}, R"(invalid --status-fd value: "")"},
        {{"--status-fd=0", "-bsau", ""}, "--status-fd must be >= 1 (fd 0 is stdin), got 0"},
        {{"--status-fd", "-3", "-bsau", ""}, "--status-fd must be >= 1 (fd 0 is stdin), got -3"},
        {{"--status-fd=2147483648", "-bsau", ""}, R"(invalid --status-fd value: "2147483648")"},
        {{"--status-fd=1x", "-bsau", ""}, R"(invalid --status-fd value: "1x")"},
        {{"--status-fd=\"\t\x01", "-bsau", ""}, R"(invalid --status-fd value: "\"\t\u{1}")"},
        {{"--status-fd=++1", "-bsau", ""}, R"(invalid --status-fd value: "++1")"},
        {{"--status-fd= 1", "-bsau", ""}, R"(invalid --status-fd value: " 1")"},
        // The first failure ends the parse.
        {{"--status-fd=0", "-bsau"}, "--status-fd must be >= 1 (fd 0 is stdin), got 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = parse_git_sign_args(c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(GitSignArgs, ModesAndValues) {
    // A bare - counts as the stdin marker even when it comes first, and a --status-fd=1 seen
    // earlier is replaced by the later +2.
    auto verify = parse_git_sign_args(std::vector<std::string>{"-", "--keyid-format=long", "--status-fd=1", "--verify",
                                                               "--status-fd=9", "--status-fd", "+2"});
    ASSERT_TRUE(verify) << verify.error();
    EXPECT_EQ(verify->signature_path, "--status-fd=9");  // a value, never an option
    EXPECT_EQ(verify->status_fd, 2);                     // the later option wins
    EXPECT_EQ(verify->key_argument, std::nullopt);
    EXPECT_TRUE(verify->stdin_marker);

    auto sign = parse_git_sign_args(std::vector<std::string>{"--status-fd=2147483647", "-bsau", "-", "-"});
    ASSERT_TRUE(sign) << sign.error();
    // The first - after -bsau is consumed as the key and the second becomes the stdin marker.
    EXPECT_EQ(sign->key_argument, "-");
    EXPECT_EQ(sign->status_fd, 2147483647);
    EXPECT_TRUE(sign->stdin_marker);
    EXPECT_EQ(parse_git_sign_args(std::vector<std::string>{"-bsau", ""})->key_argument, "");
}

}  // namespace
}  // namespace zorv::git_credential
