// Parses arbitrary bytes as a `run` task: every input ends in a task that keeps the field rules, or
// in one of the three error codes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <zorv/acp/run/run_task.hpp>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zorv::fuzz::as_text(data, size);
    auto task = zorv::acp::parse_task(text);
    if (task) {
        if (task->version != 1 || task->task_id.empty() || task->task_id.size() > 256 || task->max_duration_ms == 0 ||
            task->agent_pubkey.size() != 64)
            __builtin_trap();
    } else if (task.error() != "invalid_task_json" && task.error() != "unsupported_task_version" &&
               task.error() != "invalid_task_fields") {
        __builtin_trap();
    }
    (void)zorv::acp::render_task_result({task ? std::optional(task->task_id) : std::nullopt, "invalid", {}, {}});
    return 0;
}
