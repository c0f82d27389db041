// The signing program's key and attestation sources against the real git in a sandbox: precedence
// and removal of the key variables, the size limits, the key forms, the trust word, the attestation
// checks and each git failure, and the environment that git children get.
#include <zorv/git_credential/signing_sources.hpp>

#include <zorv/git_credential/credential_request.hpp>

#include <gtest/gtest.h>

#include <cctype>

#include "support/sandbox.hpp"

namespace zorv::git_credential {
namespace {

using namespace test;

std::string nsec_of(std::string_view hex) { return std::string(secret(hex).to_nsec().expose()); }

// NOSTR_PRIVATE_KEY is read before ZORV_PRIVATE_KEY, and each variable the loader reads is unset
// from this process. A variable that is never reached is left in place.
TEST(LoadSigningKey, NostrVariableFirstAndRemovedOnceConsulted) {
    InProcessSandbox box;
    box.env().set("NOSTR_PRIVATE_KEY", std::string(kBotSecret));
    box.env().set("ZORV_PRIVATE_KEY", std::string(kOwnerSecret));
    auto key = load_signing_key();
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->pk, kBotPk);
    // The first source gave a key, so only that variable is gone. ZORV_PRIVATE_KEY was never
    // consulted and keeps its value.
    EXPECT_EQ(env_now("NOSTR_PRIVATE_KEY"), std::nullopt);
    EXPECT_EQ(env_now("ZORV_PRIVATE_KEY"), std::string(kOwnerSecret));

    // Blank: the next source, and removed all the same.
    box.env().set("NOSTR_PRIVATE_KEY", " \t ");
    // A value that is only whitespace counts as absent, so the loader falls through to
    // ZORV_PRIVATE_KEY. Both variables were read, so both end up removed.
    auto next = load_signing_key();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->pk, kOwnerPk);
    EXPECT_EQ(env_now("NOSTR_PRIVATE_KEY"), std::nullopt);
    EXPECT_EQ(env_now("ZORV_PRIVATE_KEY"), std::nullopt);
}

