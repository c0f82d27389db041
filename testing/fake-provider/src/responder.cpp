// Rule answers for Chat Completions requests: where the request stands in its turn, and texts
// captured from its last messages filled into the answer.
#include <zorv/testing/fake_provider.hpp>

#include <zorv/platform/json.hpp>

#include <boost/json.hpp>

#include <map>
#include <regex>
#include <set>

namespace zorv::testing {

namespace {

namespace json = boost::json;

// A message's content as text: a string, or the text parts of a list joined.
std::string responder_content_text(const json::value& content) {
    // A string is returned as is, and any other non-array value gives empty text. Array parts that
    // are not objects or lack a string "text" are skipped, and the rest are joined with no
    // separator.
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

// Patterns are tried in order. The first pattern whose matches have a group wins and returns group
// 1 of its last match. For example, "id=(\d+)" over "id=1 id=2" gives "2". A pattern without a
// group never captures. A malformed pattern makes std::regex throw.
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
    // The search resumes after the inserted text, so a replacement that contains the placeholder
    // is not expanded again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

// A request message reduced to what the rules read.
struct ResponderMessage {
    std::string role;
    std::string text;
    std::string tool_call_id;                               // a tool result's call
    std::vector<std::pair<std::string, std::string>> calls;  // an assistant's tool calls: id, arguments
};

// A missing or non-string value reads as empty.
std::string responder_string(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Messages that are not objects or lack a string role are dropped. Tool calls without a function
// object are skipped, and a missing id or arguments string becomes empty.
std::vector<ResponderMessage> responder_history(const json::array& messages) {
    std::vector<ResponderMessage> out;
    for (const auto& m : messages) {
        const auto* o = m.if_object();
        if (!o || !o->contains("role") || !o->at("role").is_string()) continue;
        ResponderMessage message{std::string(o->at("role").get_string()), {}, responder_string(*o, "tool_call_id"), {}};
        if (const auto* c = o->if_contains("content")) message.text = responder_content_text(*c);
        if (const auto* calls = o->if_contains("tool_calls"); calls && calls->is_array())
            for (const auto& call : calls->get_array()) {
                const auto* co = call.if_object();
                const auto* function = co ? co->if_contains("function") : nullptr;
                if (!function || !function->is_object()) continue;
                message.calls.emplace_back(responder_string(*co, "id"), responder_string(function->get_object(), "arguments"));
            }
        out.push_back(std::move(message));
    }
    return out;
}

// An event shown to the model in a user message that no tool call has yet answered.
struct ResponderEvent {
    std::string id;
    std::string text;  // from its id line to the next blank line or closing tag
    std::string ids;   // with a group: every id the answer takes, joined
};

std::optional<ResponderEvent> responder_next_event(const EachEvent& each, const std::vector<ResponderMessage>& history) {
    const std::regex id_re(each.id), answered_re(each.answered);
    std::optional<std::regex> ok_re;
    if (each.answered_ok) ok_re.emplace(*each.answered_ok);
    std::map<std::string, const std::string*> results;
    for (const auto& m : history)
        if (m.role == "tool") results[m.tool_call_id] = &m.text;
    std::vector<ResponderEvent> shown;
    std::set<std::string> seen, answered;
    for (const auto& m : history) {
        if (m.role == "user") {
            for (auto it = std::sregex_iterator(m.text.begin(), m.text.end(), id_re); it != std::sregex_iterator(); ++it) {
                if (it->size() < 2 || !seen.insert((*it)[1].str()).second) continue;
                const auto from = static_cast<std::size_t>(it->position(0));
                // An event's text runs from its id match to the earlier of a blank line or a line
                // opening a closing tag. When neither occurs, std::min gives npos and the
                // substring runs to the end.
                const auto end = std::min(m.text.find("\n\n", from), m.text.find("\n</", from));
                shown.push_back({(*it)[1].str(), m.text.substr(from, end == std::string::npos ? end : end - from), {}});
            }
        } else if (m.role == "assistant") {
            for (const auto& [call, arguments] : m.calls) {
                const auto result = results.find(call);
                // With answered_ok set, a call whose result is missing or does not match that
                // pattern is not counted. Its event stays pending and is offered again. Without
                // answered_ok, any call counts even before it has a result.
                if (ok_re && (result == results.end() || !std::regex_search(*result->second, *ok_re))) continue;
                for (auto it = std::sregex_iterator(arguments.begin(), arguments.end(), answered_re); it != std::sregex_iterator(); ++it)
                    if (it->size() > 1) answered.insert((*it)[1].str());
            }
        }
    }
    std::erase_if(shown, [&](const ResponderEvent& e) { return answered.contains(e.id); });
    if (shown.empty()) return std::nullopt;
    ResponderEvent first = std::move(shown.front());
    first.ids = first.id;
    // Without a group pattern, ids holds just this event's id.
    if (!each.group) return first;
    const std::vector<std::string> patterns{*each.group};
    const std::optional<std::string> group = responder_capture(patterns, first.text);
    if (!group) return first;
    // Later pending events whose text yields the same group capture are appended with the join
    // text. For example, ids a and c sharing a capture with join " " give "a c".
    for (std::size_t i = 1; i < shown.size(); ++i)
        if (responder_capture(patterns, shown[i].text) == group) first.ids += each.join + shown[i].id;
    return first;
}

}  // namespace

// Reads a respond document into its path and rule list. Any malformed rule or capture rejects the
// whole document with a message. round, min_round and delay_ms are used only when they are
// non-negative integers, and are otherwise silently left unset.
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
                // A capture without a string "from" reads from the last user message. Non-string
                // entries in patterns are skipped.
                ChatCapture capture{std::string(co->at("name").get_string()), "user", {}};
                if (const auto* from = co->if_contains("from"); from && from->is_string()) capture.from = std::string(from->get_string());
                for (const auto& p : co->at("patterns").get_array())
                    if (p.is_string()) capture.patterns.emplace_back(p.get_string());
                rule.captures.push_back(std::move(capture));
            }
        if (const auto* each = ro->if_contains("each_event")) {
            const auto* eo = each->if_object();
            const auto* id = eo ? eo->if_contains("id") : nullptr;
            const auto* answered = eo ? eo->if_contains("answered") : nullptr;
            if (!id || !id->is_string() || !answered || !answered->is_string())
                return std::unexpected("\"each_event\" wants \"id\" and \"answered\" patterns");
            // Without a "join", grouped ids are separated by a single space.
            rule.each_event = EachEvent{std::string(id->get_string()), std::string(answered->get_string()), std::nullopt, std::nullopt, " "};
            if (const auto* ok = eo->if_contains("answered_ok"); ok && ok->is_string())
                rule.each_event->answered_ok = std::string(ok->get_string());
            if (const auto* group = eo->if_contains("group"); group && group->is_string())
                rule.each_event->group = std::string(group->get_string());
            if (const auto* join = eo->if_contains("join"); join && join->is_string())
                rule.each_event->join = std::string(join->get_string());
        }
        if (const auto* n = ro->if_contains("delay_ms"); n && n->is_int64() && n->get_int64() >= 0)
            rule.delay = std::chrono::milliseconds(n->get_int64());
        // The answer is kept as compact text, and placeholders are substituted textually at answer
        // time. A placeholder therefore has to sit inside a JSON string to be valid here.
        rule.body = platform::json::write_compact(ro->at("json"));
        out.push_back(std::move(rule));
    }
    return std::pair{std::string(path->get_string()), std::move(out)};
}

