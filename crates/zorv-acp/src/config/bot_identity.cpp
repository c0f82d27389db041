/*
 * Decides which credential the bot runs with, from the CLI's bot token or private key, and creates
 * the token cell that holds a bot token with its expiry. resolve_bot_identity prefers a non-blank
 * token. That path needs a BotPrincipal already looked up and yields a TokenIdentity sharing a new
 * cell and a generation counter; otherwise the private key is parsed into a KeyIdentity. The
 * remaining helpers render the bot's public key as hex and normalize owner key text.
 */
#include <zorv/acp/config/bot_identity.hpp>

#include <zorv/acp/config/cli.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/unicode.hpp>

namespace zorv::acp {
namespace {

namespace uni = platform::unicode;

constexpr std::string_view kBotIdentityTarget = "zorv_acp::config";

// Only ASCII letters fold, so "AbC" and "abc" do not differ, while other bytes must match exactly.
bool differs_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return true;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return true;
    }
    return false;
}

// The key parser's messages may quote part of what it was given (a bech32 prefix or character);
// that part could be key material, so it is cut off.
std::string redact_key_error(std::string message) {
    // Cuts at the first ", got ", then at the first " '"; "bad prefix, got xyz" becomes "bad
    // prefix".
    for (std::string_view cut : {", got ", " '"}) {
        if (auto pos = message.find(cut); pos != std::string::npos) message.resize(pos);
    }
    return message;
}

}  // namespace

TokenCellPair new_bot_token_cell(platform::SecretString token, std::int64_t expires_at) {
    // The generation counter starts at 0.
    return {std::make_shared<BotTokenCell>(std::move(token), expires_at), std::make_shared<std::atomic<std::uint64_t>>(0)};
}

std::string bot_public_key_hex(const BotIdentity& identity) {
    if (const auto* k = std::get_if<KeyIdentity>(&identity)) return k->keys.public_key().to_hex();
    // A token identity shows its 32-byte principal_id as 64 hex characters.
    return platform::hex_encode(std::get<TokenIdentity>(identity).principal_id);
}

// Trims the text and lowercases ASCII, so " ABcd\n" becomes "abcd".
std::string normalize_owner_pubkey(std::string_view text) {
    std::string out(uni::trim(text));
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::expected<ResolvedIdentity, ConfigError> resolve_bot_identity(CliArgs& args, std::optional<BotPrincipal> principal,
                                                                  const platform::Clock& clock) {
    // Moved out so that both texts are wiped when this returns, whichever way it returns.
    std::optional<platform::SecretString> token = std::move(args.bot_token);
    std::optional<platform::SecretString> key = std::move(args.private_key);
    // A moved-from optional is still engaged, so the reset clears args' copies outright.
    args.bot_token.reset();
    args.private_key.reset();

    // A blank or all-whitespace token counts as absent and falls through to the key path.
    if (token && !uni::trim(token->expose()).empty()) {
        if (key) ZORV_WARN(kBotIdentityTarget, "both ZORV_BOT_TOKEN and ZORV_PRIVATE_KEY are set; using the bot token");
        key.reset();
        if (!principal) return std::unexpected(ConfigError::unresolved_principal());
        std::optional<std::string> owner = std::move(args.agent_owner);
        // The server's owner wins; the warning appears only when both owners are set and differ.
        if (principal->owner) {
            if (owner && differs_ignoring_ascii_case(*owner, *principal->owner))
                ZORV_WARN(kBotIdentityTarget, "--agent-owner differs from the bot's server owner; using the server owner");
            owner = *principal->owner;
        }
        // With no expiry given, the token is assumed to last an hour: at a current time of 1000,
        // expires_at is 4600.
        const std::int64_t expires_at = args.bot_token_expires_at ? *args.bot_token_expires_at : platform::unix_seconds(clock) + 3600;
        auto pair = new_bot_token_cell(platform::SecretString(uni::trim(token->expose())), expires_at);
        return ResolvedIdentity{TokenIdentity{std::move(pair.cell), std::move(pair.generation), principal->principal_id},
                                std::move(owner)};
    }

    // A missing or blank key gives missing_credentials, whether or not a blank token was seen.
    if (!key || uni::trim(key->expose()).empty()) return std::unexpected(ConfigError::missing_credentials());
    auto parsed = platform::nostr::SecretKey::parse(key->expose());
    // The parser's message is redacted so that no key material reaches the error.
    if (!parsed) return std::unexpected(ConfigError::key_parse(redact_key_error(parsed.error().message)));
    return ResolvedIdentity{KeyIdentity{std::move(*parsed)}, std::move(args.agent_owner)};
}

}  // namespace zorv::acp
