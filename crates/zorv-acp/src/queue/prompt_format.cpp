// The prompt segments of a batch: standing sections, the context header, updates, the follow-up
// route, the fetched conversation and the events to answer.
#include <zorv/acp/queue/prompt_format.hpp>

#include <zorv/acp/config/layer0_goals.hpp>
#include <zorv/acp/embedded_prompts.hpp>
#include <zorv/acp/session/prompt_sections.hpp>

#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

#include <fmt/format.h>

#include <array>

namespace zorv::acp {

namespace {

// Declaration order is the row index into the notes table, so reordering changes which note is
// shown.
enum class ContextState { Included, IncludedPartial, AlreadyInSession, NotIncluded };
// Declaration order is the column index, 0 to 3.
enum class NoteColumn { Thread, DmThread, DmConversation, Main };

// The notes in the data file: four rows by state, four columns each.
std::string_view context_note(ContextState state, NoteColumn column) {
    // Split once, on first use, into the first 16 lines of the data file; lines beyond 16 are
    // ignored and missing lines leave empty notes.
    static const std::array<std::string_view, 16> notes = [] {
        std::array<std::string_view, 16> out{};
        std::string_view all = prompts::queue_context_notes;
        for (auto& note : out) {
            const auto nl = all.find('\n');
            note = all.substr(0, nl);
            all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
        }
        return out;
    }();
    // The note is line state*4+column, so AlreadyInSession with Main is index 2*4+3 = 11, the
    // twelfth line.
    return notes[static_cast<std::size_t>(state) * 4 + static_cast<std::size_t>(column)];
}

struct FollowUpRoute {
    std::string action;
    std::string target_id;
    std::string thread_root_id;
};

// Parses and re-renders a hex id, so only valid ids pass and they come out as to_hex renders them.
std::optional<std::string> event_id_text(std::string_view text) {
    if (auto id = platform::nostr::EventId::from_hex(text)) return id->to_hex();
    return std::nullopt;
}

// Takes the first "zorv:route" tag shaped [name, amend|cancel|continue, target id, root id] with
// both ids valid; malformed route tags are skipped and extra elements ignored.
std::optional<FollowUpRoute> follow_up_route(const platform::nostr::Event& event) {
    for (const auto& tag : event.tags) {
        if (tag.empty() || tag[0] != "zorv:route") continue;
        if (tag.size() < 2 || (tag[1] != "amend" && tag[1] != "cancel" && tag[1] != "continue")) continue;
        if (tag.size() < 3) continue;
        auto target = event_id_text(tag[2]);
        if (!target || tag.size() < 4) continue;
        auto root = event_id_text(tag[3]);
        if (!root) continue;
        return FollowUpRoute{tag[1], *target, *root};
    }
    return std::nullopt;
}

template <typename F>
bool any_entry(const QueueBatch& batch, F&& hit) {
    // Parked entries are checked before new ones, and the scan stops at the first hit.
    for (const auto* list : {&batch.parked, &batch.events})
        for (const auto& e : *list)
            if (hit(resolve_thread_ref(e.event, e.edit_original))) return true;
    return false;
}

// Numbers entries from 1 under a header with their rule tag, separated by a blank line.
std::string sections_of(const std::vector<BatchEntry>& entries, const QueueBatch& batch, const PromptContext& ctx) {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += fmt::format("--- Event {} ({}) ---\n", i + 1, entries[i].rule_tag);
        out += render_event(batch.channel_id, ctx.channel, entries[i], ctx.profiles);
    }
    return out;
}

// Trusted authors' messages become numbered plain lines; with no or an empty trusted set every
// message is wrapped in an untrusted-message element carrying its number, sender label and time as
// attributes.
std::string fetched_context_segment(const FetchedContext& fetched, const PromptContext& ctx) {
    const std::string tag = fetched.kind == ContextKind::Thread ? "thread-context" : "conversation-context";
    const bool trust = ctx.trusted_authors && !ctx.trusted_authors->empty();
    std::string pieces;
    for (std::size_t i = 0; i < fetched.events.size(); ++i) {
        const auto& m = fetched.events[i];
        if (i > 0) pieces += '\n';
        const std::string label = mention_label(m.pubkey, ctx.profiles);
        const std::string body = escape_xml_text(m.content);
        if (trust && ctx.trusted_authors->contains(m.pubkey)) {
            pieces += fmt::format("[{}] {} ({}): {}", i + 1, escape_xml_text(label), escape_xml_text(m.created_at), body);
        } else {
            pieces += "<untrusted-message";
            pieces += render_xml_attributes({{"n", std::to_string(i + 1)}, {"from", label}, {"time", m.created_at}});
            pieces += ">\n" + body + "\n</untrusted-message>";
        }
    }
    // The envelope reports how many messages are shown, the total and whether the fetch was
    // truncated.
    const std::string attributes = render_xml_attributes({{"included", std::to_string(fetched.events.size())},
                                                          {"total", std::to_string(fetched.total)},
                                                          {"truncated", fetched.truncated ? "true" : "false"}});
    return "<" + tag + attributes + ">\n" + pieces + "\n</" + tag + ">";
}

}  // namespace

