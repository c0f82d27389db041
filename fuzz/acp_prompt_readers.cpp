// Feeds arbitrary relay reply bodies to the readers of a turn's prompt context (canvas and huddle
// events, roster profiles, project announcements, core memory candidates, the goal-tree head, the
// reply count): none may crash or throw, and what they render keeps its shape.
#include <cstddef>
#include <cstdint>
#include <string>

#include <zorv/acp/context/canvas.hpp>
#include <zorv/acp/context/conversation_context.hpp>
#include <zorv/acp/context/core_memory.hpp>
#include <zorv/acp/context/goal_fetch.hpp>
#include <zorv/acp/context/goal_render.hpp>
#include <zorv/acp/context/huddle.hpp>
#include <zorv/acp/context/projects.hpp>
#include <zorv/acp/context/roster.hpp>
#include <zorv/platform/json.hpp>

#include "fuzz_support.hpp"

namespace {

using namespace zorv;
using zorv::fuzz::check;

// One fixed channel id is shared by every reader, so the canvas, huddle and project results can be
// compared against its string form. It is parsed once, on the first call.
const platform::Uuid& channel() {
    static const auto c = *platform::Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Input that is not JSON is skipped, so only well-formed replies reach the readers.
    auto reply = platform::json::parse(fuzz::as_text(data, size));
    if (!reply) return 0;
    const std::string ch = channel().to_string();
    const auto& agent = fuzz::first_test_key();
    // The agent is the first test key, and the owner is the second key's public key.
    const auto owner = fuzz::second_test_key().public_key();

    // These readers take only an array of events; other replies skip straight to the roster and
    // goal checks.
    if (const auto* elements = reply->if_array()) {
        if (auto canvas = acp::render_channel_canvas(*elements, ch)) {
            check(canvas->starts_with("<channel-canvas>\nCanvas revision (event ID): "));
            // A rendered canvas is wrapped in the tags, with the revision line first and the
            // channel id on the last line before the closing tag.
            check(canvas->ends_with(ch + "\n</channel-canvas>"));
        }
        if (auto huddle = acp::read_huddle_instructions(*elements, channel(), owner)) check(!huddle->empty());
        auto picked = acp::pick_core_engram(*elements, agent, owner);
        // The core memory pick either yields a result or explains its refusal with a non-empty
        // text.
        check(picked || !picked.error().empty());

        std::vector<platform::json::value> events(elements->begin(), elements->end());
        auto split = acp::partition_project_announcements(events);
        // Every event lands on exactly one side of the split, so the two sizes add up to the
        // input's.
        check(split.projects.size() + split.others.size() == events.size());
        for (const auto& [key, maintainers] : acp::collect_project_maintainers(split.others, ch)) {
            // Each maintainer key pairs a 64-character first part with a non-empty second part.
            check(key.first.size() == 64 && !key.second.empty());
            (void)maintainers;
        }
        if (auto project = acp::collect_projects(split.projects, split.others, ch)) {
            check(project->owner.size() == 64 && project->repo_owner.size() == 64);
            // The project's coordinate must be rebuilt exactly from "30621:", its owner and its
            // slug.
            check(project->coordinate == "30621:" + project->owner + ":" + project->slug);
        }
    }

    const auto profiles = acp::parse_roster_profiles(*reply);
    std::vector<acp::ChannelMember> members;
    // Every parsed profile becomes a member with the role "member". The header's count must
    // therefore equal the number of profiles, "(0)" when none parse.
    for (const auto& [key, profile] : profiles) members.push_back({key, "member"});
    const auto text = acp::render_channel_roster(acp::build_roster_participants(members, profiles, {}), "");
    check(text.starts_with("Members of this channel (" + std::to_string(members.size()) + ")."));

    // Both layers must hold: the head was read, and it holds a tree.
    if (auto head = acp::goal_tree_head(*reply); head && *head) {
        const auto& tree = **head;
        const auto built = acp::build_goal_context(tree, channel(), std::nullopt);
        // A tree without goals (no `nodes`) is valid and gives no goal context; any other gives both.
        const auto* root = core::find_root_goal(tree);
        check(built.tree_fingerprint.has_value() == (root != nullptr) && built.rendered.has_value() == (root != nullptr));
        check(root != nullptr || tree.nodes.empty());
        // A root with threads must also render a context focused on its first thread.
        if (root && !root->threads.empty())
            check(acp::render_goal_context(tree, channel(), root->threads.front()).has_value());
    }
    (void)acp::read_reply_count(*reply);
    return 0;
}
