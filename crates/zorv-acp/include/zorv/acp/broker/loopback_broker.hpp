// What the two loopback brokers (token and device) share: the reply without body, the bearer check
// in constant time, the per-agent secrets with their 60-per-60-seconds window, and the limits.
#pragma once

#include <zorv/acp/config/broker_slots.hpp>

#include <zorv/platform/clock.hpp>
#include <zorv/platform/error.hpp>
#include <zorv/platform/secret.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::acp {

inline constexpr std::size_t kBrokerHandlerLimit = 16;
inline constexpr std::size_t kBrokerSecretLimit = 256;
inline constexpr auto kBrokerReadLimit = std::chrono::seconds(5);
inline constexpr auto kBrokerWriteLimit = std::chrono::seconds(5);
inline constexpr std::uint32_t kBrokerRequestsPerWindow = 60;
inline constexpr auto kBrokerRateWindow = std::chrono::seconds(60);
inline constexpr std::size_t kBrokerReadChunk = 1024;
inline constexpr auto kBrokerAcceptPause = std::chrono::milliseconds(100);

// "HTTP/1.1 <code> <reason>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".
std::string status_reply(unsigned code, std::string_view reason);

// Whether an Authorization value is "Bearer" (any ASCII case, the six bytes before the first blank)
// followed by `expected` once white space is trimmed. Compares every byte of `expected` whatever
// the candidate holds, so that the time taken shows nothing of the secret.
bool bearer_matches(std::optional<std::string_view> authorization, std::string_view expected);

// Whether a peer's address text ("127.0.0.1", "::1") is loopback: IPv4 127.x.y.z, or ::1 exactly.
bool is_loopback_peer(std::string_view address);

// 64 lower-case hex characters of 32 random bytes that form a valid secp256k1 secret key.
platform::Result<platform::SecretString> draw_broker_secret();

// Overwrites the values of the pairs (the names stay).
void wipe_env_values(std::vector<std::pair<std::string, std::string>>& entries);

// The live secrets of one broker, each with its rate window. One lock guards the table and the next
// id; it is held for one table operation, never across a wait.
class SecretRegistry {
public:
    explicit SecretRegistry(platform::Clock& clock) : clock_(&clock) {}

    struct Registration {
        std::uint64_t id = 0;
        platform::SecretString secret;
    };
    // A fresh secret entered with its window starting now, or none when 256 are live.
    std::optional<Registration> register_secret();
    // Removes the entry (its secret wiped); nothing when it is gone already.
    void release(std::uint64_t id);
    std::size_t live() const;

    enum class Verdict { Granted, Unauthorized, TooManyRequests };
    // The first live secret the value matches, counted in its window.
    Verdict authorize(std::optional<std::string_view> authorization);

private:
    struct Entry {
        platform::SecretString secret;
        platform::Clock::time_point window_start;
        std::uint32_t request_count = 0;
    };
    platform::Clock* clock_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t next_id_ = 0;
};

// One agent's registration with a broker: its two environment pairs (the broker's URL, then the
// secret), a share of the broker (through its registry) and the id of its entry. Releasing it
// removes the entry, so the secret is refused from then on, and wipes the pairs' values.
class BrokerRegistration {
public:
    BrokerRegistration(std::vector<std::pair<std::string, std::string>> env, std::shared_ptr<SecretRegistry> registry,
                       std::uint64_t id)
        : env_(std::move(env)), registry_(std::move(registry)), id_(id) {}
    BrokerRegistration(BrokerRegistration&& other) noexcept;
    BrokerRegistration& operator=(BrokerRegistration&& other) noexcept;
    BrokerRegistration(const BrokerRegistration&) = delete;
    BrokerRegistration& operator=(const BrokerRegistration&) = delete;
    ~BrokerRegistration() { release(); }

    const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }
    std::uint64_t id() const { return id_; }

private:
    void release();
    std::vector<std::pair<std::string, std::string>> env_;
    std::shared_ptr<SecretRegistry> registry_;
    std::uint64_t id_ = 0;
};

// A fresh secret in `registry` with the pairs (`url_name`, "http://" + `address`) and
// (`secret_name`, the secret), or none when 256 are live.
std::optional<BrokerRegistration> register_broker_secret(std::shared_ptr<SecretRegistry> registry, std::string_view url_name,
                                                         std::string_view secret_name, std::string_view address);

// The registration as a launch's lease: a copy of its pairs, released with the lease.
BrokerLease lease_of(BrokerRegistration registration);

// One element of a request head: the head split at CR LF, the request line at single blanks.
struct RequestLine {
    std::string_view method;
    std::string_view path;
    std::string_view version;
};
// The request line of a head (already known to be UTF-8), or none when the path or the version is
// missing or the version does not begin with "HTTP/1." (at least 7 bytes).
std::optional<RequestLine> parse_request_line(std::string_view head);
// The header lines after the request line, split at CR LF.
std::vector<std::string_view> header_lines(std::string_view head);
// A header line's name and value, both trimmed of white space; none for a line without ':'.
std::optional<std::pair<std::string_view, std::string_view>> split_header(std::string_view line);

}  // namespace zorv::acp
