// Turn preparation: channel context, core memory, roster refresh, the standing fetches of a new
// session, the layer-0 goals, the turn's settings and the goal context of a new session.
#include <zorv/acp/turn/turn_preparation.hpp>

#include <zorv/acp/context/canvas.hpp>
#include <zorv/acp/context/goal_fetch.hpp>
#include <zorv/acp/context/goal_render.hpp>
#include <zorv/acp/context/huddle.hpp>
#include <zorv/acp/context/projects.hpp>
#include <zorv/acp/context/roster.hpp>
#include <zorv/acp/pool/pool_slots.hpp>
#include <zorv/acp/turn/turn_bookkeeping.hpp>
#include <zorv/acp/turn/turn_session.hpp>

#include <zorv/platform/log.hpp>

#include <mutex>
#include <shared_mutex>

namespace zorv::acp {

namespace pf = platform;
namespace to = turn_outcome;

namespace {

// Log target for the core-memory messages below, kept apart from kPoolTarget.
constexpr std::string_view kEngramCore = "engram::core";
// Compared against agent.name in claude_agent_resumes.
constexpr std::string_view kTurnPreparationClaudeAdapter = "@agentclientprotocol/claude-agent-acp";

// Returns a copy of the mapped value, or nullopt when the scope has no entry.
template <class V>
std::optional<V> find_in(const ScopeMap<V>& map, const SessionScope& scope) {
    const auto it = map.find(scope);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

bool owner_known(const HarnessRuntime& runtime) { return runtime.owner_pubkey.has_value(); }

// Requires owner_known(runtime); every caller in this file checks it before calling.
pf::nostr::PublicKey owner_key(const HarnessRuntime& runtime) {
    pf::nostr::PublicKey key;
    key.bytes = *runtime.owner_pubkey;
    return key;
}

// Fetches the announcement events of one kind for the channel, retrying once after a pause.
// refresh_project_context treats a nullopt result as a failed refresh.
boost::asio::awaitable<std::optional<std::vector<pf::json::value>>> fetch_project_filter(RelayHttpClient client,
                                                                                        std::uint16_t kind,
                                                                                        pf::Uuid channel) {
    // The clock reference is taken before client is moved into the closure, because it is not
    // reachable afterwards.
    auto& clock = *client.clock;
    // Named: g++ 12 destroys a closure temporary of a co_await expression twice.
    auto fetch = [client = std::move(client), kind, channel] {
        return fetch_project_home(client, project_announcement_filter(kind, channel), channel);
    };
    co_return co_await retry_once_after_pause(clock, std::move(fetch));
}

// Step 2: the core-memory section of the scope's next new session, within 3 s.
boost::asio::awaitable<std::optional<std::string>> fetch_core_for_scope(const HarnessRuntime& runtime,
                                                                        const SessionScope& scope, pf::Clock& clock) {
    const std::string channel = scope_channel(scope).to_string();
    auto source = runtime.core_memory;
    if (!source) co_return std::nullopt;
    // Only reached through core_memory_wanted, which checks owner_known, so the dereference has a
    // value behind it.
    const auto owner = *runtime.owner_pubkey;
    // The outer optional is empty on timeout. The inner optional is the source's answer, and it
    // may be empty when no section exists.
    auto fetched = co_await pf::with_timeout(clock, kCoreMemoryLimit, source->fetch_core_memory_section(owner));
    if (!fetched) {
        ZORV_WARN(kEngramCore, "core fetch timed out \u2014 emitting no section", {"channel", channel},
                  {"timeout_ms", static_cast<std::uint64_t>(3000)});
        co_return std::nullopt;
    }
    // Logs only when a section came back. An empty inner answer falls through and returns nullopt
    // without a log.
    if (*fetched) {
        ZORV_INFO(kEngramCore, "injected NIP-AE core section into system prompt", {"channel", channel},
                  {"scope", session_key_text(scope)}, {"section_len", static_cast<std::uint64_t>((*fetched)->size())});
    }
    co_return std::move(*fetched);
}

// Fetches core memory only for a scope's next new session. Memory must be enabled, the owner key
// known, no live session held for the scope, and no core memory delivered to it yet.
bool core_memory_wanted(const PooledAgent& agent, const HarnessRuntime& runtime, const SessionScope& scope) {
    const auto& tables = agent.session_tables;
    return runtime.memory && owner_known(runtime) && !tables.scope_sessions.contains(scope) &&
           !tables.delivered_core_memory.contains(scope);
}

}  // namespace

// Reads the cached info under a shared lock, then refetches. With a cached value a single fetch is
// tried, since the cache is the fallback. Without one, the fetch is retried once after a pause. A
// failed fetch returns the cached value, which may be empty. A success overwrites the cache under
// an exclusive lock.
boost::asio::awaitable<std::optional<ChannelInfo>> refresh_channel_info(const HarnessRuntime& runtime,
                                                                        pf::Uuid channel) {
    const auto& state = runtime.channel_state;
    std::optional<ChannelInfo> cached;
    if (state && state->channel_info_cache) {
        std::shared_lock lock(state->channel_info_cache->mutex);
        if (auto it = state->channel_info_cache->entries.find(channel); it != state->channel_info_cache->entries.end())
            cached = it->second;
    }
    // With no relay client, the cached value (or nothing) is the whole answer.
    if (!runtime.relay_api) co_return cached;
    RelayHttpClient client = *runtime.relay_api;
    std::optional<ChannelInfo> fetched;
    if (cached) {
        fetched = co_await fetch_channel_info(client, channel);
    } else {
        auto& clock = *client.clock;
        auto fetch = [client, channel] { return fetch_channel_info(client, channel); };
        fetched = co_await retry_once_after_pause(clock, std::move(fetch));
    }
    if (!fetched) co_return cached;
    if (state && state->channel_info_cache) {
        std::unique_lock lock(state->channel_info_cache->mutex);
        state->channel_info_cache->entries.insert_or_assign(channel, *fetched);
    }
    co_return fetched;
}

// A cached entry younger than kProjectCacheLifetime is returned without any fetch. Otherwise both
// announcement kinds are fetched, partitioned into projects and others, and the result is cached
// with the current time. A failed fetch falls back to a cached project if one exists. If not, it
// reports kProjectRefreshFailed as the error.
boost::asio::awaitable<std::expected<std::optional<ProjectContext>, std::string>> refresh_project_context(
    const HarnessRuntime& runtime, pf::Uuid channel, pf::Clock& clock) {
    const auto& state = runtime.channel_state;
    const std::shared_ptr<ProjectContextCache> cache = state ? state->project_context_cache : nullptr;
    std::optional<ProjectCacheEntry> entry;
    if (cache) {
        std::shared_lock lock(cache->mutex);
        if (auto it = cache->entries.find(channel); it != cache->entries.end()) entry = it->second;
    }
    if (entry) {
        const auto now = clock.now();
        // If fetched_at lies after now, for example because the clock stepped back, the age counts
        // as zero. The entry then stays fresh instead of the subtraction going negative.
        const auto age = now > entry->fetched_at
                             ? std::chrono::duration_cast<std::chrono::seconds>(now - entry->fetched_at)
                             : std::chrono::seconds(0);
        if (age < kProjectCacheLifetime) co_return entry->project;
    }

    std::optional<std::string> failure;
    std::vector<pf::json::value> events;
    if (!runtime.relay_api) {
        failure = std::string(kProjectRefreshFailed);
    } else {
        // Either kind failing aborts the whole refresh, so a partial event set is never
        // partitioned or cached.
        for (const std::uint16_t kind : {kProjectAnnouncementKind, kRepoAnnouncementKind}) {
            auto page = co_await fetch_project_filter(*runtime.relay_api, kind, channel);
            if (!page) {
                failure = std::string(kProjectRefreshFailed);
                break;
            }
            for (auto& e : *page) events.push_back(std::move(e));
        }
    }
    if (failure) {
        // A cached entry that recorded "no project" does not count as a fallback. In that case the
        // failure is returned as an error, even though an entry exists.
        if (entry && entry->project) {
            ZORV_WARN(kPoolTarget, "project context refresh failed; retaining stale project: " + *failure,
                      {"channel_id", channel.to_string()});
            co_return entry->project;
        }
        co_return std::unexpected(std::move(*failure));
    }
    auto parts = partition_project_announcements(std::move(events));
    std::optional<ProjectContext> project = collect_projects(parts.projects, parts.others, channel.to_string());
    // A nullopt project is cached too, so a channel without a project is not refetched until the
    // lifetime runs out.
    if (cache) {
        std::unique_lock lock(cache->mutex);
        cache->entries.insert_or_assign(channel, ProjectCacheEntry{project, clock.now()});
    }
    co_return project;
}

// With no channel info at all, this succeeds with an empty value and skips the project lookup. A
// failed project refresh passes its message up, and prepare_turn turns it into
// ProjectContextIndeterminate.
boost::asio::awaitable<std::expected<std::optional<ChannelInfo>, std::string>> resolve_channel_context(
    const HarnessRuntime& runtime, pf::Uuid channel, pf::Clock& clock) {
    auto info = co_await refresh_channel_info(runtime, channel);
    if (!info) co_return std::optional<ChannelInfo>{};
    auto project = co_await refresh_project_context(runtime, channel, clock);
    if (!project) co_return std::unexpected(std::move(project.error()));
    info->project = std::move(*project);
    co_return info;
}

// Missing info counts as a DM with no name or type. Type "dm" gives a DM with type "dm". The name
// "unknown" is withheld: for example, {name "unknown", type "public"} yields not-DM, no name, type
// "public".
ChannelKind classify_channel(const std::optional<ChannelInfo>& info) {
    if (!info) return ChannelKind{true, std::nullopt, std::nullopt};
    if (info->channel_type == "dm") return ChannelKind{true, std::nullopt, std::string("dm")};
    if (info->name == "unknown") return ChannelKind{false, std::nullopt, info->channel_type};
    return ChannelKind{false, info->name, info->channel_type};
}

// True only for the named adapter, and only when its process reports session resume support.
bool claude_agent_resumes(const PooledAgent& agent) {
    return agent.name == kTurnPreparationClaudeAdapter && agent.process.session_resume_supported;
}

GoalContext goal_context_from_tree(const core::GoalTree& tree, const pf::Uuid& channel, const SessionScope& scope) {
    return build_goal_context(tree, channel, scope_root(scope));
}

// For a scoped turn the steps run in order: resolve the channel context (which may requeue the
// turn), fetch core memory, refresh a due roster, fetch the standing sections when the scope has
// no session, then pick delivered or fetched values. Unscoped heartbeat turns skip all of this.
// They only get layer-0 goals and settings, with goals_off false.
boost::asio::awaitable<std::expected<TurnPreparation, TurnOutcome>> prepare_turn(PooledAgent& agent,
                                                                                const HarnessRuntime& runtime,
                                                                                const std::optional<SessionScope>& scope) {
    TurnPreparation prep;
    pf::Clock& clock = *agent.process.clock;
    if (scope) {
        const pf::Uuid channel = scope_channel(*scope);
        const std::string channel_text = channel.to_string();
        auto& tables = agent.session_tables;
        // Roster work is on when either a dispatcher or a channel roster is configured.
        const bool roster_on = runtime.dispatcher || runtime.channel_roster;
        const std::optional<RelayHttpClient> client = runtime.relay_api;

        auto context = co_await resolve_channel_context(runtime, channel, clock);
        if (!context) {
            ZORV_WARN(kPoolTarget,
                      "project context is indeterminate; requeueing turn before ACP session creation: " + context.error(),
                      {"channel_id", channel_text});
            co_return std::unexpected(TurnOutcome{to::ProjectContextIndeterminate{std::move(context.error())}});
        }
        prep.channel_info = std::move(*context);

        if (client && core_memory_wanted(agent, runtime, *scope))
            prep.fetched_core_memory = co_await fetch_core_for_scope(runtime, *scope, clock);

        // Even a failed roster fetch reaches apply_roster_refresh, with empty text. In that case
        // complete is false, since a roster without text never counts as complete.
        if (client && roster_on && roster_refresh_due(tables, *scope, clock)) {
            ChannelRoster roster = co_await fetch_channel_roster(*client, channel, runtime.relay_api->identity.public_key().to_hex());
            if (!roster.text)
                ZORV_DEBUG(kPoolTarget, "channel roster refresh unavailable \u2014 keeping the cached roster",
                           {"channel", channel_text});
            const bool complete = roster.text && roster.complete;
            // A present result is the new roster text, and it is kept in prep so
            // record_opened_session can store it as the scope's snapshot.
            if (auto rotated = apply_roster_refresh(tables, *scope, roster.text, complete, clock)) {
                ZORV_INFO(kTargetPoolSession, "channel roster changed \u2014 rotating channel session",
                          {"channel", channel_text}, {"scope", session_key_text(*scope)});
                prep.fetched_roster = FetchedRoster{*scope, std::move(*rotated), complete};
                // The rotated scope's next session gets core memory like any new one.
                if (core_memory_wanted(agent, runtime, *scope))
                    prep.fetched_core_memory = co_await fetch_core_for_scope(runtime, *scope, clock);
            }
        }

        // A scope that already has a session got these sections when that session opened, so they
        // are fetched only for a scope without one.
        if (!tables.scope_sessions.contains(*scope)) {
            const bool canvas_wanted = !tables.delivered_canvas.contains(*scope);
            const ChannelKind kind = classify_channel(prep.channel_info);
            prep.is_dm = kind.is_dm;
            prep.channel_name = kind.channel_name;
            prep.channel_type = kind.channel_type;
            // Huddle instructions need the owner key, so they are skipped when the owner is
            // unknown.
            if (client && owner_known(runtime))
                prep.huddle_instructions = co_await fetch_huddle_instructions(*client, channel, owner_key(runtime));
            // The canvas is skipped for DMs and for scopes that already had one delivered.
            if (client && canvas_wanted && !prep.is_dm) {
                if (auto canvas = co_await fetch_channel_canvas(*client, channel))
                    prep.fetched_canvas.emplace(*scope, std::move(*canvas));
            }
            // This runs only when the refresh above produced no roster. A missing roster requeues
            // the turn with RosterUnavailable when a dispatcher is configured. Otherwise the
            // session starts without a roster.
            if (roster_on && !prep.is_dm && !prep.fetched_roster) {
                ChannelRoster roster;
                // Without a relay client, the roster stays default-constructed with no text, so
                // the branches below decide.
                if (client) roster = co_await fetch_channel_roster(*client, channel, client->identity.public_key().to_hex());
                if (roster.text) {
                    prep.fetched_roster = FetchedRoster{*scope, std::move(*roster.text), roster.complete};
                } else if (runtime.dispatcher) {
                    std::string text = "channel roster for " + channel_text + " is unavailable";
                    ZORV_WARN(kPoolTarget, "dispatcher: " + text + "; requeueing turn before ACP session creation",
                              {"channel_id", channel_text});
                    co_return std::unexpected(TurnOutcome{to::RosterUnavailable{std::move(text)}});
                } else {
                    ZORV_DEBUG(kPoolTarget, "channel roster unavailable \u2014 starting the session without it",
                               {"channel_id", channel_text});
                }
            }
        }

        // What the scope already had delivered wins over anything fetched this turn. Fetched
        // values only fill in where nothing was delivered yet.
        prep.core_memory = find_in(tables.delivered_core_memory, *scope);
        if (!prep.core_memory) prep.core_memory = prep.fetched_core_memory;
        prep.channel_canvas = find_in(tables.delivered_canvas, *scope);
        if (!prep.channel_canvas && prep.fetched_canvas) prep.channel_canvas = prep.fetched_canvas->second;
        // A stored roster snapshot takes priority over a freshly fetched roster.
        if (auto snapshot = find_in(tables.roster_snapshots, *scope)) prep.channel_roster = std::move(snapshot->roster_text);
        else if (prep.fetched_roster) prep.channel_roster = prep.fetched_roster->text;
    }
    // Layer-0 goals are reloaded on every turn, scoped or not.
    if (runtime.layer0_goals) prep.layer0_text = reload_layer0_goals(*runtime.layer0_goals);
    // The project-home setting is true only when channel info exists and carries a project.
    const bool project_home = prep.channel_info && prep.channel_info->project.has_value();
    prep.turn_settings = resolve_turn_settings(runtime, project_home);
    prep.goals_off = prep.channel_info && prep.channel_info->goals_off;
    co_return prep;
}

// Returns nullopt when goals are disabled or the agent takes no session system prompt. It also
// returns nullopt when a ledger session was claimed and the agent is not the resuming Claude
// adapter. Channels with goals turned off get the goals-off context without any fetch. Otherwise
// the goal tree is fetched, and a failed fetch gives nullopt.
boost::asio::awaitable<std::optional<GoalContext>> prepare_session_goal_context(const PooledAgent& agent,
                                                                                const HarnessRuntime& runtime,
                                                                                const SessionScope& scope,
                                                                                const TurnPreparation& prep,
                                                                                bool ledger_claimed) {
    if (!runtime.goals_enabled || !takes_session_system_prompt(agent)) co_return std::nullopt;
    if (ledger_claimed && !claude_agent_resumes(agent)) co_return std::nullopt;
    if (prep.goals_off) co_return goals_off_context(scope_root(scope));
    if (!runtime.relay_api) co_return std::nullopt;
    const pf::Uuid channel = scope_channel(scope);
    auto tree = co_await fetch_goal_tree(*runtime.relay_api, channel);
    if (!tree) co_return std::nullopt;
    co_return goal_context_from_tree(*tree, channel, scope);
}

}  // namespace zorv::acp
