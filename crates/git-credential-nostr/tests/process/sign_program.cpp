// `git-sign-nostr` run directly: its command line, where its status lines go, the payload and
// signature-file limits with the ERRSIG key id of each failing step, and fresh signatures.
#include "support/helper_process.hpp"

#include <zorv/git_credential/envelope.hpp>

#include <zorv/platform/encoding.hpp>

#include <gtest/gtest.h>

namespace zorv::git_credential {
namespace {

using namespace test;

// Runs git-sign-nostr directly in a sandbox and checks its exit code, standard output and standard
// error byte for byte. Signing reads the data on stdin and writes an armored block to stdout.
// Verifying reads a signature file and the data, then writes [GNUPG:] status lines to the
// descriptor chosen by --status-fd, standard error by default. Tests that need a real signature
// first sign with kKeyEnv, then feed that signature, or a hand-built armor, back to verify. kZeros
// is the ERRSIG key id used when the signer's key could not be read from the signature.
const Env kKeyEnv = {{"NOSTR_PRIVATE_KEY", std::string(kBotSecret)}};
const std::string kZeros = "0000000000000000";

// The command line's rules are tested in-process (`GitSignArgs`); here the program's answer to them.
TEST(SignProgram, CommandLineErrors) {
    GitSandbox box;
    // Empty arguments name no mode, and a status descriptor of 0 is refused; each case exits 1
    // with nothing on stdout.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "error: must specify either -bsau <key> (sign) or --verify <file> (verify)\n"},
        {{"--status-fd=0", "-bsau", ""}, "error: --status-fd must be >= 1 (fd 0 is stdin), got 0\n"},
        // A value is never taken for an option: "--verify" is the key, which signing then refuses.
        {{"-bsau", "--verify"},
         "error: signing key argument (--verify) is not a recognized key format (expected 64-char hex or "
         "npub1...)\n"},
    };
    for (const auto& [args, err] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto out = box.helper("git-sign-nostr", {args, "data"}, kKeyEnv);
        EXPECT_EQ(out.exit_code, 1);
        EXPECT_EQ(out.err, err);
        EXPECT_EQ(out.out, "");
    }
}

TEST(SignProgram, StatusLinesGoWhereAsked) {
    GitSandbox box;
    // Sign mode: descriptor 1 would mix status into the armor, so standard error takes them.
    auto signed_fd1 = box.helper("git-sign-nostr", {{"--status-fd=1", "-bsau", std::string(kBotPk)}, "data"}, kKeyEnv);
    ASSERT_EQ(signed_fd1.exit_code, 0) << signed_fd1.err;
    const auto err = lines_of(signed_fd1.err);
    // After the warning come BEGIN_SIGNING and a SIG_CREATED line ending in the signer's key.
    ASSERT_GE(err.size(), 3u);
    EXPECT_EQ(err[0], "warning: --status-fd=1 in sign mode would corrupt output, using stderr");
    EXPECT_EQ(err[1], "[GNUPG:] BEGIN_SIGNING");
    EXPECT_TRUE(err[2].starts_with("[GNUPG:] SIG_CREATED D 8 1 00 ")) << err[2];
    EXPECT_TRUE(err[2].ends_with(" " + std::string(kBotPk)));
    EXPECT_TRUE(signed_fd1.out.starts_with("-----BEGIN SIGNED MESSAGE-----\n"));
    // Three newlines make three lines: the BEGIN marker, a single base64 line and the END marker.
    EXPECT_EQ(std::count(signed_fd1.out.begin(), signed_fd1.out.end(), '\n'), 3);
    const std::string sig = box.home().file("data.sig", signed_fd1.out);

    // Verify mode: 1 is standard output, 2 standard error, 3 the descriptor the caller opened.
    const fs::path fd3 = box.home().path() / "status3";
    struct Case {
        std::vector<std::string> fd_args;
        int where;
    };
    // --status-fd accepts =N, N as a separate argument, and a leading +; with no option, status
    // goes to stderr.
    const Case cases[] = {{{"--status-fd=1"}, 1}, {{"--status-fd", "2"}, 2}, {{"--status-fd=+3"}, 3}, {{}, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        HelperRun run{c.fd_args, "data"};
        run.args.insert(run.args.end(), {"--verify", sig, "-"});
        if (c.where == 3) run.fd3 = fd3;
        auto out = box.helper("git-sign-nostr", run);
        EXPECT_EQ(out.exit_code, 0) << out.err;
        const std::string where = c.where == 1 ? out.out : c.where == 2 ? out.err : read_file(fd3);
        const auto lines = status_lines(where);
        // Eight status lines for a signature without an attestation, ending with oa-status none;
        // the stream not chosen must stay empty.
        ASSERT_EQ(lines.size(), 8u) << where;
        EXPECT_EQ(lines.front(), "NEWSIG");
        EXPECT_EQ(lines.back(), "NOTATION_DATA none");
        if (c.where != 1) {
            EXPECT_EQ(out.out, "");
        }
        if (c.where != 2) {
            EXPECT_EQ(out.err, "");
        }
    }
    // A descriptor that is not open: the good signature is still reported as a failure to write.
    auto closed = box.helper("git-sign-nostr", {{"--status-fd=9", "--verify", sig, "-"}, "data"});
    EXPECT_EQ(closed.exit_code, 1);
    EXPECT_TRUE(closed.err.starts_with("error: failed to write status line: ")) << closed.err;
}

TEST(SignProgram, PayloadLimit) {
    GitSandbox box;
    // 104857600 bytes is 100 × 1024 × 1024, the largest payload accepted; one byte more is refused
    // both when signing and when verifying.
    const std::string max = box.home().file("max", std::string(104857600, 'p'));
    const std::string over = box.home().file("over", std::string(104857601, 'p'));
    // An empty key argument signs with the loaded key; the payload is fed from a file rather than
    // a string.
    HelperRun sign_max{{"-bsau", ""}};
    sign_max.stdin_file = max;
    auto signed_max = box.helper("git-sign-nostr", sign_max, kKeyEnv);
    ASSERT_EQ(signed_max.exit_code, 0) << signed_max.err;
    const std::string sig = box.home().file("max.sig", signed_max.out);

    HelperRun sign_over{{"-bsau", ""}};
    sign_over.stdin_file = over;
    auto refused = box.helper("git-sign-nostr", sign_over, kKeyEnv);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "error: payload exceeds 100 MB limit\n");
    EXPECT_EQ(refused.out, "");
    HelperRun verify_over{{"--status-fd=1", "--verify", sig, "-"}};
    verify_over.stdin_file = over;
    auto unverified = box.helper("git-sign-nostr", verify_over);
    EXPECT_EQ(unverified.exit_code, 1);
    // The ERRSIG already names the signer, so the signature file is read before the payload's size
    // is refused.
    EXPECT_EQ(unverified.out, "[GNUPG:] ERRSIG " + std::string(kBotPk) + " 0 0 00 0 9\n");
    EXPECT_EQ(unverified.err, "error: payload exceeds 100 MB limit\n");
}

// Each failing verify step: its ERRSIG key id on the status descriptor, then its error.
TEST(SignProgram, VerifyFailuresNameTheKeyTheyKnow) {
    GitSandbox box;
    auto good = box.helper("git-sign-nostr", {{"-bsau", ""}, "data"}, kKeyEnv);
    ASSERT_EQ(good.exit_code, 0);
    const std::string pk(kBotPk);
    // Wraps a payload as one base64 line between the markers, so a case can get past the armor
    // checks and reach the envelope checks.
    auto armor = [](const std::string& payload) {
        return "-----BEGIN SIGNED MESSAGE-----\n" + platform::base64_encode(payload) + "\n-----END SIGNED MESSAGE-----\n";
    };
    fs::create_directory(box.home().path() / "adir");
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: the path is a directory, or missing for "missing"
        std::string key_id;
        std::string error;  // "{}" is the path
    };
    // The cases follow the order of the checks: opening the file, then its type, its size, the
    // armor and the envelope JSON. 8193 bytes exceed the 8192-byte limit, while exactly 8192
    // passes the size check and then fails because it lacks a final newline. The key id is the
    // envelope's pk once that has been read and kZeros before. The unknown key x is reported with
    // or without pk, and keys out of canonical order are refused after pk is known.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, kZeros, "cannot open signature file {}: No such file or directory"},
        {"directory", std::nullopt, kZeros, "signature file {} is not a regular file"},
        {"8193 bytes", std::string(8193, 'A'), kZeros, "signature file {} exceeds 8192 byte limit"},
        {"8192 bytes", std::string(8192, 'A'), kZeros, "armor must end with a newline"},
        {"CRLF armor", "-----BEGIN SIGNED MESSAGE-----\r\nAAAA\r\n-----END SIGNED MESSAGE-----\r\n", kZeros,
         "missing or malformed BEGIN marker"},
        {"unknown key", armor(R"({"pk":")" + pk + R"(","x":1})"), pk, R"(unknown key in v=1 envelope: "x")"},
        {"unreadable payload", armor(R"({"x":1})"), kZeros, R"(unknown key in v=1 envelope: "x")"},
        {"not canonical", armor(R"({"pk":")" + pk + R"(","v":1,"sig":")" + std::string(128, 'a') + R"(","t":1})"), pk,
         "JSON is not in canonical form"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first two cases pass a path with no file written there; the others write s.sig with
        // that case's content.
        const std::string path = c.content ? box.home().file("s.sig", *c.content)
                                           : (box.home().path() / (c.name == "missing" ? "none" : "adir")).string();
        auto out = box.helper("git-sign-nostr", {{"--verify", path, "--status-fd=1", "-"}, "data"});
        std::string error = c.error;
        // The path is put into the expected error in place of {}.
        if (auto at = error.find("{}"); at != std::string::npos) error.replace(at, 2, path);
        EXPECT_EQ(out.exit_code, 1);
        EXPECT_EQ(out.out, "[GNUPG:] ERRSIG " + c.key_id + " 0 0 00 0 9\n");
        EXPECT_EQ(out.err, "error: " + error + "\n");
    }
    // With the status on standard error, the ERRSIG line comes before the error.
    auto shared = box.helper("git-sign-nostr", {{"--verify", "missing.sig", "-"}, "data"});
    EXPECT_EQ(lines_of(shared.err).front(), "[GNUPG:] ERRSIG " + kZeros + " 0 0 00 0 9");
}

