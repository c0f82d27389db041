/*
 * Helpers shared by loopback brokers: a registry of per-spawn bearer secrets with a request-rate
 * window per secret, the registration and lease objects that hand a secret out as environment
 * entries, and minimal HTTP/1.x head parsing and status replies. register_broker_secret draws a
 * secret into a SecretRegistry and wraps its id, along with a URL entry and a secret entry, in a
 * BrokerRegistration. lease_of moves that registration into a shared pointer that the lease's
 * callback holds and drops. For incoming requests, parse_request_line, header_lines and
 * split_header take the head apart, and SecretRegistry::authorize checks the Authorization value
 * against the live secrets under one mutex.
 */
#include <zorv/acp/broker/loopback_broker.hpp>

#include <zorv/platform/crypto.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/nostr.hpp>
#include <zorv/platform/unicode.hpp>

#include <array>

namespace zorv::acp {

namespace pf = platform;

// Builds a reply with no body; for example (404, "Not Found") gives "HTTP/1.1 404 Not Found"
// followed by Content-Length: 0, Connection: close and the blank line.
std::string status_reply(unsigned code, std::string_view reason) {
    std::string out = "HTTP/1.1 " + std::to_string(code) + " ";
    out += reason;
    out += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return out;
}

// The first space must sit at index 6, so the scheme is exactly six characters, compared without
// case; "Bearer" with no space fails. The rest is trimmed, so "bearer  abc" yields the candidate
// "abc".
bool bearer_matches(std::optional<std::string_view> authorization, std::string_view expected) {
    if (!authorization) return false;
    const std::string_view value = *authorization;
    const auto blank = value.find(' ');
    if (blank == std::string_view::npos || blank != 6 || pf::unicode::ascii_lower(value.substr(0, 6)) != "bearer")
        return false;
    const std::string_view candidate = pf::unicode::trim(value.substr(blank + 1));
    // A length mismatch seeds a nonzero result, so a candidate that is only a prefix of the secret
    // cannot pass; the loop still visits every expected byte, padding a short candidate with 0.
    unsigned char different = candidate.size() != expected.size() ? 1 : 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char theirs = i < candidate.size() ? static_cast<unsigned char>(candidate[i]) : 0;
        different |= static_cast<unsigned char>(static_cast<unsigned char>(expected[i]) ^ theirs);
    }
    return different == 0;
}

bool is_loopback_peer(std::string_view address) {
    if (address == "::1") return true;
    if (!address.starts_with("127.")) return false;
    // Only an IPv4 literal: four dotted decimal parts.
    int dots = 0;
    for (char c : address) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

// Retries until the 32 random bytes are accepted as a nostr secret key, then returns them as 64
// hex characters; the raw bytes are zeroed on every round, and a failure of random_bytes ends the
// loop with its error.
pf::Result<pf::SecretString> draw_broker_secret() {
    for (;;) {
        std::array<std::uint8_t, 32> bytes{};
        if (auto r = pf::random_bytes(bytes); !r) return std::unexpected(r.error());
        const bool valid = pf::nostr::SecretKey::from_bytes(bytes).has_value();
        std::string hex = valid ? pf::hex_encode(pf::ByteView(bytes)) : std::string();
        pf::secure_zero(bytes.data(), bytes.size());
        if (valid) return pf::SecretString(std::move(hex));
    }
}

void wipe_env_values(std::vector<std::pair<std::string, std::string>>& entries) {
    for (auto& entry : entries) pf::wipe(entry.second);
}

// The secret is drawn before the lock is taken; when the registry is already at
// kBrokerSecretLimit, the drawn secret is discarded and nullopt is returned. The registry keeps
// one copy and the caller gets the other.
std::optional<SecretRegistry::Registration> SecretRegistry::register_secret() {
    auto secret = draw_broker_secret();
    if (!secret) return std::nullopt;
    pf::SecretString copy = *secret;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= kBrokerSecretLimit) return std::nullopt;
        id = next_id_++;
        entries_.emplace(id, Entry{std::move(copy), clock_->now(), 0});
    }
    return Registration{id, std::move(*secret)};
}

void SecretRegistry::release(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);  // the secret is wiped as it is released
}

