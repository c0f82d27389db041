// Builders of the owner's control results.
#include <zorv/acp/acp_client/observer_control.hpp>

#include <zorv/platform/unicode.hpp>

#include <algorithm>
#include <limits>

namespace zorv::acp {

namespace json = platform::json;

namespace {

json::value text_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return json::value(*text);
}

constexpr std::int64_t kAnnouncementFutureLimit = 300;

}  // namespace

json::object compact_session_result(std::string_view status, const std::optional<std::string>& request_id,
                                    const std::optional<std::string>& thread_root) {
    // Inserted in ascending byte order of the keys, which is the order they are written in.
    json::object out;
    out["requestId"] = text_or_null(request_id);
    out["status"] = json::string(status);
    out["threadRootEventId"] = text_or_null(thread_root);
    out["type"] = "compact_session";
    return out;
}

json::object query_context_usage_result(std::string_view status, const std::optional<std::string>& request_id,
                                        const std::optional<std::string>& thread_root,
                                        const std::optional<json::value>& reading) {
    json::object out;
    out["reading"] = reading ? *reading : json::value(nullptr);
    out["requestId"] = text_or_null(request_id);
    out["status"] = json::string(status);
    out["threadRootEventId"] = text_or_null(thread_root);
    out["type"] = "query_context_usage";
    return out;
}

namespace {

namespace pf = platform;

pf::Result<std::uint16_t> read_kind(const json::value& v) {
    const auto* i = v.if_int64();
    const auto* u = v.if_uint64();
    if (i && *i >= 0 && *i <= 65535) return static_cast<std::uint16_t>(*i);
    if (u && *u <= 65535) return static_cast<std::uint16_t>(*u);
    return pf::fail("kind: expected an integer from 0 to 65535");
}

pf::Result<std::optional<std::uint64_t>> read_created_at(const json::value& v) {
    if (v.is_null()) return std::optional<std::uint64_t>();
    if (const auto* i = v.if_int64(); i && *i >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*i));
    if (const auto* u = v.if_uint64()) return std::optional<std::uint64_t>(*u);
    return pf::fail("createdAt: expected a non-negative integer or null");
}

pf::Result<std::vector<std::vector<std::string>>> read_tags(const json::value& v) {
    const auto* list = v.if_array();
    if (!list) return pf::fail("tags: expected an array of arrays of texts");
    std::vector<std::vector<std::string>> out;
    for (const auto& tag : *list) {
        const auto* items = tag.if_array();
        if (!items) return pf::fail("tags: expected an array of arrays of texts");
        std::vector<std::string> texts;
        for (const auto& item : *items) {
            const auto* text = item.if_string();
            if (!text) return pf::fail("tags: expected an array of arrays of texts");
            texts.emplace_back(*text);
        }
        out.push_back(std::move(texts));
    }
    return out;
}

}  // namespace

pf::Result<ProjectOwnerAnnouncementTemplate> read_project_owner_announcement_template(const json::value& v) {
    const json::value *kind = nullptr, *content = nullptr, *created = nullptr, *tags = nullptr;
    if (const auto* a = v.if_array()) {
        if (a->size() != 4) return pf::fail("announcement: expected an array of 4 elements");
        kind = &(*a)[0];
        content = &(*a)[1];
        created = &(*a)[2];
        tags = &(*a)[3];
    } else if (const auto* o = v.if_object()) {
        kind = o->if_contains("kind");
        content = o->if_contains("content");
        created = o->if_contains("createdAt");
        tags = o->if_contains("tags");
        if (!kind) return pf::fail("missing field `kind`");
        if (!content) return pf::fail("missing field `content`");
        if (!tags) return pf::fail("missing field `tags`");
    } else {
        return pf::fail("announcement: expected an object or an array");
    }
    ProjectOwnerAnnouncementTemplate out;
    auto k = read_kind(*kind);
    if (!k) return std::unexpected(k.error());
    out.kind = *k;
    if (!content->is_string()) return pf::fail("content: expected a text");
    out.content = std::string(content->get_string());
    if (created) {
        auto c = read_created_at(*created);
        if (!c) return std::unexpected(c.error());
        out.created_at = *c;
    }
    auto t = read_tags(*tags);
    if (!t) return std::unexpected(t.error());
    out.tags = std::move(*t);
    return out;
}

pf::Result<ProjectOwnerAnnouncementControl> read_project_owner_announcement_control(const json::value& v) {
    const json::value *request = nullptr, *list = nullptr;
    if (const auto* a = v.if_array()) {
        if (a->size() != 2) return pf::fail("control: expected an array of 2 elements");
        request = &(*a)[0];
        list = &(*a)[1];
    } else if (const auto* o = v.if_object()) {
        request = o->if_contains("requestId");
        list = o->if_contains("announcements");
        if (!request) return pf::fail("missing field `requestId`");
        if (!list) return pf::fail("missing field `announcements`");
    } else {
        return pf::fail("control: expected an object or an array");
    }
    if (!request->is_string()) return pf::fail("requestId: expected a text");
    if (!list->is_array()) return pf::fail("announcements: expected an array");
    ProjectOwnerAnnouncementControl out;
    out.request_id = std::string(request->get_string());
    for (const auto& item : list->get_array()) {
        auto one = read_project_owner_announcement_template(item);
        if (!one) return std::unexpected(one.error());
        out.announcements.push_back(std::move(*one));
    }
    return out;
}

pf::Result<pf::nostr::Event> sign_project_announcement(const ProjectOwnerAnnouncementTemplate& a, std::int64_t now,
                                                       const pf::nostr::SecretKey& keys) {
    if (a.kind != 30617 && a.kind != 30621) return pf::fail("unsupported project announcement kind");
    const bool addressed = std::ranges::any_of(a.tags, [](const auto& tag) {
        return tag.size() >= 2 && tag[0] == "d" && !pf::unicode::trim(tag[1]).empty();
    });
    if (!addressed) return pf::fail("project announcement is missing its address");
    for (const auto& tag : a.tags)
        if (tag.empty()) return pf::fail("invalid project tag: Empty tag");
    const std::int64_t latest = now > std::numeric_limits<std::int64_t>::max() - kAnnouncementFutureLimit
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : now + kAnnouncementFutureLimit;
    const std::uint64_t stamp = a.created_at.value_or(static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)));
    if (latest < 0 || stamp > static_cast<std::uint64_t>(latest))
        return pf::fail("project announcement timestamp is too far in the future");
    pf::nostr::UnsignedEvent draft{keys.public_key(), a.created_at ? static_cast<std::int64_t>(stamp) : now, a.kind,
                                   a.tags, a.content};
    auto signed_event = pf::nostr::sign_event(std::move(draft), keys);
    if (!signed_event) return pf::fail("sign project announcement: " + signed_event.error().message);
    return std::move(*signed_event);
}

}  // namespace zorv::acp
