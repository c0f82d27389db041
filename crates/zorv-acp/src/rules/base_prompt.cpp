// The base prompt texts and their composition.
#include <zorv/acp/rules/base_prompt.hpp>

#include <zorv/acp/rules/base_prompt_trim.hpp>
#include <zorv/acp/config/config.hpp>
#include <zorv/acp/embedded_prompts.hpp>
#include <zorv/platform/unicode.hpp>

namespace zorv::acp {

std::string_view standard_base_prompt() { return prompts::standard_base_prompt; }
std::string_view agent_creation_short_form() { return prompts::agent_creation_short; }
std::string_view projects_short_form() { return prompts::projects_short; }
std::string_view task_session_text() { return prompts::task_session; }

// Thread policy gets the thread text; every other policy gets the channel text.
std::string_view session_model_section(SessionPolicy policy) {
    return policy == SessionPolicy::Thread ? prompts::session_model_thread : prompts::session_model_channel;
}

// The agent-creation section is always replaced by its short form; the engineering-discipline and
// working-in-repo sections are dropped outright when code_work is false. A heading that is not
// found leaves the text unchanged.
std::string prepare_base_prompt(std::string base, bool code_work) {
    std::string text = trim_base_prompt(std::move(base), kAgentCreationHeading, agent_creation_short_form());
    if (!code_work) {
        text = trim_base_prompt(std::move(text), kEngineeringDisciplineHeading);
        text = trim_base_prompt(std::move(text), kWorkingInRepoHeading);
    }
    return text;
}

std::optional<std::string> compose_base_prompt(const Config& config, bool one_shot_task) {
    // Disabled means no prompt at all, not an empty one.
    if (config.no_base_prompt) return std::nullopt;
    std::string text = prepare_base_prompt(config.base_prompt ? *config.base_prompt : std::string(standard_base_prompt()),
                                           config.code_work);
    // The one-shot task text is appended directly, with no separator and no session model section.
    if (one_shot_task) {
        text.append(task_session_text());
        return text;
    }
    // Trailing whitespace goes first, so exactly one blank line separates the base text from the
    // session section.
    text.resize(platform::unicode::trim_end(text).size());
    text.append("\n\n");
    text.append(platform::unicode::trim_end(session_model_section(config.session_policy)));
    return text;
}

}  // namespace zorv::acp