TEST(SignProgram, SignaturesAreFreshAndKeysMustMatch) {
    GitSandbox box(LinkKind::Symbolic);
    auto first = box.helper("git-sign-nostr", {{"-bsau", std::string(kBotPk)}, ""}, kKeyEnv);
    const std::string npub = nostr::to_npub(nostr::PublicKey::from_hex(kBotPk).value());
    // The second signature names its key by npub, loads it from ZORV_PRIVATE_KEY, and also passes
    // --armor and a trailing -.
    auto second = box.helper("git-sign-nostr", {{"--armor", "-bsau", npub, "-"}, ""}, {{"ZORV_PRIVATE_KEY", std::string(kBotSecret)}});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(second.exit_code, 0) << second.err;
    // Two signatures over the same empty data differ, yet both verify.
    EXPECT_NE(first.out, second.out);
    for (const auto& sig : {first.out, second.out}) {
        auto out = box.helper("git-sign-nostr", {{"--verify", box.home().file("e.sig", sig), "-", "--status-fd=2"}, ""});
        EXPECT_EQ(out.exit_code, 0) << out.err;
    }
    std::string upper(kBotPk);
    // An upper-case hex key argument still matches the loaded key.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    EXPECT_EQ(box.helper("git-sign-nostr", {{"-bsau", upper}, "x"}, kKeyEnv).exit_code, 0);
    auto other = box.helper("git-sign-nostr", {{"-bsau", std::string(kOwnerPk)}, "x"}, kKeyEnv);
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_EQ(other.err, "error: signing key argument (" + std::string(kOwnerPk) + ") does not match loaded key (" +
                             std::string(kBotPk) + ")\n");
    EXPECT_EQ(other.out, "");
    // With no key in the environment and no keyfile configured, the error lists every key source.
    auto no_key = box.helper("git-sign-nostr", {{"-bsau", ""}, "x"});
    EXPECT_EQ(no_key.err, "error: no key available: set NOSTR_PRIVATE_KEY, ZORV_PRIVATE_KEY, or git config nostr.keyfile\n");
}