// Returns the first rule, in file order, whose round, pending event and captures all hold.
// Requests without a parseable "messages" array get nothing.
std::optional<ScriptedAnswer> chat_rule_answer(const std::vector<ChatRule>& rules, const RecordedRequest& request,
                                               std::size_t seq) {
    auto parsed = platform::json::parse(request.body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto* messages = parsed->get_object().if_contains("messages");
    if (!messages || !messages->is_array()) return std::nullopt;
    const auto history = responder_history(messages->get_array());
    // The turn so far: the last user message and what came after it.
    std::size_t round = 0;
    std::string last_user;
    std::vector<std::string> tool_texts;  // since the last user message, oldest first
    // round counts assistant messages since the last user message. For example, user, assistant,
    // tool, assistant, tool gives round 2 with two tool texts.
    for (const auto& m : history) {
        if (m.role == "user") {
            round = 0;
            last_user = m.text;
            tool_texts.clear();
        } else if (m.role == "assistant") {
            ++round;
        } else if (m.role == "tool") {
            tool_texts.push_back(m.text);
        }
    }
    for (const auto& rule : rules) {
        if (rule.round && *rule.round != round) continue;
        if (rule.min_round && round < *rule.min_round) continue;
        std::optional<ResponderEvent> event;
        // An each_event rule is skipped when every shown event is already answered.
        if (rule.each_event && !(event = responder_next_event(*rule.each_event, history))) continue;
        std::string body = rule.body;
        if (event) {
            responder_replace_all(body, "%EVENTS%", event->ids);
            responder_replace_all(body, "%EVENT%", event->id);
        }
        bool matched = true;
        for (const auto& capture : rule.captures) {
            std::optional<std::string> value;
            // Captures read the event's text, the newest tool result that yields a value, or the
            // last user message. Any other "from" value reads the user message.
            if (capture.from == "event") {
                if (event) value = responder_capture(capture.patterns, event->text);
            } else if (capture.from == "tool") {
                for (auto it = tool_texts.rbegin(); it != tool_texts.rend() && !value; ++it)
                    value = responder_capture(capture.patterns, *it);
            } else {
                value = responder_capture(capture.patterns, last_user);
            }
            // One capture without a value makes the whole rule inapplicable, and the search moves
            // on to the next rule.
            if (!value) {
                matched = false;
                break;
            }
            // The value is encoded as a JSON string with its quotes stripped, so it can go inside
            // a string in the body. For example, a"b is written as a\"b.
            std::string escaped = platform::json::write_compact(json::value(json::string(*value)));
            escaped = escaped.substr(1, escaped.size() - 2);
            responder_replace_all(body, "%" + capture.name + "%", escaped);
        }
        if (!matched) continue;
        // seq comes from the caller and is written as plain decimal digits.
        responder_replace_all(body, "%SEQ%", std::to_string(seq));
        ScriptedAnswer answer;
        answer.body = std::move(body);
        // Only the body, a JSON content type and the rule's delay are set; the status keeps its
        // default.
        answer.headers.emplace_back("Content-Type", "application/json");
        answer.delay_before_head = rule.delay;
        return answer;
    }
    return std::nullopt;
}

}  // namespace zorv::testing
