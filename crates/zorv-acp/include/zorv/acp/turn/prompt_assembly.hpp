// A turn's batch (or heartbeat text) made into the prompt its session still needs: the
// conversation context and the goal tree fetched together, the context the session already saw
// left out, authors' names, the per-author check of the context, the goal section and the
// update notices, the slash-command pass-through, and the measures logged and mirrored.
#pragma once

#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/queue_records.hpp>
#include <zorv/acp/pool/runtime.hpp>
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/acp/queue/prompt_format.hpp>
#include <zorv/acp/turn/prompt_run.hpp>
#include <zorv/acp/turn/turn_preparation.hpp>
#include <zorv/acp/turn/turn_session.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv::acp {

inline constexpr auto kProfileLookupLimit = std::chrono::seconds(3);

// The per-author check of the turn's fetched context: whose messages are shown as trusted.
class TurnAuthorCheck {
public:
    virtual ~TurnAuthorCheck() = default;
    // The author (64 lower-case hex) when it passes, none otherwise.
    virtual boost::asio::awaitable<std::optional<std::string>> check_author_for_turn(std::string author,
                                                                                     RelayHttpClient client,
                                                                                     bool is_direct) const = 0;
};
// Nobody passes.
std::shared_ptr<const TurnAuthorCheck> no_trusted_authors();
// Admission's judgement of an author at the present moment under `policy` (the runtime's author
// policy): the respond-to mode, its allow-list and the owner with its sibling verdicts.
std::shared_ptr<const TurnAuthorCheck> admission_author_check(AuthorPolicy policy);

// The command of a single-event batch whose content, after its leading mentions, starts with "/"
// and a letter or digit; `names` are the authors' display names, tried before plain handles.
std::optional<std::string> extract_slash_command(const QueueBatch& batch, std::vector<std::string> names);

struct AssembledPrompt {
    PromptDelivery delivery;
    PromptContext context;                 // batch turns only
    std::optional<std::string> slash_command;
    bool standing_context_included = false;
    std::size_t prompt_bytes = 0;
};

// Either the prompt, or the end of the turn: no batch and no text, or a session that could not be
// reopened after its goals changed.
boost::asio::awaitable<std::expected<AssembledPrompt, TurnEnding>> assemble_turn_prompt(
    PooledAgent& agent, std::shared_ptr<const HarnessRuntime> runtime, const std::optional<QueueBatch>& batch,
    const std::optional<std::string>& prompt_text, const TurnPreparation& prep, const ResolvedSession& session,
    std::shared_ptr<const TurnAuthorCheck> authors);

}  // namespace zorv::acp
