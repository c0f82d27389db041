// Rule answers for Chat Completions requests: where the request stands in its turn, and texts
// captured from its last messages filled into the answer.
#include <zorv/testing/fake_provider.hpp>

#include <zorv/platform/json.hpp>

#include <boost/json.hpp>

#include <regex>

namespace zorv::testing {

namespace {

namespace json = boost::json;

// A message's content as text: a string, or the text parts of a list joined.
std::string responder_content_text(const json::value& content) {
    if (content.is_string()) return std::string(content.get_string());
    std::string out;
    if (!content.is_array()) return out;
    for (const auto& part : content.get_array()) {
        const auto* o = part.if_object();
        if (!o) continue;
        if (const auto* t = o->if_contains("text"); t && t->is_string()) out += t->get_string();
    }
    return out;
}

std::optional<std::string> responder_capture(const std::vector<std::string>& patterns, const std::string& text) {
    for (const auto& pattern : patterns) {
        const std::regex re(pattern);
        std::optional<std::string> last;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
            if (it->size() > 1) last = (*it)[1].str();
        if (last) return last;
    }
    return std::nullopt;
}

void responder_replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

}  // namespace

std::expected<std::pair<std::string, std::vector<ChatRule>>, std::string> read_chat_rules(std::string_view text) {
    auto parsed = platform::json::parse(text);
    if (!parsed || !parsed->is_object()) return std::unexpected("not a JSON object");
    const auto& o = parsed->get_object();
    const auto* path = o.if_contains("path");
    const auto* rules = o.if_contains("rules");
    if (!path || !path->is_string() || !rules || !rules->is_array()) return std::unexpected("wants \"path\" and \"rules\"");
    std::vector<ChatRule> out;
    for (const auto& r : rules->get_array()) {
        const auto* ro = r.if_object();
        if (!ro || !ro->contains("json")) return std::unexpected("every rule is an object with \"json\"");
        ChatRule rule;
        if (const auto* n = ro->if_contains("round"); n && n->is_int64() && n->get_int64() >= 0)
            rule.round = static_cast<std::size_t>(n->get_int64());
        if (const auto* n = ro->if_contains("min_round"); n && n->is_int64() && n->get_int64() >= 0)
            rule.min_round = static_cast<std::size_t>(n->get_int64());
        if (const auto* cs = ro->if_contains("captures"); cs && cs->is_array())
            for (const auto& c : cs->get_array()) {
                const auto* co = c.if_object();
                if (!co || !co->contains("name") || !co->at("name").is_string() || !co->contains("patterns") ||
                    !co->at("patterns").is_array())
                    return std::unexpected("every capture has a \"name\" and \"patterns\"");
                ChatCapture capture{std::string(co->at("name").get_string()), "user", {}};
                if (const auto* from = co->if_contains("from"); from && from->is_string()) capture.from = std::string(from->get_string());
                for (const auto& p : co->at("patterns").get_array())
                    if (p.is_string()) capture.patterns.emplace_back(p.get_string());
                rule.captures.push_back(std::move(capture));
            }
        rule.body = platform::json::write_compact(ro->at("json"));
        out.push_back(std::move(rule));
    }
    return std::pair{std::string(path->get_string()), std::move(out)};
}

std::optional<ScriptedAnswer> chat_rule_answer(const std::vector<ChatRule>& rules, const RecordedRequest& request,
                                               std::size_t seq) {
    auto parsed = platform::json::parse(request.body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto* messages = parsed->get_object().if_contains("messages");
    if (!messages || !messages->is_array()) return std::nullopt;
    // The turn so far: the last user message and what came after it.
    std::size_t round = 0;
    std::string last_user;
    std::vector<std::string> tool_texts;  // since the last user message, oldest first
    for (const auto& m : messages->get_array()) {
        const auto* o = m.if_object();
        if (!o || !o->contains("role") || !o->at("role").is_string()) continue;
        const std::string role(o->at("role").get_string());
        const auto* c = o->if_contains("content");
        const std::string text = c ? responder_content_text(*c) : std::string();
        if (role == "user") {
            round = 0;
            last_user = text;
            tool_texts.clear();
        } else if (role == "assistant") {
            ++round;
        } else if (role == "tool") {
            tool_texts.push_back(text);
        }
    }
    for (const auto& rule : rules) {
        if (rule.round && *rule.round != round) continue;
        if (rule.min_round && round < *rule.min_round) continue;
        std::string body = rule.body;
        bool matched = true;
        for (const auto& capture : rule.captures) {
            std::optional<std::string> value;
            if (capture.from == "tool") {
                for (auto it = tool_texts.rbegin(); it != tool_texts.rend() && !value; ++it)
                    value = responder_capture(capture.patterns, *it);
            } else {
                value = responder_capture(capture.patterns, last_user);
            }
            if (!value) {
                matched = false;
                break;
            }
            std::string escaped = platform::json::write_compact(json::value(json::string(*value)));
            escaped = escaped.substr(1, escaped.size() - 2);
            responder_replace_all(body, "%" + capture.name + "%", escaped);
        }
        if (!matched) continue;
        responder_replace_all(body, "%SEQ%", std::to_string(seq));
        ScriptedAnswer answer;
        answer.body = std::move(body);
        answer.headers.emplace_back("Content-Type", "application/json");
        return answer;
    }
    return std::nullopt;
}

}  // namespace zorv::testing
