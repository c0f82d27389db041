// The project announcements of a channel and the project derived from them.
#include <zorv/acp/context/projects.hpp>
#include <zorv/acp/pool/queue_records.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/unicode.hpp>

#include <algorithm>

namespace zorv::acp {

namespace json = platform::json;
namespace uni = platform::unicode;

namespace {

// Accepts `kind` stored as a signed or an unsigned JSON integer. A non-object event, a missing
// `kind`, or a non-integer `kind` gives false. A negative value never matches.
bool kind_is(const json::value& event, std::uint16_t kind) {
    const auto* o = event.if_object();
    const auto* k = o ? o->if_contains("kind") : nullptr;
    if (!k) return false;
    if (const auto* i = k->if_int64()) return *i == kind;
    if (const auto* u = k->if_uint64()) return *u == kind;
    return false;
}

// `pubkey` trimmed and lower-cased when that leaves exactly 64 characters.
std::optional<std::string> author_key(const json::value& event) {
    const auto* o = event.if_object();
    const auto* p = o ? o->if_contains("pubkey") : nullptr;
    const auto* text = p ? p->if_string() : nullptr;
    if (!text) return std::nullopt;
    auto key = uni::ascii_lower(uni::trim(*text));
    if (key.size() != 64) return std::nullopt;
    return key;
}

// Takes the value `json_tag_value` finds for `name`, trimmed. A missing value gives nullopt, and
// so does one that is blank after trimming.
std::optional<std::string> trimmed_tag(const json::value& event, std::string_view name) {
    auto value = json_tag_value(event, name);
    if (!value) return std::nullopt;
    auto t = uni::trim(*value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Each tag array whose first element is the string `name`.
template <class F>
void for_each_tag(const json::value& event, std::string_view name, F&& f) {
    const auto* o = event.if_object();
    const auto* tags = o ? o->if_contains("tags") : nullptr;
    const auto* list = tags ? tags->if_array() : nullptr;
    if (!list) return;
    for (const auto& tag : *list) {
        const auto* a = tag.if_array();
        if (!a || a->empty()) continue;
        const auto* n = (*a)[0].if_string();
        if (n && *n == name) f(*a);
    }
}

// The project's default repository: the first "a" tag naming a listed repository of the channel
// that the project's author owns or maintains.
std::optional<std::pair<std::string, std::string>> default_repository(const json::value& event, const std::string& owner,
                                                                      const RepoMaintainers& maintainers) {
    // `found` makes the first accepted tag win; later tags are ignored. A value must read
    // "30617:<key>:<slug>". The key must be 64 characters after trimming and lower-casing, and the
    // slug is everything after the second colon, trimmed. The pair must be in `maintainers`, and
    // `owner` must equal the key or one of its maintainers, ignoring ASCII case.
    std::optional<std::pair<std::string, std::string>> found;
    for_each_tag(event, "a", [&](const json::array& tag) {
        if (found || tag.size() < 2) return;
        const auto* value = tag[1].if_string();
        if (!value) return;
        const std::string_view text = *value;
        const auto first = text.find(':');
        if (first == std::string_view::npos) return;
        const auto second = text.find(':', first + 1);
        if (second == std::string_view::npos) return;
        // The prefix is compared untrimmed, so " 30617" is rejected.
        if (text.substr(0, first) != "30617") return;
        std::string key = uni::ascii_lower(uni::trim(text.substr(first + 1, second - first - 1)));
        std::string slug(uni::trim(text.substr(second + 1)));
        if (key.size() != 64 || slug.empty()) return;
        auto it = maintainers.find({key, slug});
        if (it == maintainers.end()) return;
        const bool allowed = uni::ascii_iequals(owner, key) ||
                             std::ranges::any_of(it->second, [&](const std::string& m) { return uni::ascii_iequals(owner, m); });
        if (allowed) found.emplace(std::move(key), std::move(slug));
    });
    return found;
}

// Every "zorv-channel" tag is checked, not just the first. An exact text match in any one of them
// is enough. `collect_project_maintainers`, by contrast, reads a single tag value.
bool names_channel_anywhere(const json::value& event, std::string_view channel_text) {
    bool named = false;
    for_each_tag(event, "zorv-channel", [&](const json::array& tag) {
        if (tag.size() >= 2)
            if (const auto* v = tag[1].if_string(); v && *v == channel_text) named = true;
    });
    return named;
}

}  // namespace

// Builds the object {"kinds":[kind], "#zorv-channel":[channel text]}. It sets no limit.
json::object project_announcement_filter(std::uint16_t kind, const platform::Uuid& channel) {
    json::object f;
    json::array kinds;
    kinds.emplace_back(kind);
    f["kinds"] = std::move(kinds);
    json::array channels;
    channels.emplace_back(json::string(channel.to_string()));
    f["#zorv-channel"] = std::move(channels);
    return f;
}

// A timeout or relay error is logged at debug level and gives nullopt. A successful query that
// finds nothing gives an empty vector, so callers can tell failure apart from no events.
boost::asio::awaitable<std::optional<std::vector<json::value>>> fetch_project_home(RelayHttpClient client,
                                                                                   json::object filter,
                                                                                   platform::Uuid channel) {
    const std::string channel_text = channel.to_string();
    auto timed = co_await platform::with_timeout(*client.clock, kProjectFetchLimit, query_page(client, std::move(filter)));
    if (!timed) {
        ZORV_DEBUG(kPoolTarget, "project home fetch timed out \u2014 will retry", {"channel_id", channel_text});
        co_return std::nullopt;
    }
    if (!*timed) {
        ZORV_DEBUG(kPoolTarget, "project home fetch failed: " + relay_error_display(timed->error()) + " \u2014 will retry",
                   {"channel_id", channel_text});
        co_return std::nullopt;
    }
    co_return std::move(**timed);
}

// The events are moved out of `events`, and relative order is kept. Anything not of
// `kProjectAnnouncementKind`, malformed events included, goes to `others`.
ProjectAnnouncements partition_project_announcements(std::vector<json::value> events) {
    ProjectAnnouncements out;
    for (auto& e : events) (kind_is(e, kProjectAnnouncementKind) ? out.projects : out.others).push_back(std::move(e));
    return out;
}

// Builds a map from (lower-cased author key, trimmed "d" slug) to maintainer strings. The
// repository must be of `kRepoAnnouncementKind`, not unlisted, and tagged for this channel. If two
// events share a key and slug, `insert_or_assign` keeps the later one.
RepoMaintainers collect_project_maintainers(const std::vector<json::value>& repositories, std::string_view channel_text) {
    RepoMaintainers out;
    for (const auto& event : repositories) {
        if (!kind_is(event, kRepoAnnouncementKind) || is_unlisted_channel(event)) continue;
        // Only the first channel tag counts for a repository.
        if (json_tag_value(event, "zorv-channel") != std::optional<std::string_view>(channel_text)) continue;
        auto key = author_key(event);
        if (!key) continue;
        auto slug = trimmed_tag(event, "d");
        if (!slug) continue;
        // Kept as written: the one reader compares them ignoring ASCII case.
        std::vector<std::string> maintainers;
        // Gathers every string after the tag name from all "maintainers" tags. Non-string elements
        // are skipped.
        for_each_tag(event, "maintainers", [&](const json::array& tag) {
            for (std::size_t i = 1; i < tag.size(); ++i)
                if (const auto* m = tag[i].if_string()) maintainers.push_back(std::string(*m));
        });
        out.insert_or_assign({std::move(*key), std::move(*slug)}, std::move(maintainers));
    }
    return out;
}

// Scans from `cursor` for the next project announcement that is listed, names the channel, has a
// 64-character author, has a "d" slug and has an allowed default repository. The display name
// falls back to the slug. On nullopt, `cursor` equals `end`.
std::optional<ProjectContext> next_channel_project(ProjectCursor& cursor, ProjectCursor end, std::string_view channel_text,
                                                   const RepoMaintainers& maintainers) {
    for (; cursor != end; ++cursor) {
        const auto& event = *cursor;
        if (is_unlisted_channel(event) || !names_channel_anywhere(event, channel_text)) continue;
        if (!kind_is(event, kProjectAnnouncementKind)) continue;
        auto owner = author_key(event);
        if (!owner) continue;
        auto slug = trimmed_tag(event, "d");
        if (!slug) continue;
        auto repo = default_repository(event, *owner, maintainers);
        if (!repo) continue;
        ProjectContext p;
        p.name = trimmed_tag(event, "name").value_or(*slug);
        // The coordinate joins kind 30621, the lower-cased author key and the slug with colons.
        p.coordinate = "30621:" + *owner + ":" + *slug;
        p.owner = std::move(*owner);
        p.slug = std::move(*slug);
        p.repo_owner = std::move(repo->first);
        p.repo_slug = std::move(repo->second);
        // A `return` skips the loop's own `++cursor`, so the cursor is moved past the hit here.
        // Without it, the second call in `collect_projects` would find the same event again and
        // reject every channel.
        ++cursor;
        return p;
    }
    return std::nullopt;
}

// The maintainers are collected once and shared by both scans. For example, three announcements of
// which one qualifies give that one. Two that qualify give nullopt.
std::optional<ProjectContext> collect_projects(const std::vector<json::value>& projects,
                                               const std::vector<json::value>& repositories, std::string_view channel_text) {
    const auto maintainers = collect_project_maintainers(repositories, channel_text);
    auto cursor = projects.cbegin();
    auto first = next_channel_project(cursor, projects.cend(), channel_text, maintainers);
    if (!first) return std::nullopt;
    // A channel is the home of at most one project: two make it the home of none.
    if (next_channel_project(cursor, projects.cend(), channel_text, maintainers)) return std::nullopt;
    return first;
}

}  // namespace zorv::acp