// Each case sets both variables and the key file from scratch, so no state carries over from the
// case before.
TEST(LoadSigningKey, LimitsFormsAndTheKeyFile) {
    InProcessSandbox box;
    struct Case {
        std::string name;
        std::optional<std::string> nostr, zorv, file;
        std::string pk_or_error;
    };
    // 32 spaces + 64 hex + 32 spaces = 128 bytes, exactly the limit. The limit counts the padding,
    // so one more space (129) fails even though the trimmed key is the same.
    const std::string padded = std::string(32, ' ') + std::string(kBotSecret) + std::string(32, ' ');  // 128 bytes
    // 64 hex characters plus 960 newlines make 1024 bytes. The trailing newlines are trimmed
    // before the key is parsed.
    const std::string keyfile_1024 = std::string(kOwnerSecret) + std::string(1024 - 64, '\n');
    const std::string keyfile_1025 = keyfile_1024 + " ";
    // The same secret is written as upper-case hex in one case and as nsec in another. Both must
    // yield this public key.
    const std::string ten_pk = secret(std::string(63, '0') + "a").public_key().to_hex();
    // An empty `pk_or_error` checks only the "invalid nostr private key: " prefix, and "{}" stands
    // for the key file path. In the "129 bytes" case ZORV_PRIVATE_KEY is valid, yet the size error
    // wins: an oversized NOSTR_PRIVATE_KEY does not fall through to the next source. An all-f key
    // is above the secp256k1 group order.
    const std::vector<Case> cases = {
        {"129 bytes", padded + " ", std::string(kOwnerSecret), std::nullopt,
         "NOSTR_PRIVATE_KEY exceeds 128-byte size limit"},
        {"128 bytes", padded, std::nullopt, std::nullopt, std::string(kBotPk)},
        {"zorv 129 bytes", std::nullopt, padded + " ", std::nullopt, "ZORV_PRIVATE_KEY exceeds 128-byte size limit"},
        {"upper-case hex", std::string(63, '0') + "A", std::nullopt, std::nullopt, ten_pk},
        {"nsec", nsec_of(std::string(63, '0') + "a"), std::nullopt, std::nullopt, ten_pk},
        {"not a key", "npub1xyz", std::nullopt, std::nullopt, ""},
        {"out of range", std::string(64, 'f'), std::nullopt, std::nullopt, ""},
        {"no source", std::nullopt, std::nullopt, std::nullopt,
         "no key available: set NOSTR_PRIVATE_KEY, ZORV_PRIVATE_KEY, or git config nostr.keyfile"},
        {"key file of 1024 bytes", std::nullopt, std::nullopt, keyfile_1024, std::string(kOwnerPk)},
        {"key file of 1025 bytes", std::nullopt, std::nullopt, keyfile_1025, "keyfile {} exceeds 1024 byte limit"},
        {"empty key file", std::nullopt, std::nullopt, "", ""},
        {"key file not UTF-8", std::nullopt, std::nullopt, "\xff",
         "cannot read keyfile {}: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A nullopt value unsets the variable. EnvGuard puts the original back when the sandbox
        // ends.
        box.env().set("NOSTR_PRIVATE_KEY", c.nostr);
        box.env().set("ZORV_PRIVATE_KEY", c.zorv);
        const std::string path = (box.home().path() / "key").string();
        if (c.file) {
            box.home().file("key", *c.file);
            box.config("nostr.keyfile", path);
        } else {
            // Clears a key file left by an earlier case. The exit status is not checked, since
            // there may be nothing to unset.
            run_program({"git", "config", "--global", "--unset", "nostr.keyfile"});
        }
        auto key = load_signing_key();
        if (c.pk_or_error.empty()) {
            ASSERT_FALSE(key);
            EXPECT_TRUE(key.error().starts_with("invalid nostr private key: ")) << key.error();
            continue;
        }
        std::string expected = c.pk_or_error;
        if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path);
        // Comparing either the public key or the error text in one expectation shows which of the
        // two came back on a mismatch.
        EXPECT_EQ(key ? key->pk : key.error(), expected);
    }
    // A key file that cannot be opened names the path and the reason.
    box.config("nostr.keyfile", "missing/key");
    // The relative path resolves against the sandbox home, the working directory. Only the prefix
    // is checked because the reason comes from the operating system.
    EXPECT_TRUE(load_signing_key().error().starts_with("cannot open keyfile missing/key: "));
}

// Surrounding whitespace is trimmed, and npub or hex in either case all come out as the same
// lowercase hex key.
TEST(NormalizePubkeyText, NpubAndHexOfEitherCaseGiveOneKey) {
    const std::string npub = nostr::to_npub(nostr::PublicKey::from_hex(kBotPk).value());
    std::string upper(kBotPk);
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    // Replacing the last npub character breaks its bech32 checksum. 63 hex characters are rejected
    // for length.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {npub, std::string(kBotPk)},
        {"  " + npub + "\n", std::string(kBotPk)},
        {upper, std::string(kBotPk)},
        {" " + std::string(kBotPk) + " ", std::string(kBotPk)},
        {"abc", std::nullopt},
        {"npub1", std::nullopt},
        {npub.substr(0, npub.size() - 1) + "q", std::nullopt},
        {std::string(kBotPk).substr(1), std::nullopt},
        {"bot@example.com", std::nullopt},
        // Not checked to be on the curve.
        {std::string(64, 'f'), std::string(64, 'f')},
    };
    // `text` is streamed after a failure so the failing input is named.
    for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_pubkey_text(text), expected) << text;
}

// Fully is returned only when user.signingkey normalizes to the same key. An unset value, another
// key, or a non-key name all give Undefined.
TEST(TrustLevelFor, FullyOnlyForTheConfiguredSigningKey) {
    InProcessSandbox box;
    EXPECT_EQ(trust_level_for(kBotPk), TrustLevel::Undefined);
    box.config("user.signingkey", nostr::to_npub(nostr::PublicKey::from_hex(kBotPk).value()));
    EXPECT_EQ(trust_level_for(kBotPk), TrustLevel::Fully);
    EXPECT_EQ(trust_word(trust_level_for(kBotPk)), "TRUST_FULLY");
    EXPECT_EQ(trust_level_for(kOwnerPk), TrustLevel::Undefined);
    box.config("user.signingkey", "Bot Name");
    EXPECT_EQ(trust_word(trust_level_for(kBotPk)), "TRUST_UNDEFINED");
}

