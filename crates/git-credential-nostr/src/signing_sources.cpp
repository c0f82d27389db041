/*
 * Finds the signing key, the owner attestation and the trust level for signing. load_signing_key
 * takes the key from NOSTR_PRIVATE_KEY, then ZORV_PRIVATE_KEY, then the nostr.keyfile path. A
 * variable it takes is wiped in place and removed from the environment. load_owner_attestation
 * reads ZORV_AUTH_TAG or nostr.authtag and applies the strict checks of parse_attestation_text.
 * trust_level_for compares a hex public key with the normalized user.signingkey. query_git_config
 * is the shared lookup and turns every failure into "none".
 */
#include <zorv/git_credential/signing_sources.hpp>

#include "git_child.hpp"
#include "text.hpp"

#include <zorv/platform/encoding.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/secret.hpp>
#include <zorv/platform/unicode.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zorv::git_credential {

using detail::refuse;
namespace pf = platform;
namespace uni = platform::unicode;
namespace json = platform::json;
namespace nostr = platform::nostr;

// A spawn failure, oversized output, a nonzero exit, text that is not UTF-8 and a whitespace-only
// value all become nullopt. Callers cannot tell "unset" from "broken".
std::optional<std::string> query_git_config(std::string_view key) {
    auto run = detail::run_git_config_get(key, kMaxGitConfigOutput);
    if (run.outcome != detail::GitConfigRun::Outcome::Exited || run.exit_code != 0) return std::nullopt;
    if (!uni::is_valid_utf8(run.output)) return std::nullopt;
    const auto value = uni::trim(run.output);
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

namespace {

// The trimmed key text of one key variable; the variable is removed and its value wiped in place,
// so the key is no longer in this process's environment at all.
Outcome<std::optional<pf::SecretString>> take_key_variable(const char* name) {
    char* raw = std::getenv(name);
    if (!raw) return std::nullopt;
    const std::size_t size = std::strlen(raw);
    // Text that is not UTF-8 is treated as absent, and the function returns before the wipe and
    // unsetenv below.
    if (!uni::is_valid_utf8(std::string_view(raw, size))) return std::nullopt;
    std::optional<pf::SecretString> text;
    // Too-long text is still wiped and unset before the error is returned, so the refused key does
    // not stay in the environment.
    const bool too_long = size > kMaxEnvKey;
    if (!too_long)
        if (auto trimmed = uni::trim(std::string_view(raw, size)); !trimmed.empty()) text.emplace(trimmed);
    // The wipe writes through getenv's pointer into the environment's own storage, before unsetenv
    // drops the entry.
    pf::secure_zero(raw, size);
    ::unsetenv(name);
    if (too_long) return refuse(std::string(name) + " exceeds " + std::to_string(kMaxEnvKey) + "-byte size limit");
    return text;
}

Outcome<pf::SecretString> read_key_file(const std::string& path) {
    using Kind = detail::SmallFileError::Kind;
    auto key = detail::read_small_secret_file(path, kMaxSignKeyFile);
    if (key) return std::move(*key);
    switch (key.error().kind) {
    case Kind::Open: return refuse("cannot open keyfile " + path + ": " + key.error().reason);
    case Kind::TooLarge:
        return refuse("keyfile " + path + " exceeds " + std::to_string(kMaxSignKeyFile) + " byte limit");
    // Read errors, including text that is not UTF-8, fall through to the generic message after the
    // switch.
    case Kind::Read: break;
    }
    return refuse("cannot read keyfile " + path + ": " + key.error().reason);
}

}  // namespace

Outcome<SigningKey> load_signing_key() {
    std::optional<pf::SecretString> text;
    // The first variable with key text wins and the loop breaks, so ZORV_PRIVATE_KEY is neither
    // read nor wiped when NOSTR_PRIVATE_KEY holds a key. A too-long first variable ends the search
    // with an error.
    for (const char* name : {"NOSTR_PRIVATE_KEY", "ZORV_PRIVATE_KEY"}) {
        auto taken = take_key_variable(name);
        if (!taken) return std::unexpected(taken.error());
        if (*taken) {
            text = std::move(*taken);
            break;
        }
    }
    if (!text) {
        // query_git_config drops empty values, so an empty nostr.keyfile gives the "no key
        // available" error rather than a file error.
        auto path = query_git_config("nostr.keyfile");
        if (!path) return refuse("no key available: set NOSTR_PRIVATE_KEY, ZORV_PRIVATE_KEY, or git config nostr.keyfile");
        auto file = read_key_file(*path);
        if (!file) return std::unexpected(file.error());
        text = std::move(*file);
    }
    auto key = nostr::SecretKey::parse(text->expose());
    // The text is cleared before the parse result is checked, so the key text is wiped on both
    // success and failure.
    text->clear();
    if (!key) return refuse("invalid nostr private key: " + key.error().message);
    std::string pk = key->public_key().to_hex();
    return SigningKey{std::move(*key), std::move(pk)};
}

// The checks run in a fixed order and the first failure is reported. Conditions are checked before
// the owner and signature, so a tag bad in several places reports its conditions.
Outcome<OwnerAttestation> parse_attestation_text(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return refuse("ZORV_AUTH_TAG is not valid JSON: " + parsed.error().message);
    if (!parsed->is_array()) return refuse("ZORV_AUTH_TAG must be a JSON array");
    const auto& items = parsed->get_array();
    if (items.size() != 4) return refuse("ZORV_AUTH_TAG must have exactly 4 elements");
    if (!items[0].is_string() || items[0].get_string() != "auth") return refuse(R"(ZORV_AUTH_TAG[0] must be "auth")");
    for (std::size_t i = 1; i < 4; ++i)
        if (!items[i].is_string()) return refuse("ZORV_AUTH_TAG[" + std::to_string(i) + "] must be a string");
    OwnerAttestation oa{std::string(items[1].get_string()), std::string(items[2].get_string()),
                        std::string(items[3].get_string())};
    if (!conditions_are_valid(oa.conditions)) return refuse("ZORV_AUTH_TAG conditions contain invalid characters");
    // Uppercase hex is refused here, unlike normalize_pubkey_text, which lowercases.
    if (oa.owner.size() != 64 || !detail::is_lower_hex(oa.owner))
        return refuse("ZORV_AUTH_TAG owner must be 64 lowercase hex chars");
    if (oa.signature.size() != 128 || !detail::is_lower_hex(oa.signature))
        return refuse("ZORV_AUTH_TAG signature must be 128 lowercase hex chars");
    return oa;
}

Outcome<std::optional<OwnerAttestation>> load_owner_attestation() {
    std::string text;
    const std::string too_long = "auth tag exceeds " + std::to_string(kMaxAuthTag) + "-byte size limit";
    const char* env = std::getenv("ZORV_AUTH_TAG");
    // A set, non-empty UTF-8 variable is used as the whole source; git config is then not run.
    if (env && *env && uni::is_valid_utf8(env)) {
        text = env;
        if (text.size() > kMaxAuthTag) return refuse(too_long);
    } else {
        using Run = detail::GitConfigRun;
        auto run = detail::run_git_config_get("nostr.authtag", kMaxGitConfigOutput);
        auto failure = [](std::string reason) { return refuse("failed to read nostr.authtag: " + reason); };
        switch (run.outcome) {
        case Run::Outcome::SpawnFailed: return failure("failed to spawn git: " + run.error);
        case Run::Outcome::ReadFailed: return failure("failed to read git config output: " + run.error);
        case Run::Outcome::TooLong: return failure("git config output for nostr.authtag exceeds size limit");
        case Run::Outcome::WaitFailed: return failure("failed to wait for git: " + run.error);
        case Run::Outcome::Exited: break;
        }
        // Exit status 1 from git config --get means the key is unset, which is not an error; any
        // other nonzero status is.
        if (run.exit_code == 1) return std::nullopt;
        if (run.exit_code != 0)
            return failure("git config --get nostr.authtag failed with status " + detail::exit_status_text(run));
        if (!uni::is_valid_utf8(run.output)) return failure("git config nostr.authtag is not valid UTF-8");
        text = std::string(uni::trim(run.output));
        // A value that is empty after trimming counts as unset.
        if (text.empty()) return std::nullopt;
        // The size cap applies to the trimmed value, just as the environment branch caps the raw
        // variable.
        if (text.size() > kMaxAuthTag) return refuse(too_long);
    }
    auto oa = parse_attestation_text(text);
    if (!oa) return std::unexpected(oa.error());
    return std::optional<OwnerAttestation>(std::move(*oa));
}

std::optional<std::string> normalize_pubkey_text(std::string_view text) {
    const auto trimmed = uni::trim(text);
    // Four characters or fewer can be neither an npub (whose prefix alone is five) nor 64 hex
    // digits.
    if (trimmed.size() <= 4) return std::nullopt;
    if (trimmed.starts_with("npub1")) {
        auto key = nostr::parse_npub(trimmed);
        if (!key) return std::nullopt;
        return key->to_hex();
    }
    // Hex of either case is accepted and lowercased, so 64 digits "AB..." become "ab..." and can
    // match a to_hex key.
    if (trimmed.size() != 64) return std::nullopt;
    std::string out;
    for (char c : trimmed) {
        if (pf::hex_digit_value(c) < 0) return std::nullopt;
        out.push_back(uni::ascii_lower(c));
    }
    return out;
}

std::string_view trust_word(TrustLevel level) {
    // Every level other than Fully maps to TRUST_UNDEFINED.
    return level == TrustLevel::Fully ? "TRUST_FULLY" : "TRUST_UNDEFINED";
}

TrustLevel trust_level_for(std::string_view pk) {
    // A missing, empty or unreadable user.signingkey gives Undefined, the same as a configured key
    // that differs.
    auto configured = query_git_config("user.signingkey");
    if (!configured) return TrustLevel::Undefined;
    auto normalized = normalize_pubkey_text(*configured);
    // Fully only when the normalized configured key equals pk exactly, so pk must already be
    // lowercase hex.
    return normalized && *normalized == pk ? TrustLevel::Fully : TrustLevel::Undefined;
}

}  // namespace zorv::git_credential
