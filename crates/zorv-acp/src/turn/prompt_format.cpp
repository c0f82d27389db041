// The prompt segments of a batch and the channel facts they show.
#include <zorv/acp/turn/prompt_format.hpp>

#include <zorv/platform/log.hpp>

namespace zorv::acp {

// Copies the channel facts shown in a prompt, with the description taken from `about`. The project
// is copied field by field only when the channel has one; otherwise the output's project keeps its
// default.
ChannelPromptInfo channel_prompt_info(const ChannelInfo& info) {
    ChannelPromptInfo out;
    out.name = info.name;
    out.channel_type = info.channel_type;
    out.description = info.about;
    out.group_chat = info.group_chat;
    if (info.project) {
        const auto& p = *info.project;
        out.project = ChannelProject{p.name, p.slug, p.owner, p.coordinate, p.repo_slug, p.repo_owner};
    }
    return out;
}

// The prompt context is not used. Each batch event gives its content as one segment, in batch
// order, so three events give three segments; an empty batch is logged and gives no segments.
std::vector<std::string> format_prompt(const QueueBatch& batch, const PromptContext&) {
    std::vector<std::string> segments;
    if (batch.events.empty()) {
        ZORV_ERROR("zorv_acp::queue", "format_prompt called with empty batch \u2014 returning empty prompt");
        return segments;
    }
    segments.reserve(batch.events.size());
    for (const auto& entry : batch.events) segments.push_back(entry.event.content);
    return segments;
}

}  // namespace zorv::acp