std::size_t SecretRegistry::live() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// now is read before locking. The first entry whose secret matches decides the verdict. Inside the
// window a request is counted until the limit is reached; with a limit of 3, a fourth request in
// the same window gets TooManyRequests and is not counted. A request after the window starts a new
// window with a count of 1.
SecretRegistry::Verdict SecretRegistry::authorize(std::optional<std::string_view> authorization) {
    const auto now = clock_->now();
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : entries_) {
        if (!bearer_matches(authorization, entry.secret.expose())) continue;
        if (now - entry.window_start < kBrokerRateWindow) {
            if (entry.request_count >= kBrokerRequestsPerWindow) return Verdict::TooManyRequests;
            ++entry.request_count;
        } else {
            entry.window_start = now;
            entry.request_count = 1;
        }
        return Verdict::Granted;
    }
    return Verdict::Unauthorized;
}

// A moved-from shared_ptr is null, so a later release on other leaves the registry entry alone.
BrokerRegistration::BrokerRegistration(BrokerRegistration&& other) noexcept
    : env_(std::move(other.env_)), registry_(std::move(other.registry_)), id_(other.id_) {}

BrokerRegistration& BrokerRegistration::operator=(BrokerRegistration&& other) noexcept {
    if (this != &other) {
        // An assignment over a live registration frees its secret first.
        release();
        env_ = std::move(other.env_);
        registry_ = std::move(other.registry_);
        id_ = other.id_;
    }
    return *this;
}

// Can be called more than once: after registry_ is reset, further calls only wipe and clear an
// empty list. Values are wiped before clear so the secret text does not linger in freed storage.
void BrokerRegistration::release() {
    if (registry_) registry_->release(id_);
    wipe_env_values(env_);
    env_.clear();
    registry_.reset();
}

std::optional<BrokerRegistration> register_broker_secret(std::shared_ptr<SecretRegistry> registry, std::string_view url_name,
                                                         std::string_view secret_name, std::string_view address) {
    auto registration = registry->register_secret();
    if (!registration) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> env;
    env.emplace_back(std::string(url_name), "http://" + std::string(address));
    env.emplace_back(std::string(secret_name), std::string(registration->secret.expose()));
    return BrokerRegistration(std::move(env), std::move(registry), registration->id);
}

BrokerLease lease_of(BrokerRegistration registration) {
    auto held = std::make_shared<BrokerRegistration>(std::move(registration));
    // The entries are copied out, while the registration lives on in the shared pointer that the
    // callback captures until it resets it.
    EnvList entries = held->env();
    return BrokerLease(std::move(entries), [held]() mutable { held.reset(); });
}

// Only the first line counts. It is split on single spaces into at most three views, and the third
// view keeps the rest of the line. "GET /token HTTP/1.1" gives three pieces, while "GET /token"
// gives two and fails. The views point into head, which must outlive the result.
std::optional<RequestLine> parse_request_line(std::string_view head) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    std::array<std::string_view, 3> pieces;
    std::size_t count = 0, start = 0;
    while (count < pieces.size()) {
        const auto blank = line.find(' ', start);
        pieces[count++] = line.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
        if (blank == std::string_view::npos) break;
        start = blank + 1;
    }
    if (count < 3) return std::nullopt;
    if (pieces[2].size() < 7 || !pieces[2].starts_with("HTTP/1.")) return std::nullopt;
    return RequestLine{pieces[0], pieces[1], pieces[2]};
}

// Skips the request line and returns each following line. The last line runs to the end of head,
// so "GET / HTTP/1.1\r\nA: 1\r\nB: 2" gives "A: 1" and "B: 2".
std::vector<std::string_view> header_lines(std::string_view head) {
    std::vector<std::string_view> lines;
    auto at = head.find("\r\n");
    while (at != std::string_view::npos) {
        const auto start = at + 2;
        at = head.find("\r\n", start);
        lines.push_back(head.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    }
    return lines;
}

std::optional<std::pair<std::string_view, std::string_view>> split_header(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{pf::unicode::trim(line.substr(0, colon)), pf::unicode::trim(line.substr(colon + 1))};
}

}  // namespace zorv::acp
