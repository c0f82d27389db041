// The process-wide slots of the local token broker and device broker, each set once, and the lease
// a launch takes from a running broker: the child's two entries, released (secret forgotten) when
// the lease goes.
#pragma once

#include <zorv/platform/secret.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorv::acp {

using EnvList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kBrokerRefusal = "token broker has 256 live spawn secrets; refusing another agent spawn";

// Move-only; the release runs once, when the lease is dropped or reset.
class BrokerLease {
public:
    BrokerLease(EnvList entries, std::function<void()> release)
        : entries_(std::move(entries)), release_(std::move(release)) {}
    BrokerLease(BrokerLease&& o) noexcept : entries_(std::move(o.entries_)), release_(std::exchange(o.release_, {})) {}
    BrokerLease& operator=(BrokerLease&& o) noexcept {
        if (this != &o) {
            release();
            entries_ = std::move(o.entries_);
            release_ = std::exchange(o.release_, {});
        }
        return *this;
    }
    BrokerLease(const BrokerLease&) = delete;
    BrokerLease& operator=(const BrokerLease&) = delete;
    ~BrokerLease() { release(); }

    const EnvList& entries() const { return entries_; }

private:
    // The entries' values are copies of the secret: wiped once the broker has forgotten it.
    void release() {
        if (release_) std::exchange(release_, {})();
        for (auto& entry : entries_) platform::wipe(entry.second);
    }
    EnvList entries_;
    std::function<void()> release_;
};

// A running broker as a launch sees it. Safe to call from several tasks at once.
class LeaseBroker {
public:
    virtual ~LeaseBroker() = default;
    // A fresh secret registered for one child, or none when the broker refuses another.
    virtual std::optional<BrokerLease> issue_lease() = 0;
};

// Empty (not running) until set; the first value stays and a later one is dropped (false).
std::shared_ptr<LeaseBroker> process_token_broker();
bool set_process_token_broker(std::shared_ptr<LeaseBroker> broker);
std::shared_ptr<LeaseBroker> process_device_broker();
bool set_process_device_broker(std::shared_ptr<LeaseBroker> broker);

}  // namespace zorv::acp
