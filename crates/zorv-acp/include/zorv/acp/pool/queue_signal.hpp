// The signal that stops or redirects a running turn, sent once over the turn's one-shot channel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorv::acp {

enum class ControlSignalKind { Cancel, Interrupt, Steer, Rotate, SwitchModel };

// What the main loop sends a running turn to stop or redirect it.
struct ControlSignal {
    ControlSignalKind kind = ControlSignalKind::Cancel;
    std::string model_id;                   // SwitchModel only
    std::optional<std::string> request_id;  // SwitchModel only

    static ControlSignal of(ControlSignalKind k) { return ControlSignal{k, {}, std::nullopt}; }
    static ControlSignal switch_model(std::string model_id, std::optional<std::string> request_id) {
        return ControlSignal{ControlSignalKind::SwitchModel, std::move(model_id), std::move(request_id)};
    }
    friend bool operator==(const ControlSignal&, const ControlSignal&) = default;
};

// "Cancel", "Interrupt", "Steer", "Rotate", "SwitchModel".
std::string_view to_string(ControlSignalKind kind);

}  // namespace zorv::acp