TEST(LoadOwnerAttestation, FormChecksNameTheVariable) {
    const std::string owner(kOwnerPk), sig(128, 'a');
    // The signature is checked here only for form: 128 'a' characters pass, so nothing verifies it
    // against the owner. Each error is matched by prefix because the JSON parser's message
    // follows.
    const std::pair<std::string, std::string> cases[] = {
        {R"(["auth",")" + owner + R"(","",")" + sig + R"("])", ""},
        {"[", "ZORV_AUTH_TAG is not valid JSON: "},
        {R"({"auth":1})", "ZORV_AUTH_TAG must be a JSON array"},
        {R"(["auth","a","b","c","d"])", "ZORV_AUTH_TAG must have exactly 4 elements"},
        {R"(["AUTH","a","b","c"])", R"(ZORV_AUTH_TAG[0] must be "auth")"},
        {R"(["auth",1,"b","c"])", "ZORV_AUTH_TAG[1] must be a string"},
        {R"(["auth","a","b",3])", "ZORV_AUTH_TAG[3] must be a string"},
        {R"(["auth","a","kind=x","c"])", "ZORV_AUTH_TAG conditions contain invalid characters"},
        {R"(["auth",")" + std::string(64, 'C') + R"(","",")" + sig + R"("])",
         "ZORV_AUTH_TAG owner must be 64 lowercase hex chars"},
        {R"(["auth",")" + owner + R"(","","ab"])", "ZORV_AUTH_TAG signature must be 128 lowercase hex chars"},
    };
    InProcessSandbox box;
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        box.env().set("ZORV_AUTH_TAG", text);
        auto oa = load_owner_attestation();
        if (error.empty()) {
            // Success is a present value that itself holds an attestation; an empty inner optional
            // would mean none was found.
            ASSERT_TRUE(oa && *oa) << (oa ? "none" : oa.error());
            EXPECT_EQ((*oa)->owner, owner);
            EXPECT_EQ((*oa)->conditions, "");
        } else {
            ASSERT_FALSE(oa);
            EXPECT_TRUE(oa.error().starts_with(error)) << oa.error();
        }
    }
    // 1025 spaces fail before any trimming or JSON parsing, so the size check comes first.
    box.env().set("ZORV_AUTH_TAG", std::string(1025, ' '));
    EXPECT_EQ(load_owner_attestation().error(), "auth tag exceeds 1024-byte size limit");

    // An empty variable gives way to git's nostr.authtag, whose texts still name the variable.
    box.env().set("ZORV_AUTH_TAG", "");
    // An empty variable means no attestation rather than an error, and the loader then consults
    // git.
    EXPECT_EQ(load_owner_attestation().value(), std::nullopt);
    box.config("nostr.authtag", R"( ["auth","x"] )");
    // Whitespace around the JSON in the config is accepted. The error still names the variable,
    // not the config key.
    EXPECT_EQ(load_owner_attestation().error(), "ZORV_AUTH_TAG must have exactly 4 elements");
    const auto oa = attestation_for(kBotPk, "kind=1");
    box.config("nostr.authtag", auth_tag_json(oa));
    // A really signed attestation written with `auth_tag_json` reads back equal.
    EXPECT_EQ(load_owner_attestation().value(), oa);
    box.config("nostr.authtag", "");
    EXPECT_EQ(load_owner_attestation().value(), std::nullopt);
    // The config value has the same 1024-byte limit as the variable.
    box.config("nostr.authtag", std::string(1025, 'x'));
    EXPECT_EQ(load_owner_attestation().error(), "auth tag exceeds 1024-byte size limit");
}