// The attestation's own lines, which git keeps to itself: the signing refusal and warning, and on
// the verifying side the warnings ahead of the status lines that share standard error with them.
TEST(SignProgram, AttestationLinesAndTheirOrder) {
    GitSandbox box;
    // An attestation made for the owner key that does not hold for the bot key: signing prints a
    // warning, then the error, and stops with nothing on stdout.
    const auto foreign = attestation_for(kOwnerPk, "", "0000000000000000000000000000000000000000000000000000000000000003");
    auto refused = box.helper("git-sign-nostr", {{"-bsau", ""}, "x"},
                              {{"NOSTR_PRIVATE_KEY", std::string(kBotSecret)}, {"ZORV_AUTH_TAG", auth_tag_json(foreign)}});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "warning: NIP-OA owner attestation signature verification failed\n"
                           "error: auth tag owner signature (oa[2]) verification failed \u2014 the configured "
                           "ZORV_AUTH_TAG is invalid or stale\n");
    EXPECT_EQ(refused.out, "");
    // A kind= condition only warns: signing succeeds, and the warning is the first stderr line,
    // ahead of the status lines sent to descriptor 2.
    auto kind = box.helper("git-sign-nostr", {{"-bsau", "", "--status-fd=2"}, "x"},
                           {{"NOSTR_PRIVATE_KEY", std::string(kBotSecret)},
                            {"ZORV_AUTH_TAG", auth_tag_json(attestation_for(kBotPk, "kind=1"))}});
    EXPECT_EQ(kind.exit_code, 0);
    EXPECT_EQ(lines_of(kind.err).front(),
              "warning: auth tag contains kind= constraints which are not enforced in git signing context");

    // An envelope whose attestation has run out: still a good signature.
    const auto expired = attestation_for(kBotPk, "created_at<100");
    const std::string_view data[] = {"x"};
    // The digest covers the timestamp 100, the attestation and the data; the envelope is assembled
    // by hand with t=100, which breaks created_at<100.
    const auto digest = signed_digest(100, expired, data);
    const auto sig = nostr::sign_id(secret(kBotSecret), nostr::EventId::from_bytes(digest)).value();
    const std::string armor = "-----BEGIN SIGNED MESSAGE-----\n" +
                              platform::base64_encode(write_payload_json(kBotPk, sig.to_hex(), 100, expired)) +
                              "\n-----END SIGNED MESSAGE-----\n";
    auto out = box.helper("git-sign-nostr", {{"--verify", box.home().file("x.sig", armor), "-"}, "x"});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    const auto lines = lines_of(out.err);
    // Eleven lines: the conditions warning, then ten status lines with the oa-owner pair included;
    // t=100 gives the VALIDSIG date 1970-01-01 and timestamp 100.
    ASSERT_EQ(lines.size(), 11u) << out.err;
    EXPECT_EQ(lines[0], "warning: NIP-OA conditions not satisfied: timestamp 100 violates auth tag constraint "
                        "created_at<100");
    EXPECT_EQ(lines[1], "[GNUPG:] NEWSIG");
    EXPECT_EQ(lines[3], "[GNUPG:] VALIDSIG " + std::string(kBotPk) + " 1970-01-01 100 0 - - - - - " + std::string(kBotPk));
    EXPECT_EQ(lines[8], "[GNUPG:] NOTATION_DATA expired");
    EXPECT_EQ(lines[10], "[GNUPG:] NOTATION_DATA " + expired.owner);
}

}  // namespace
}  // namespace zorv::git_credential
