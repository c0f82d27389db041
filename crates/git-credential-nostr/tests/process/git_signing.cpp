// The real git signing and verifying commits and tags through `git-sign-nostr`, a link to the built
// harness, in a sandbox: the status lines git reads, the trust word as git shows it, an altered
// commit refused, and an owner attestation carried through.
#include "support/helper_process.hpp"

#include <gtest/gtest.h>

namespace zorv::git_credential {
namespace {

using namespace test;

void expect_good_status(const std::vector<std::string>& lines, std::string_view trust, std::string_view oa_status,
                        const std::optional<std::string>& owner) {
    ASSERT_EQ(lines.size(), owner ? 10u : 8u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "NEWSIG");
    EXPECT_EQ(lines[1], "GOODSIG " + std::string(kBotPk) + " " + std::string(kBotPk));
    EXPECT_TRUE(lines[2].starts_with("VALIDSIG " + std::string(kBotPk) + " ")) << lines[2];
    EXPECT_TRUE(lines[2].ends_with(" 0 - - - - - " + std::string(kBotPk))) << lines[2];
    EXPECT_EQ(lines[3], std::string(trust) + " 0 shell");
    EXPECT_EQ(lines[4], "NOTATION_NAME nostr-trust-model");
    EXPECT_EQ(lines[5], "NOTATION_DATA advisory-config-match-only");
    EXPECT_EQ(lines[6], "NOTATION_NAME nostr-oa-status");
    EXPECT_EQ(lines[7], "NOTATION_DATA " + std::string(oa_status));
    if (owner) {
        EXPECT_EQ(lines[8], "NOTATION_NAME nostr-oa-owner");
        EXPECT_EQ(lines[9], "NOTATION_DATA " + *owner);
    }
}

TEST(GitWithSignNostr, CommitsAreSignedAndVerified) {
    GitSandbox box;
    box.configure_signing();
    box.commit_file("a.txt", "one\n", {"-S", "-q", "-m", "first"});

    const std::string commit = box.git_ok({"cat-file", "commit", "HEAD"});
    EXPECT_NE(commit.find("gpgsig -----BEGIN SIGNED MESSAGE-----\n"), std::string::npos) << commit;
    EXPECT_EQ(box.git({"verify-commit", "HEAD"}).exit_code, 0);
    auto raw = box.git({"verify-commit", "--raw", "HEAD"});
    EXPECT_EQ(raw.exit_code, 0) << raw.err;
    expect_good_status(status_lines(raw.err), "TRUST_FULLY", "none", std::nullopt);

    EXPECT_EQ(box.git_ok({"log", "-1", "--format=%G?"}), "G\n");
    auto shown = box.git({"log", "-1", "--show-signature"});
    EXPECT_EQ(shown.exit_code, 0);
    EXPECT_NE(shown.out.find("first"), std::string::npos);

    // Another signing key configured after the fact: the signature stays good, the signer unknown.
    box.git_ok({"config", "user.signingkey", std::string(kOwnerPk)});
    EXPECT_EQ(box.git_ok({"log", "-1", "--format=%G?"}), "U\n");
    auto undefined = box.git({"verify-commit", "--raw", "HEAD"});
    expect_good_status(status_lines(undefined.err), "TRUST_UNDEFINED", "none", std::nullopt);

    // The same commit with its message changed keeps a signature that no longer holds.
    std::string altered = commit;
    altered.replace(altered.rfind("first"), 5, "fir5t");
    const std::string sha = box.git_ok({"hash-object", "-t", "commit", "-w", "--stdin"}, altered);
    auto bad = box.git({"verify-commit", "--raw", sha.substr(0, sha.size() - 1)});
    EXPECT_NE(bad.exit_code, 0);
    EXPECT_EQ(status_lines(bad.err),
              (std::vector<std::string>{"NEWSIG", "BADSIG " + std::string(kBotPk) + " " + std::string(kBotPk)}));
    // Without --raw git shows what the program said.
    auto plain = box.git({"verify-commit", sha.substr(0, sha.size() - 1)});
    EXPECT_NE(plain.exit_code, 0);
    EXPECT_NE(plain.err.find("error: BIP-340 signature verification failed"), std::string::npos) << plain.err;
}

TEST(GitWithSignNostr, TagsAreSignedAndVerifiedThroughSymbolicLinks) {
    GitSandbox box(LinkKind::Symbolic);
    box.configure_signing();
    box.commit_file("a.txt", "one\n", {"-q", "-m", "unsigned"});
    box.git_ok({"tag", "-s", "-m", "release", "v1"});
    auto raw = box.git({"verify-tag", "--raw", "v1"});
    EXPECT_EQ(raw.exit_code, 0) << raw.err;
    expect_good_status(status_lines(raw.err), "TRUST_FULLY", "none", std::nullopt);
    EXPECT_EQ(box.git({"verify-commit", "HEAD"}).exit_code, 1);  // the commit itself carries none
}

TEST(GitWithSignNostr, AnOwnerAttestationTravelsWithTheSignature) {
    GitSandbox box;
    box.configure_signing();
    const auto oa = attestation_for(kBotPk, "kind=1");
    box.git_ok({"config", "nostr.authtag", auth_tag_json(oa)});
    auto commit = box.git({"commit", "--allow-empty", "-S", "-q", "-m", "attested"});
    EXPECT_EQ(commit.exit_code, 0) << commit.err;
    auto raw = box.git({"verify-commit", "--raw", "HEAD"});
    EXPECT_EQ(raw.exit_code, 0) << raw.err;
    expect_good_status(status_lines(raw.err), "TRUST_FULLY", "valid", oa.owner);

    // An attestation that does not hold for this key stops signing.
    const auto foreign = attestation_for(kOwnerPk, "", "0000000000000000000000000000000000000000000000000000000000000003");
    box.git_ok({"config", "nostr.authtag", auth_tag_json(foreign)});
    auto refused = box.git({"commit", "--allow-empty", "-S", "-q", "-m", "refused"});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("gpg failed to sign the data"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace zorv::git_credential
