// Prompt assembly: context and goal tree, names, the author check, goal section and notices,
// slash command, the prompt items and their measures.
#include <zorv/acp/turn/prompt_assembly.hpp>

#include <zorv/acp/admission/sibling.hpp>
#include <zorv/acp/context/goal_fetch.hpp>
#include <zorv/acp/pool/pool_compact.hpp>
#include <zorv/acp/pool/pool_side_prompt.hpp>
#include <zorv/acp/pool/pool_slots.hpp>
#include <zorv/acp/pool/pool_turn_rules.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>

#include <algorithm>
#include <cctype>

namespace zorv::acp {

namespace pf = platform;
namespace to = turn_outcome;

namespace {

// Forwards each check to the admission policy it holds.
class AdmissionAuthorCheck final : public TurnAuthorCheck {
public:
    explicit AdmissionAuthorCheck(AuthorPolicy policy) : policy_(std::move(policy)) {}
    boost::asio::awaitable<std::optional<std::string>> check_author_for_turn(std::string author, RelayHttpClient client,
                                                                             bool is_direct) const override {
        co_return co_await acp::check_author_for_turn(policy_, std::move(author), std::move(client), is_direct);
    }

private:
    AuthorPolicy policy_;
};

// Every author fails, so no context message is ever marked trusted.
class NobodyPasses final : public TurnAuthorCheck {
public:
    boost::asio::awaitable<std::optional<std::string>> check_author_for_turn(std::string, RelayHttpClient,
                                                                             bool) const override {
        co_return std::nullopt;
    }
};

// The same six ASCII characters that `std::isspace` accepts in the C locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_handle_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}
std::string_view trim_front(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    return s;
}
// Case-insensitive per byte in ASCII only, so non-ASCII names must match byte for byte.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// The text after one leading mention, or none when `text` does not start with one; `lone` is set
// for an "@" that starts no mention at all.
std::optional<std::string_view> strip_mention(std::string_view text, const std::vector<std::string>& names, bool& lone) {
    // A nostr profile reference is consumed up to the next whitespace, whatever follows the
    // prefix.
    for (std::string_view prefix : {std::string_view("nostr:npub1"), std::string_view("nostr:nprofile1")}) {
        if (text.starts_with(prefix)) {
            std::size_t end = 0;
            while (end < text.size() && !is_space(text[end])) ++end;
            return text.substr(end);
        }
    }
    if (!text.starts_with('@')) return std::nullopt;
    const std::string_view rest = text.substr(1);
    // A known name must be followed by whitespace or the end of the text. The caller sorts names
    // longest first, so "Ann Lee" is tried before "Ann".
    for (const auto& name : names) {
        if (!iequals_prefix(rest, name)) continue;
        const std::string_view after = rest.substr(name.size());
        if (after.empty() || is_space(after.front())) return after;
    }
    // Otherwise the mention is a handle of letters, digits, "-", "." or "_". Example: "@bob, hi"
    // leaves ", hi", while "@ hi" has no handle and sets `lone`.
    std::size_t end = 0;
    while (end < rest.size() && is_handle_char(rest[end])) ++end;
    if (end == 0) {
        lone = true;
        return std::nullopt;
    }
    return rest.substr(end);
}

ContextTarget context_target(const TurnThread& thread) {
    switch (thread.kind) {
        case TurnThread::Kind::Root: return ContextTarget::thread(thread.root);
        case TurnThread::Kind::MainTimeline: return ContextTarget::main();
        case TurnThread::Kind::NoThreadDirect: return ContextTarget::dm();
        case TurnThread::Kind::NoThread: return ContextTarget::none();
    }
    // Reached only for an enum value outside the listed kinds.
    return ContextTarget::none();
}

// Direct messages and unthreaded turns have no key, so they never count as already delivered.
std::optional<std::string> context_key(const ContextTarget& target) {
    if (target.kind == ContextTarget::Kind::Thread) return target.root;
    if (target.kind == ContextTarget::Kind::Main) return std::string("main");
    return std::nullopt;
}

// The runtime is taken by shared pointer, by value, so the spawned task keeps it alive until it
// ends.
boost::asio::awaitable<std::optional<ConversationContext>> fetch_context(std::shared_ptr<const HarnessRuntime> runtime,
                                                                         pf::Uuid channel, ContextTarget target,
                                                                         ContextHistoryMode mode, bool widen,
                                                                         IdSet known) {
    co_return co_await context_fetch_branch(*runtime, channel, std::move(target), mode, widen, std::move(known));
}

boost::asio::awaitable<std::optional<core::GoalTree>> fetch_tree(std::shared_ptr<const HarnessRuntime> runtime,
                                                                 pf::Uuid channel) {
    // With no relay API there is no goal tree, the same as a failed fetch.
    if (!runtime->relay_api) co_return std::nullopt;
    co_return co_await fetch_goal_tree(*runtime->relay_api, channel);
}

boost::asio::awaitable<std::optional<std::string>> check_one(std::shared_ptr<const TurnAuthorCheck> authors,
                                                             std::string author, RelayHttpClient client, bool is_direct) {
    co_return co_await authors->check_author_for_turn(std::move(author), std::move(client), is_direct);
}

// A join that yields no value is treated the same as a task that returned none.
template <class T>
std::optional<T> joined(pf::JoinHandle<std::optional<T>>& task) {
    // Not a cancellation point: the task has ended when this is called.
    auto outcome = task.join_blocking();
    if (!outcome) return std::nullopt;
    return std::move(*outcome);
}

// Waits for the task to end without taking its value, so a later `joined` call does not block.
template <class T>
boost::asio::awaitable<void> await_end(const pf::JoinHandle<T>& task) {
    co_await pf::select(task.join_branch());
}

// Asks for kind 0 events by the given authors, trying at most twice. Each try is bounded by
// `kProfileLookupLimit`, with `kRetryPause` between tries. A timeout and a relay error are both
// retried once. No keys means no query at all.
boost::asio::awaitable<std::optional<ProfileDirectory>> lookup_profiles(RelayHttpClient client,
                                                                        std::vector<std::string> keys) {
    if (keys.empty()) co_return std::nullopt;
    auto& clock = *client.clock;
    for (int attempt = 0; attempt < 2; ++attempt) {
        RelayFilter filter;
        filter.kinds = std::vector<std::uint32_t>{0};
        filter.authors = keys;
        std::vector<RelayFilter> filters{std::move(filter)};
        auto timed = co_await pf::with_timeout(clock, kProfileLookupLimit, relay_query(client, std::move(filters)));
        if (timed && *timed) co_return parse_profile_names(**timed);
        if (attempt == 1) break;
        if (!timed) ZORV_DEBUG(kPoolTarget, "prompt profile lookup timed out \u2014 will retry");
        else ZORV_DEBUG(kPoolTarget, "prompt profile lookup failed: " + relay_error_display(timed->error()) + " \u2014 will retry");
        co_await pf::sleep_for(clock, kRetryPause);
    }
    co_return std::nullopt;
}

std::optional<GoalContext> goals_for(const std::optional<core::GoalTree>& tree, bool goals_off, const pf::Uuid& channel,
                                     const std::optional<std::string>& root) {
    // Goals switched off take precedence over the tree, even when one was fetched.
    if (goals_off) return goals_off_context(root);
    if (!tree) return std::nullopt;
    return build_goal_context(*tree, channel, root);
}

// Returns whichever notice exists, or both separated by a blank line.
std::optional<std::string> join_notices(std::optional<std::string> first, std::optional<std::string> second) {
    if (!first) return second;
    if (!second) return first;
    return *first + "\n\n" + *second;
}

void log_and_mirror(PooledAgent& agent, const AssembledPrompt& out, std::size_t event_delta,
                    const std::optional<SessionScope>& scope) {
    ZORV_INFO(kTargetPoolPrompt, "prompt context delivery", {"prompt_bytes", static_cast<std::uint64_t>(out.prompt_bytes)},
              {"standing_context_included", out.standing_context_included},
              {"delivered_event_delta", static_cast<std::uint64_t>(event_delta)});
    if (agent.process.observer)
        observer_emit(*agent.process.observer, "prompt_context_delivery", static_cast<std::uint64_t>(agent.index),
                      agent.process.observer_context,
                      pf::json::object{{"eventDeltaCount", event_delta},
                                       {"promptBytes", out.prompt_bytes},
                                       {"standingContextIncluded", out.standing_context_included}});
    // A turn with no scope is logged as a heartbeat.
    const std::string what =
        scope ? "channel " + scope_channel(*scope).to_string() + " (" + session_key_text(*scope) + ")" : "heartbeat";
    ZORV_INFO(kTargetPoolPrompt, "turn starting for " + what);
}

}  // namespace

std::shared_ptr<const TurnAuthorCheck> no_trusted_authors() {
    // One shared instance serves every caller; it holds no state.
    static const auto nobody = std::make_shared<const NobodyPasses>();
    return nobody;
}

std::shared_ptr<const TurnAuthorCheck> admission_author_check(AuthorPolicy policy) {
    return std::make_shared<const AdmissionAuthorCheck>(std::move(policy));
}

// Passes a command through only when the batch holds exactly one event and nothing parked. Blank
// names are dropped, and names are sorted by length, longest first, for `strip_mention`.
std::optional<std::string> extract_slash_command(const QueueBatch& batch, std::vector<std::string> names) {
    if (batch.events.size() != 1 || !batch.parked.empty()) return std::nullopt;
    std::erase_if(names, [](const std::string& n) { return trim(n).empty(); });
    std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::string_view text = trim(batch.events.front().event.content);
    // Strips any number of leading mentions. A bare "@" means the text is not a command.
    for (;;) {
        bool lone = false;
        auto rest = strip_mention(text, names, lone);
        if (lone) return std::nullopt;
        if (!rest) break;
        text = trim_front(*rest);
    }
    // Needs "/" followed by a letter or digit. Example: "@bot /help me" gives "/help me", while "/
    // x" and "//" give none. Any arguments are kept.
    if (text.size() < 2 || text[0] != '/' || !std::isalnum(static_cast<unsigned char>(text[1]))) return std::nullopt;
    return std::string(text);
}

boost::asio::awaitable<std::expected<AssembledPrompt, TurnEnding>> assemble_turn_prompt(
    PooledAgent& agent, std::shared_ptr<const HarnessRuntime> runtime, const std::optional<QueueBatch>& batch,
    const std::optional<std::string>& prompt_text, const TurnPreparation& prep, const ResolvedSession& session,
    std::shared_ptr<const TurnAuthorCheck> authors) {
    const HarnessRuntime& rt = *runtime;
    // Decides whether standing sections go into the session system prompt or into the prompt text.
    const bool takes = takes_session_system_prompt(agent);
    AssembledPrompt out;
    PromptDelivery& delivery = out.delivery;
    delivery.session_id = session.session_id;
    delivery.layer0_text = prep.layer0_text;
    delivery.live_texts = prep.turn_settings.live_texts;
    apply_reported_compactions(agent);

    // A raw prompt with no batch gets only the base section placed in front, and only until
    // standing context has been delivered. The section selector passed depends on `takes`.
    if (prompt_text) {
        if (session.standing_delivered) {
            delivery.items.push_back(*prompt_text);
        } else {
            StandingSections base_only;
            base_only.base = prep.turn_settings.base_prompt;
            delivery.items.push_back(prepend_standing_sections(takes ? 2 : 1, base_only, *prompt_text));
        }
        // Counted as included only when the standing text travels in the prompt and a base prompt
        // exists.
        out.standing_context_included = !takes && !session.standing_delivered && prep.turn_settings.base_prompt.has_value();
        for (const auto& item : delivery.items) out.prompt_bytes += item.size();
        log_and_mirror(agent, out, 0, std::nullopt);
        co_return out;
    }
    // With neither a batch nor text the turn fails as a protocol error and hands nothing back.
    if (!batch) {
        ZORV_ERROR(kPoolTarget, "run_prompt_task: no batch and no prompt_text \u2014 returning agent");
        co_return std::unexpected(TurnEnding{to::Failed{AcpError::protocol("no batch and no prompt_text")},
                                             TurnEnding::HandBack::None, std::nullopt, std::nullopt});
    }

    const SessionScope& scope = batch->scope;
    const pf::Uuid channel = batch->channel_id;
    auto& tables = agent.session_tables;
    // Points into the agent's table. It is looked up again after the goal refresh below.
    const DeliveredContext* record = [&]() -> const DeliveredContext* {
        const auto it = tables.delivered_context.find(scope);
        return it == tables.delivered_context.end() ? nullptr : &it->second;
    }();

    // Before fetching.
    const bool is_dm = prep.channel_info && prep.channel_info->channel_type == "dm";
    const ContextTarget target = context_target(turn_thread_root(*batch, is_dm));
    const std::optional<std::string> key = context_key(target);
    // Context counts as already delivered only when its key appears in the scope's delivery order.
    // That choice affects both the history mode and the widened fetch.
    const bool already_delivered =
        key && record && std::find(record->delivered_order.begin(), record->delivered_order.end(), *key) !=
                             record->delivered_order.end();
    const ContextHistoryMode mode = scope_delivery_mode(tables, scope, already_delivered, prep.turn_settings.context_history);
    IdSet known;
    // Event ids from earlier turns, used to drop context the agent has already seen.
    if (record) known.insert(record->delivered_events.begin(), record->delivered_events.end());
    IdSet batch_ids;
    std::set<std::string> batch_id_set;
    // Parked events are counted with the batch, so neither kind shows up again as context.
    for (const auto* list : {&batch->events, &batch->parked})
        for (const auto& entry : *list) {
            batch_ids.insert(entry.event.id.to_hex());
            batch_id_set.insert(entry.event.id.to_hex());
        }

    // The context and the goal tree, together.
    const auto executor = agent.process.executor;
    // Context and goal tree are fetched concurrently. Both are awaited before joining, so
    // `join_blocking` returns at once.
    const bool fetch_goals = rt.goals_enabled && !prep.goals_off;
    auto context_task = pf::spawn(executor, fetch_context(runtime, channel, target, mode, already_delivered, known));
    std::optional<pf::JoinHandle<std::optional<core::GoalTree>>> tree_task;
    if (fetch_goals) tree_task = pf::spawn(executor, fetch_tree(runtime, channel));
    co_await await_end(context_task);
    if (tree_task) co_await await_end(*tree_task);
    std::optional<ConversationContext> fetched = joined(context_task);
    std::optional<core::GoalTree> tree;
    if (tree_task) tree = joined(*tree_task);

    // A key is recorded only when the fetched kind matches the target. Thread keys are never
    // recorded for direct messages.
    if (fetched) {
        const bool main_context = fetched->kind == ContextKind::History && target.kind == ContextTarget::Kind::Main;
        const bool thread_context = fetched->kind == ContextKind::Thread && target.kind == ContextTarget::Kind::Thread;
        if (main_context) delivery.context_keys.insert("main");
        if (thread_context && !is_dm) delivery.context_keys.insert(target.root);
    }
    // Checked before filtering, so it tells whether any fetched message had been delivered before,
    // even though those messages are then removed.
    bool overlap = false;
    if (fetched)
        for (const auto& message : fetched->events) overlap = overlap || known.contains(message.id);
    std::optional<ConversationContext> kept = filter_known_entries(std::move(fetched), known, batch_ids);
    delivery.event_ids = batch_id_set;
    // Delivered ids cover the batch plus every context message that remains.
    for (auto& id : context_message_ids(kept)) delivery.event_ids.insert(std::move(id));

    // Names, and whose context messages are trusted.
    std::optional<ProfileDirectory> profiles;
    std::set<std::string> trusted;
    // Names and trust checks need the relay API; without it both stay empty.
    if (rt.relay_api) {
        profiles = co_await lookup_profiles(*rt.relay_api, collect_profile_pubkeys(batch->events, kept));
        if (kept) {
            std::set<std::string> context_authors;
            for (const auto& message : kept->events) context_authors.insert(message.pubkey);
            std::vector<pf::JoinHandle<std::optional<std::string>>> checks;
            // One check per distinct context author, all run concurrently. An author is trusted
            // when its check returns a value.
            for (const auto& author : context_authors)
                checks.push_back(pf::spawn(executor, check_one(authors, author, *rt.relay_api, is_dm)));
            for (auto& check : checks) co_await await_end(check);
            for (auto& check : checks)
                if (auto passed = joined(check)) trusted.insert(std::move(*passed));
        }
    }

    // Goals and update notices.
    const std::optional<std::string> turn_root = target.kind == ContextTarget::Kind::Thread
                                                     ? std::optional<std::string>(target.root)
                                                     : std::nullopt;
    std::optional<GoalContext> turn_goals;
    std::optional<GoalContext> scope_goals;
    // Two goal views: one rooted at the turn's thread, one at the scope's root. These can differ
    // when a channel-scoped session answers inside a thread.
    if (rt.goals_enabled) {
        turn_goals = goals_for(tree, prep.goals_off, channel, turn_root);
        scope_goals = goals_for(tree, prep.goals_off, channel, scope_root(scope));
    }
    bool system_prompt_current = false;
    // Refreshing the session's goals is needed only when standing context lives in the system
    // prompt. Its result says whether that prompt is now current, and a failure ends the turn.
    if (takes && scope_goals) {
        auto refreshed = co_await refresh_session_goals(agent, rt, scope, session.session_id, scope_goals);
        if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
        system_prompt_current = *refreshed;
    }
    // Looked up again because `refresh_session_goals` was handed the agent and may have changed
    // its tables.
    record = [&]() -> const DeliveredContext* {
        const auto it = tables.delivered_context.find(scope);
        return it == tables.delivered_context.end() ? nullptr : &it->second;
    }();
    GoalSectionInputs goal_inputs;
    goal_inputs.turn = turn_goals;
    goal_inputs.scope = scope_goals;
    if (record) {
        goal_inputs.record = true;
        if (record->open_snapshot)
            goal_inputs.open_goal_context = OpenGoalFlags{record->open_snapshot->resumed, record->open_snapshot->created};
        goal_inputs.delivered = record->goals;
        goal_inputs.reattached = record->resumed;
        goal_inputs.goals_delivered = record->goals_replace;
    }
    goal_inputs.system_prompt_current = system_prompt_current;
    // The record's delivery flags let `choose_goal_section` decide whether to send full goals, an
    // update or nothing.
    const GoalSection goal_section = choose_goal_section(goal_inputs);
    delivery.turn_goals = turn_goals;
    delivery.open_flags = goal_section.open_flags;

    PromptContext& context = out.context;
    if (goal_section.text) {
        // A section that carries the goals themselves is goal context; GOALS_OFF and GOALS_GONE update it.
        const bool carries_goals = turn_goals && turn_goals->rendered && goal_section.text->ends_with(*turn_goals->rendered);
        (carries_goals ? context.goal_context : context.goal_update) = goal_section.text;
    }
    // Settings and layer 0 change notices are added only when the standing text is not sent in
    // this prompt.
    const bool standing_in_prompt = !takes && !session.standing_delivered;
    if (!standing_in_prompt) {
        std::optional<std::optional<std::string>> delivered_layer0;
        std::optional<LiveTextHashes> delivered_hashes;
        if (record) {
            delivered_layer0 = record->layer0_goals;
            delivered_hashes = record->live_hashes;
        }
        context.settings_update = join_notices(render_settings_update(delivered_hashes, prep.turn_settings.live_texts),
                                               layer0_change_notice(delivered_layer0, prep.layer0_text));
    }

    // Profile display names let mentions of them be stripped ahead of a slash command.
    std::vector<std::string> names;
    if (profiles)
        for (const auto& [pubkey, profile] : *profiles)
            if (profile.name) names.push_back(*profile.name);
    out.slash_command = extract_slash_command(*batch, std::move(names));
    if (out.slash_command)
        ZORV_INFO(kTargetPoolPrompt, "slash-command pass-through", {"channel", channel.to_string()},
                  {"command", *out.slash_command});

    const StandingSections& standing = session.standing;
    context.core_memory = standing.core_memory;
    context.huddle_instructions = standing.huddle_instructions;
    context.base = standing.base;
    context.agent_instructions = standing.agent_instructions;
    context.team_instructions = standing.team_instructions;
    context.extra = standing.extra;
    context.channel_canvas = standing.channel_canvas;
    context.channel_roster = standing.channel_roster;
    // Channel details are added only when the preparation has channel info.
    if (prep.channel_info) context.channel = channel_prompt_info(*prep.channel_info);
    context.fetched_context = std::move(kept);
    if (!trusted.empty()) context.trusted_authors = std::move(trusted);
    if (profiles && !profiles->empty()) context.profiles = std::move(profiles);
    context.context_seen = overlap;
    context.standing_in_system_prompt = takes;
    context.standing_already_delivered = session.standing_delivered;

    // The slash command comes first, ahead of the formatted segments.
    if (out.slash_command) delivery.items.push_back(*out.slash_command);
    for (auto& segment : format_prompt(*batch, context)) delivery.items.push_back(std::move(segment));
    // Counted in bytes over all items, slash command included.
    for (const auto& item : delivery.items) out.prompt_bytes += item.size();
    out.standing_context_included = standing_in_prompt && !render_standing_sections(standing).empty();
    // The delta counts batch ids plus the context ids kept after filtering.
    log_and_mirror(agent, out, delivery.event_ids.size(), scope);
    co_return out;
}

}  // namespace zorv::acp