bool any_event_in_thread(const QueueBatch& batch) {
    return any_entry(batch, [](const ThreadRef& ref) { return ref.root.has_value(); });
}

bool any_event_outside_root(const QueueBatch& batch, std::string_view root) {
    return any_entry(batch, [&](const ThreadRef& ref) { return !ref.root || *ref.root != root; });
}

// Only the last event sets the scope, reply target and thread links; an empty batch is logged and
// yields no segments. Segments come in order: standing sections, context header, updates,
// follow-up, fetched context, parked events, new events, closing note.
std::vector<std::string> format_prompt(const QueueBatch& batch, const PromptContext& ctx) {
    std::vector<std::string> segments;
    if (batch.events.empty()) {
        ZORV_ERROR("zorv_acp::queue", "format_prompt called with empty batch \u2014 returning empty prompt");
        return segments;
    }
    const BatchEntry& last = batch.events.back();
    const ThreadRef thread_ref = resolve_thread_ref(last.event, last.edit_original);
    // For an edit the reference is the original's id, not the edit's.
    const std::string reference_id = edit_target_id(last.event).value_or(last.event.id.to_hex());
    const bool is_dm = ctx.channel && ctx.channel->channel_type == "dm";
    const std::optional<FollowUpRoute> route = is_dm ? std::nullopt : follow_up_route(last.event);
    std::optional<std::string> root = thread_ref.root;
    std::optional<std::string> parent = thread_ref.parent;
    // A valid route in a non-DM channel moves both root and parent to the route's thread root.
    if (route) root = parent = route->thread_root_id;
    const std::string channel_id = batch.channel_id.to_string();
    const std::string channel_label = ctx.channel ? fmt::format("{} (#{})", ctx.channel->name, channel_id) : channel_id;

    // Whether reply_target is set decides whether any reply instruction is added.
    std::optional<std::string> reply_target;
    if (is_dm) {
        // In a DM an instruction is added only for a thread, and it points at the last event.
        if (root) reply_target = reference_id;
    } else {
        // With a directory, no target is set when the author and every mention are attested
        // profiles; an attested author with no mentions counts too, since all_of over none is
        // true. Without a directory a target is always set.
        bool all_agents = false;
        if (ctx.profiles) {
            auto is_agent = [&](std::string_view key) {
                auto p = lookup_profile(key, *ctx.profiles);
                return p && p->attested;
            };
            all_agents = is_agent(last.event.pubkey.to_hex()) &&
                         std::ranges::all_of(thread_ref.mentions, [&](const std::string& k) { return is_agent(k); });
        }
        // The target is the thread root when there is one, else the reference id.
        if (!all_agents) reply_target = root ? *root : reference_id;
    }

    // Without fetched context the note depends only on whether context was seen before. Fetched
    // thread context is partial when truncated, lacking its root, when the last event has no root
    // or any event lies outside it; conversation context is partial when any event is in a thread;
    // context seen earlier also makes it partial.
    ContextState state;
    if (!ctx.fetched_context) {
        state = ctx.context_seen ? ContextState::AlreadyInSession : ContextState::NotIncluded;
    } else {
        const auto& f = *ctx.fetched_context;
        bool partial = f.truncated;
        if (f.kind == ContextKind::Thread)
            partial = partial || !f.root_included || !thread_ref.root || any_event_outside_root(batch, *thread_ref.root);
        else
            partial = partial || any_event_in_thread(batch);
        state = partial || ctx.context_seen ? ContextState::IncludedPartial : ContextState::Included;
    }

    segments.reserve(7);
    // Standing sections go here only when they are neither in the system prompt nor already
    // delivered.
    if (!ctx.standing_in_system_prompt && !ctx.standing_already_delivered) {
        StandingSections standing{ctx.base,        ctx.agent_instructions,  ctx.team_instructions, ctx.extra,
                                  ctx.core_memory, ctx.huddle_instructions, ctx.channel_canvas,    ctx.channel_roster};
        for (auto& s : render_standing_sections(standing)) segments.push_back(std::move(s));
    }

    std::string header;
    const bool thread_scope = std::holds_alternative<ThreadScope>(batch.scope);
    // Four header shapes: DM; thread, when the session is thread-scoped or the last event has a
    // root; main; and any other channel scope, which gets a hint instead of a context note.
    if (is_dm) {
        header = fmt::format("Scope: dm\nSession scope: dm conversation\nChannel: {}\n{}", channel_label,
                             context_note(state, root ? NoteColumn::DmThread : NoteColumn::DmConversation));
        if (root) {
            header += "\nThread root: " + *root;
            if (parent && *parent != *root) header += "\nParent: " + *parent;
            if (reply_target) append_thread_reply_instruction(header, *reply_target);
        }
    } else if (thread_scope || root) {
        // A thread scope's root wins over the event's root.
        const std::string thread_root = thread_scope ? std::get<ThreadScope>(batch.scope).root_event_id : *root;
        header = fmt::format("Scope: thread\nSession scope: {}\nChannel: {}", thread_scope ? "thread" : "channel",
                             channel_label);
        append_room_and_description(header, ctx.channel);
        append_project_section(header, ctx.channel, batch.channel_id);
        header += "\nThread root: " + thread_root;
        if (parent && *parent != thread_root) header += "\nParent: " + *parent;
        header += '\n';
        header += context_note(state, NoteColumn::Thread);
        // With an event root the reply target is that root; without one, the thread scope's root
        // is used rather than the last event's own id.
        if (reply_target) append_thread_reply_instruction(header, root ? *reply_target : thread_root);
    } else if (std::holds_alternative<MainScope>(batch.scope)) {
        header = "Scope: channel\nSession scope: main\nChannel: " + channel_label;
        append_room_and_description(header, ctx.channel);
        append_project_section(header, ctx.channel, batch.channel_id);
        header += '\n';
        header += context_note(state, NoteColumn::Main);
        if (reply_target) append_main_reply_instruction(header, *reply_target);
    } else {
        header = "Scope: channel\nSession scope: channel\nChannel: " + channel_label;
        append_room_and_description(header, ctx.channel);
        append_project_section(header, ctx.channel, batch.channel_id);
        header += "\nHint: Use `zorv messages get --channel <UUID>` for recent messages if needed.";
        if (reply_target) append_main_reply_instruction(header, *reply_target);
    }
    segments.push_back(wrap_tagged_text("context", header));

    // Each update becomes its own tagged segment, only when present.
    if (ctx.settings_update) segments.push_back(wrap_tagged_text("settings-update", *ctx.settings_update));
    if (ctx.goal_update) segments.push_back(wrap_tagged_text("goal-update", *ctx.goal_update));
    if (ctx.goal_context) segments.push_back(wrap_tagged_text("goal-context", *ctx.goal_context));

    if (route) {
        const std::string_view note = route->action == "cancel"
                                          ? "The owner retracts or replaces it: stop that work and don't redo it."
                                          : "Supplement or fix that work; don't redo it.";
        segments.push_back(wrap_tagged_text(
            "follow-up", fmt::format("This message is a {} of message {}, which you were given earlier. {} Its thread is {}.",
                                     route->action, route->target_id, note, route->thread_root_id)));
    }

    if (ctx.fetched_context) segments.push_back(fetched_context_segment(*ctx.fetched_context, ctx));

    // steered set and false marks an interrupted run; unset or true reads as new messages arriving
    // mid-work.
    const bool interrupted = batch.steered.has_value() && !*batch.steered;
    const std::string new_tag = interrupted ? "new-request-supersedes-previous" : "new-message-arrived-while-you-were-working";
    const std::string parked_tag = interrupted ? "previous-request-interrupted-before-completion" : "what-you-were-working-on";
    const bool has_parked = !batch.parked.empty();
    if (has_parked) segments.push_back(wrap_tagged_text(parked_tag, sections_of(batch.parked, batch, ctx)));
    // A lone event without parked work gets a zorv-event element typed by its rule tag; a lone
    // event after parked work uses the new-message tag; several events carry a count attribute.
    if (batch.events.size() == 1 && !has_parked) {
        segments.push_back("<zorv-event" + render_xml_attributes({{"type", last.rule_tag}}) + ">\n" +
                           render_event(batch.channel_id, ctx.channel, last, ctx.profiles) + "\n</zorv-event>");
    } else if (batch.events.size() == 1) {
        segments.push_back(wrap_tagged_text(new_tag, sections_of(batch.events, batch, ctx)));
    } else {
        const std::string tag = has_parked ? new_tag : "zorv-events";
        segments.push_back("<" + tag + render_xml_attributes({{"count", std::to_string(batch.events.size())}}) + ">\n" +
                           sections_of(batch.events, batch, ctx) + "\n</" + tag + ">");
    }
    // The closing note matches the tags chosen above and appears only with parked work.
    if (has_parked)
        segments.emplace_back(interrupted ? prompts::queue_interrupted_note : prompts::queue_steered_note);
    return segments;
}

}  // namespace zorv::acp