// Each way git can fail while nostr.authtag is read, with fake gits; and no git at all.
TEST(LoadOwnerAttestation, ReportsEveryGitFailure) {
    InProcessSandbox box;
    struct Case {
        std::string script;
        std::optional<std::string> error;  // none: no attestation
    };
    // Exit status 1 from git config means the key was not found, so it gives no attestation; any
    // other status or a signal is an error. In the 8193-byte case the script keeps running after
    // its output, so the error can only come from the output size. Output that is only whitespace
    // counts as no attestation.
    const std::vector<Case> cases = {
        {"exit 1", std::nullopt},
        {"exit 2", "failed to read nostr.authtag: git config --get nostr.authtag failed with status exit code: 2"},
        {"kill -9 $$", "failed to read nostr.authtag: git config --get nostr.authtag failed with status signal: 9"},
        {"head -c 8193 /dev/zero | tr '\\0' x; exec sleep 30",
         "failed to read nostr.authtag: git config output for nostr.authtag exceeds size limit"},
        {"printf '\\377'", "failed to read nostr.authtag: git config nostr.authtag is not valid UTF-8"},
        {"printf '  \\n'", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // Each case overwrites the same fakebin/git script.
        const auto bin = fake_git(box.home(), c.script);
        // The fake directory comes first, so it shadows the real git.
        box.env().set("PATH", bin.string() + ":/usr/bin:/bin");
        auto oa = load_owner_attestation();
        if (c.error) {
            EXPECT_EQ(oa ? std::string("ok") : oa.error(), *c.error);
        } else {
            EXPECT_EQ(oa.value(), std::nullopt);
        }
    }
    // PATH names a directory that does not exist, so spawning git fails.
    box.env().set("PATH", (box.home().path() / "nowhere").string());
    auto missing = load_owner_attestation();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("failed to read nostr.authtag: failed to spawn git: ")) << missing.error();
    // Without git the key can only come from the environment.
    EXPECT_EQ(load_signing_key().error(),
              "no key available: set NOSTR_PRIVATE_KEY, ZORV_PRIVATE_KEY, or git config nostr.keyfile");
    // These two lookups turn a spawn failure into "no value", unlike load_owner_attestation, which
    // reports it.
    EXPECT_EQ(query_git_config("user.signingkey"), std::nullopt);
    EXPECT_EQ(git_config_get("zorv.host"), std::nullopt);
}

// Every git child of the helpers, seen by a git that writes down its environment.
TEST(GitChildren, NeverSeeTheKeyVariables) {
    InProcessSandbox box;
    const std::string log = (box.home().path() / "env.log").string();
    // Each spawned git appends its whole environment to the log and prints "value".
    const auto bin = fake_git(box.home(), "env >> '" + log + "'; echo value");
    box.env().set("PATH", bin.string() + ":/usr/bin:/bin");
    box.env().set("NOSTR_PRIVATE_KEY", "not-a-key-but-secret");
    box.env().set("ZORV_PRIVATE_KEY", "zorv-secret");
    box.env().set("ZORV_BOT_TOKEN", "kept");
    EXPECT_EQ(query_git_config("a.b"), "value");
    EXPECT_EQ(git_config_get("a.b"), "value");
    EXPECT_EQ(git_config_get_keep_empty("a.b"), "value");
    // "value" is not JSON, so this fails, but only after git has run and logged its environment.
    EXPECT_FALSE(load_owner_attestation());
    const std::string seen = read_file(log);
    // A sandbox variable inherited from this process still reaches the child.
    EXPECT_NE(seen.find("GIT_CONFIG_NOSYSTEM=1"), std::string::npos);
    // Neither key variable name appears in any child's environment, while unrelated variables such
    // as the token pass through.
    EXPECT_EQ(seen.find("PRIVATE_KEY"), std::string::npos) << seen;
    EXPECT_NE(seen.find("ZORV_BOT_TOKEN=kept"), std::string::npos);
    // Removal applies only to the children's environments. These helpers leave this process's
    // variable set, unlike load_signing_key.
    EXPECT_EQ(env_now("NOSTR_PRIVATE_KEY"), "not-a-key-but-secret");  // still ours
}

}  // namespace
}  // namespace zorv::git_credential
