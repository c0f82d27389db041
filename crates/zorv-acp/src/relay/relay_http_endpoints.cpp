// The relay's query, count and event endpoints, and the exhaustive paged query.
#include <zorv/acp/relay/relay_http.hpp>

#include <zorv/platform/encoding.hpp>
#include <zorv/platform/log.hpp>

#include <algorithm>

namespace zorv::acp {

namespace json = platform::json;

namespace {

// Filters are joined into one compact JSON array; an empty list gives "[]".
std::string filters_body(const std::vector<json::object>& filters) {
    std::string body = "[";
    for (std::size_t i = 0; i < filters.size(); ++i) {
        if (i > 0) body += ',';
        json::write_compact(filters[i], body);
    }
    body += ']';
    return body;
}

std::vector<json::object> filter_objects(const std::vector<RelayFilter>& filters) {
    std::vector<json::object> out;
    out.reserve(filters.size());
    for (const auto& f : filters) out.push_back(filter_json(f));
    return out;
}

// The reply as JSON. Text that is not valid Unicode (a lone surrogate escape, a stray byte) is read
// as U+FFFD: one stored event that carries it must not make every reply holding it unreadable. An
// empty or malformed body is a read failure of the HTTP client.
RelayResult<json::value> read_json_reply(const platform::HttpResponse& response, std::string_view path) {
    // A strict parse is tried first; only if it fails is the body parsed again with invalid text
    // replaced, and the strict error is logged then.
    auto parsed = json::parse(response.body);
    if (parsed) return std::move(*parsed);
    json::ReadOptions lenient;
    lenient.replace_invalid_text = true;
    auto replaced = json::parse(response.body, lenient);
    if (replaced) {
        ZORV_DEBUG(kRelayTarget, "relay reply read with U+FFFD in place of text that is not valid Unicode", {"path", path},
                   {"replaced", parsed.error().message});
        return std::move(*replaced);
    }
    ZORV_WARN(kRelayTarget, "relay reply cannot be read: " + replaced.error().message, {"path", path},
              {"bytes", response.body.size()});
    return std::unexpected(RelayError::http("error decoding response body: " + replaced.error().message));
}

boost::asio::awaitable<RelayResult<json::value>> post_filters(const RelayHttpClient& client, std::string_view path,
                                                              const std::vector<json::object>& filters) {
    auto response = co_await nip98_post(client, std::string(path), filters_body(filters));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return read_json_reply(*response, path);
}

// Exactly 64 characters, each of them a hex digit according to hex_digit_value.
bool is_hex_id(const json::value& v) {
    if (!v.is_string() || v.get_string().size() != 64) return false;
    return std::ranges::all_of(v.get_string(), [](char c) { return platform::hex_digit_value(c) >= 0; });
}

// Negative integers, fractions and non-numbers give nullopt.
std::optional<std::uint64_t> non_negative_integer(const json::value& v) {
    if (v.is_uint64()) return v.get_uint64();
    if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
    return std::nullopt;
}

}  // namespace

// Only the fields that are set are emitted, and each tag letter becomes a "#" key: tags['p'] =
// {"ab"} gives "#p":["ab"].
json::object filter_json(const RelayFilter& filter) {
    json::object o;
    auto texts = [](const std::vector<std::string>& list) {
        json::array a;
        for (const auto& s : list) a.emplace_back(json::string(s));
        return a;
    };
    if (filter.ids) o["ids"] = texts(*filter.ids);
    if (filter.authors) o["authors"] = texts(*filter.authors);
    if (filter.kinds) {
        json::array a;
        for (auto k : *filter.kinds) a.emplace_back(k);
        o["kinds"] = std::move(a);
    }
    for (const auto& [letter, values] : filter.tags) o[std::string("#") + letter] = texts(values);
    if (filter.since) o["since"] = *filter.since;
    if (filter.until) o["until"] = *filter.until;
    if (filter.limit) o["limit"] = *filter.limit;
    return o;
}

boost::asio::awaitable<RelayResult<json::value>> relay_query(RelayHttpClient client, std::vector<RelayFilter> filters) {
    co_return co_await post_filters(client, "/query", filter_objects(filters));
}

boost::asio::awaitable<RelayResult<json::value>> relay_query_json(RelayHttpClient client,
                                                                  std::vector<json::object> filters) {
    co_return co_await post_filters(client, "/query", filters);
}

boost::asio::awaitable<RelayResult<json::value>> relay_count(RelayHttpClient client, std::vector<RelayFilter> filters) {
    co_return co_await post_filters(client, "/count", filter_objects(filters));
}

boost::asio::awaitable<RelayResult<json::value>> relay_post_event(RelayHttpClient client,
                                                                  platform::nostr::Event event) {
    // An empty response body is returned as JSON null rather than as a read failure.
    auto response = co_await nip98_post(client, "/events", platform::nostr::to_json(event));
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (response->body.empty()) co_return json::value(nullptr);
    co_return read_json_reply(*response, "/events");
}

// Pages backwards through the matching events: each full page moves `until` and `before_id` to its
// last event, and the loop ends at the first page shorter than its limit. More than
// kQueryPageBound events in total is an error, never a truncated result.
boost::asio::awaitable<RelayResult<std::vector<json::value>>> query_page(RelayHttpClient client, json::object filter) {
    std::vector<json::value> collected;
    for (;;) {
        // One more than the bound leaves room for, so that a relay holding more is noticed.
        const std::size_t limit = std::min(kQueryPageBound + 1 - collected.size(), kQueryPageSize);
        filter["limit"] = limit;
        std::vector<json::object> one{filter};
        auto reply = co_await relay_query_json(client, std::move(one));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (!reply->is_array()) co_return std::unexpected(RelayError::http("query response is not an array"));
        auto& page = reply->get_array();
        if (collected.size() + page.size() > kQueryPageBound)
            co_return std::unexpected(
                RelayError::http("query exceeded the exhaustive " + std::to_string(kQueryPageBound) + "-event bound"));
        // A page shorter than its limit is final; a full page needs a valid created_at and id on
        // its last event to continue.
        const bool last_page = page.size() < limit;
        if (!last_page) {
            const auto* cursor = page.back().if_object();
            const auto* created_at = cursor ? cursor->if_contains("created_at") : nullptr;
            const auto until = created_at ? non_negative_integer(*created_at) : std::nullopt;
            if (!until) co_return std::unexpected(RelayError::http("query page event lacks created_at"));
            const auto* id = cursor->if_contains("id");
            if (!id || !is_hex_id(*id)) co_return std::unexpected(RelayError::http("query page event has invalid id"));
            filter["until"] = *until;
            filter["before_id"] = id->get_string();
        }
        // Events are moved out of the reply only after the bound and cursor checks, so a failed
        // page adds nothing to collected.
        for (auto& e : page) collected.push_back(std::move(e));
        if (last_page) co_return collected;
    }
}

}  // namespace zorv::acp
