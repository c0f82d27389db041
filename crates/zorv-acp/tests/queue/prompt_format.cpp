// The prompt texts byte for byte: the worked thread example, the header layouts and their context
// notes, follow-up routes, parked and steered work, standing sections, channel descriptions and
// projects, the reply instructions and the lines of one event.
#include <zorv/acp/queue/prompt_format.hpp>
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/acp/session/prompt_sections.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zorv::acp {
namespace {

namespace nostr = platform::nostr;

// Three 64-digit hex public keys. A writes the events, and B and C appear as mentioned people or
// context authors.
const std::string A(64, 'a'), B(64, 'b'), C(64, 'c');
// Event ids of 64 hex digits that differ in their last digit. R serves as a thread root.
const std::string R = std::string(63, '1') + "f";
const std::string E1 = std::string(63, '2') + "e";
const std::string E2 = std::string(63, '3') + "d";
// Parsed into the channel UUID by channel_id(), and also spliced verbatim into the expected texts.
const std::string kCh = "0a0b0c0d-0000-4000-8000-000000000001";
constexpr std::int64_t kJune1 = 1748779200;  // 2025-06-01T12:00:00Z

// An fmt pattern with one placeholder, for the thread root or event id. The runs of spaces inside
// are part of the expected text byte for byte.
const std::string kThreadInstruction =
    "IMPORTANT: For ordinary replies in this turn, use `--reply-in-thread {}`          on `zorv messages send` so the "
    "conversation stays in this thread.          If the human explicitly asks for a channel-root, top-level,          "
    "or broadcast post, send that message without `--reply-in-thread`.          If the requested destination is "
    "ambiguous, ask before sending.";
// The main-timeline pattern has two placeholders, both filled with the same event id for the quote
// and the thread hint.
const std::string kMainInstruction =
    "IMPORTANT: This message is on the channel main timeline. For ordinary          replies in this turn, post on the "
    "main timeline: use `zorv messages send`          WITHOUT `--reply-in-thread`, and @mention the person you are "
    "answering.          To point at a specific message, add `--quote <event-id>` (for this          message: `--quote "
    "{}`). Open a thread with          `--reply-in-thread {}` only when the human asks you to reply or          work in "
    "a thread.";

// Dereferences the parse result, which holds because kCh is a well-formed UUID.
platform::Uuid channel_id() { return *platform::Uuid::parse(kCh); }
// The bech32 npub of a hex key, in the form the From lines print.
std::string npub(const std::string& hex) { return nostr::to_npub(*nostr::PublicKey::from_hex(hex)); }

// Builds a batch entry from hex ids. rule_tag defaults to "mention" and shows in the "--- Event n
// (tag) ---" marker. The edit original stays empty and the last field is default-constructed.
BatchEntry entry(const std::string& id, const std::string& author, std::int64_t created_at, std::string content,
                 nostr::Tags tags, std::uint16_t kind = 9, std::string rule_tag = "mention") {
    nostr::Event e;
    e.id = *nostr::EventId::from_hex(id);
    e.pubkey = *nostr::PublicKey::from_hex(author);
    e.created_at = created_at;
    e.kind = kind;
    e.content = std::move(content);
    e.tags = std::move(tags);
    return BatchEntry{std::move(e), std::move(rule_tag), std::nullopt, {}};
}

// Every batch uses kCh's channel, and parked entries and the steered flag stay at their defaults.
QueueBatch batch_of(SessionScope scope, std::vector<BatchEntry> events) {
    QueueBatch b;
    b.scope = std::move(scope);
    b.channel_id = channel_id();
    b.events = std::move(events);
    return b;
}

// The channel type defaults to "stream"; passing "dm" switches the header to the dm layout.
ChannelPromptInfo named(std::string name, std::string type = "stream") {
    ChannelPromptInfo c;
    c.name = std::move(name);
    c.channel_type = std::move(type);
    return c;
}

// fmt accepts more arguments than placeholders, so the thread pattern uses the id once and the
// main pattern twice.
std::string instruction(const std::string& text, const std::string& id) {
    return fmt::format(fmt::runtime(text), id, id);
}

TEST(FormatPrompt, WorkedThreadExample) {
    // Event 1 replies directly to root R, while event 2 replies to event 1 and mentions B.
    auto batch = batch_of(ThreadScope{channel_id(), R},
                          {entry(E1, A, kJune1, "Can you write up the plan?",
                                 {{"h", kCh}, {"e", R, "", "root"}, {"e", R, "", "reply"}}),
                           entry(E2, A, kJune1 + 60, "Include the timeline too.",
                                 {{"h", kCh}, {"e", R, "", "root"}, {"e", E1, "", "reply"}, {"p", B}})});
    PromptContext ctx;
    ctx.channel = named("design");
    // Standing sections are in the system prompt, so only the header, thread context and events
    // are produced.
    ctx.standing_in_system_prompt = true;
    ctx.profiles = ProfileDirectory{{A, {"Alice", std::nullopt, false}}, {B, {"Bob", std::nullopt, false}}};
    // B is trusted, so B's context line is plain. C's line is wrapped in an untrusted-message
    // element with its text HTML-escaped.
    ctx.trusted_authors = std::set<std::string>{B};
    ctx.fetched_context = FetchedContext{ContextKind::Thread, true, false, 2,
                                         {{"x", B, "T1", "Kickoff: write up the plan"},
                                          {"y", C, "T2", "Use <b>bold</b> & keep it short"}}};
    const auto segments = format_prompt(batch, ctx);
    ASSERT_EQ(segments.size(), 3u);
    // Parent is E1, the reply marker of event 2, the only one that differs from the root. The
    // thread instruction names the root R.
    EXPECT_EQ(segments[0], "<context>\nScope: thread\nSession scope: thread\nChannel: design (#" + kCh +
                               ")\nThread root: " + R + "\nParent: " + E1 + "\nThread context included below.\n" +
                               instruction(kThreadInstruction, R) + "\n</context>");
    EXPECT_EQ(segments[1], "<thread-context included=\"2\" total=\"2\" truncated=\"false\">\n[1] Bob (" + B +
                               ") (T1): Kickoff: write up the plan\n<untrusted-message n=\"2\" from=\"" + C +
                               "\" time=\"T2\">\nUse &lt;b&gt;bold&lt;/b&gt; &amp; keep it short\n</untrusted-message>\n"
                               "</thread-context>");
    const std::string from = "From: Alice (npub: " + npub(A) + ", hex: " + A + ")\n";
    // Event 1's Parsed line omits a parent equal to the root. Mentions resolve to profile names
    // followed by the hex key.
    EXPECT_EQ(segments[2], "<zorv-events count=\"2\">\n--- Event 1 (mention) ---\nEvent ID: " + E1 +
                               "\nChannel: design (#" + kCh + ")\nKind: 9\n" + from +
                               "Time: 2025-06-01T12:00:00+00:00\nContent: Can you write up the plan?\nTags: "
                               "[[\"h\",\"" + kCh + "\"],[\"e\",\"" + R + "\",\"\",\"root\"],[\"e\",\"" + R +
                               "\",\"\",\"reply\"]]\nParsed: root=" + R + "\n\n--- Event 2 (mention) ---\nEvent ID: " +
                               E2 + "\nChannel: design (#" + kCh + ")\nKind: 9\n" + from +
                               "Time: 2025-06-01T12:01:00+00:00\nContent: Include the timeline too.\nTags: [[\"h\",\"" +
                               kCh + "\"],[\"e\",\"" + R + "\",\"\",\"root\"],[\"e\",\"" + E1 +
                               "\",\"\",\"reply\"],[\"p\",\"" + B + "\"]]\nParsed: parent=" + E1 + ", root=" + R +
                               ", mentions=[Bob (" + B + ")]\n</zorv-events>");
}

// One header per layout and context state; the header's note line and what follows it.
TEST(FormatPrompt, LayoutsAndContextNotes) {
    // Two fetched states: one untruncated history message, and a thread context whose total is 9
    // with a single message shown.
    const FetchedContext whole_history{ContextKind::History, false, false, 1, {{"x", B, "T", "hi"}}};
    const FetchedContext truncated_thread{ContextKind::Thread, true, true, 9, {{"x", B, "T", "hi"}}};
    // Root and reply markers both point at R, which is what moves a conversation into the thread
    // layout.
    const nostr::Tags in_thread{{"e", R, "", "root"}, {"e", R, "", "reply"}};
    struct Case {
        const char* name;
        SessionScope scope;
        std::optional<std::string> type;
        nostr::Tags tags;
        std::optional<FetchedContext> fetched;
        bool seen;
        std::string expected_tail;  // the header from its "Scope:" line on
    };
    const std::string ch = "design (#" + kCh + ")";
    // Each case fixes one header. Main varies with what was fetched and seen, a conversation takes
    // the thread layout when its event carries reply markers, and dm headers put the note before
    // the Thread root line.
    const Case cases[] = {
        {"main, nothing fetched", MainScope{channel_id()}, "stream", {}, std::nullopt, false,
         "Scope: channel\nSession scope: main\nChannel: " + ch +
             "\nUse `zorv messages get --channel <UUID>` for recent main timeline messages if needed.\n" +
             instruction(kMainInstruction, E1)},
        {"main, seen before", MainScope{channel_id()}, "stream", {}, std::nullopt, true,
         "Scope: channel\nSession scope: main\nChannel: " + ch +
             "\nEarlier main timeline context is already available in this session. Use `zorv messages get --channel "
             "<UUID>` to re-read it.\n" + instruction(kMainInstruction, E1)},
        {"main, fetched whole", MainScope{channel_id()}, "stream", {}, whole_history, false,
         "Scope: channel\nSession scope: main\nChannel: " + ch + "\nMain timeline context included below.\n" +
             instruction(kMainInstruction, E1)},
        {"main, fetched but seen", MainScope{channel_id()}, "stream", {}, whole_history, true,
         "Scope: channel\nSession scope: main\nChannel: " + ch +
             "\nMain timeline context included below. Use `zorv messages get --channel <UUID>` for older messages if "
             "truncated.\n" + instruction(kMainInstruction, E1)},
        {"conversation with reply markers takes the thread layout", ConversationScope{channel_id()}, "stream",
         in_thread, truncated_thread, false,
         "Scope: thread\nSession scope: channel\nChannel: " + ch + "\nThread root: " + R +
             "\nThread context included below. Use `zorv messages thread --channel <UUID> --event <ID>` for full "
             "history if truncated.\n" + instruction(kThreadInstruction, R)},
        {"thread scope, nothing fetched", ThreadScope{channel_id(), R}, "stream", in_thread, std::nullopt, false,
         "Scope: thread\nSession scope: thread\nChannel: " + ch + "\nThread root: " + R +
             "\nUse `zorv messages thread --channel <UUID> --event <ID>` to fetch thread context.\n" +
             instruction(kThreadInstruction, R)},
        {"conversation: a hint, no note", ConversationScope{channel_id()}, "stream", {}, std::nullopt, true,
         "Scope: channel\nSession scope: channel\nChannel: " + ch +
             "\nHint: Use `zorv messages get --channel <UUID>` for recent messages if needed.\n" +
             instruction(kMainInstruction, E1)},
        {"dm conversation: no instruction", ConversationScope{channel_id()}, "dm", {}, whole_history, false,
         "Scope: dm\nSession scope: dm conversation\nChannel: " + ch + "\nConversation context included below."},
        {"dm thread, seen", ConversationScope{channel_id()}, "dm", in_thread, std::nullopt, true,
         "Scope: dm\nSession scope: dm conversation\nChannel: " + ch +
             "\nEarlier thread context is already available in this session. Use `zorv messages thread --channel "
             "<UUID> --event <ID>` to re-read the reply chain.\nThread root: " + R + "\n" +
             instruction(kThreadInstruction, E1)},
        {"dm thread, nothing", ConversationScope{channel_id()}, "dm", in_thread, std::nullopt, false,
         "Scope: dm\nSession scope: dm conversation\nChannel: " + ch +
             "\nUse `zorv messages thread --channel <UUID> --event <ID>` to fetch the reply chain.\nThread root: " + R +
             "\n" + instruction(kThreadInstruction, E1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PromptContext ctx;
        ctx.channel = named("design", *c.type);
        ctx.fetched_context = c.fetched;
        ctx.context_seen = c.seen;
        // Every case renders one event, E1, so the main instruction quotes E1. The non-dm thread
        // layouts name root R, while the dm thread cases name E1.
        const auto segments = format_prompt(batch_of(c.scope, {entry(E1, A, kJune1, "hi", c.tags)}), ctx);
        ASSERT_FALSE(segments.empty());
        // Only the first segment is compared, and it is compared whole.
        EXPECT_EQ(segments[0], "<context>\n" + c.expected_tail + "\n</context>");
    }
}

TEST(FormatPrompt, AgentsOnlyGetNoReplyInstruction) {
    PromptContext ctx;
    // Both profiles have their third field set, and B also lacks a name.
    ctx.profiles = ProfileDirectory{{A, {"Bot", std::nullopt, true}}, {B, {std::nullopt, std::nullopt, true}}};
    // With no channel info, the Channel line carries the bare UUID with no name and no '#'.
    const std::string header = "<context>\nScope: channel\nSession scope: main\nChannel: " + kCh +
                               "\nUse `zorv messages get --channel <UUID>` for recent main timeline messages if "
                               "needed.\n</context>";
    EXPECT_EQ(format_prompt(batch_of(MainScope{channel_id()}, {entry(E1, A, 0, "x", {})}), ctx)[0], header);
    // Mentioning an agent does not bring the instruction back.
    EXPECT_EQ(format_prompt(batch_of(MainScope{channel_id()}, {entry(E1, A, 0, "x", {{"p", B}})}), ctx)[0], header);
    // A mentioned human brings the instruction back.
    auto with_human = format_prompt(batch_of(MainScope{channel_id()}, {entry(E1, A, 0, "x", {{"p", C}})}), ctx)[0];
    // C has no profile entry and so counts as human.
    EXPECT_NE(with_human.find("--quote " + E1), std::string::npos);
}

TEST(FormatPrompt, FollowUpRoute) {
    const std::string upper_target = std::string(64, 'E');
    // A route tag of three values, lacking the thread, is ignored.
    const nostr::Tags three{{"zorv:route", "amend", E2}};
    // The first tag's action is not recognized and is skipped. The cancel that follows is used,
    // with its upper-case target printed in lower case, and the later amend plays no part.
    const nostr::Tags bad_then_four{{"zorv:route", "redo", E2, R},
                                    {"zorv:route", "cancel", upper_target, R},
                                    {"zorv:route", "amend", E2, R}};
    PromptContext ctx;
    ctx.fetched_context = FetchedContext{ContextKind::Thread, true, false, 0, {}};
    auto ignored = format_prompt(batch_of(MainScope{channel_id()}, {entry(E1, A, 0, "x", three)}), ctx);
    // Without a route there are three segments: header, fetched thread context and events.
    ASSERT_EQ(ignored.size(), 3u);
    EXPECT_EQ(ignored[0].find("follow-up"), std::string::npos);
    EXPECT_NE(ignored[0].find("Session scope: main"), std::string::npos);

    auto routed = format_prompt(batch_of(MainScope{channel_id()}, {entry(E1, A, 0, "x", bad_then_four)}), ctx);
    // The follow-up section sits between the header and the thread context.
    ASSERT_EQ(routed.size(), 4u);
    // The route's thread switches a main-scope batch to the thread layout, reported with session
    // scope "channel" and no Parent line.
    EXPECT_NE(routed[0].find("Scope: thread\nSession scope: channel"), std::string::npos);
    EXPECT_NE(routed[0].find("Thread root: " + R + "\n"), std::string::npos);
    EXPECT_EQ(routed[0].find("Parent:"), std::string::npos);
    EXPECT_EQ(routed[1], "<follow-up>\nThis message is a cancel of message " + std::string(64, 'e') +
                             ", which you were given earlier. The owner retracts or replaces it: stop that work and "
                             "don't redo it. Its thread is " + R + ".\n</follow-up>");
    // Zero fetched messages still render the element, with an empty line as its body.
    EXPECT_EQ(routed[2], "<thread-context included=\"0\" total=\"0\" truncated=\"false\">\n\n</thread-context>");

    // In a dm channel the same tags produce no follow-up section.
    ctx.channel = named("d", "dm");
    auto dm = format_prompt(batch_of(ConversationScope{channel_id()}, {entry(E1, A, 0, "x", bad_then_four)}), ctx);
    ASSERT_EQ(dm.size(), 3u);
    EXPECT_EQ(dm[1].find("follow-up"), std::string::npos);
}

TEST(FormatPrompt, ParkedAndSteeredWork) {
    const std::string steered_note =
        "Note: A new message arrived while you were working. Continue your in-progress work and incorporate the new "
        "message if it's relevant; if it's unrelated, you may briefly acknowledge it and carry on.";
    const std::string interrupted_note =
        "Note: The previous request was interrupted. Please address the new request.\nIf the new request is unrelated "
        "to the previous one, you may briefly acknowledge the interruption.";
    PromptContext ctx;
    // Renders without channel info or profiles, to build the expected event bodies.
    auto render = [&](const BatchEntry& e) { return render_event(channel_id(), std::nullopt, e, std::nullopt); };
    const auto old1 = entry(E1, A, 0, "old", {}, 9, "RULE");
    const auto next = entry(E2, A, 5, "new", {});

    auto single = batch_of(MainScope{channel_id()}, {next});
    auto plain = format_prompt(single, ctx);
    ASSERT_EQ(plain.size(), 2u);
    // A lone event with nothing parked gets a single zorv-event element, without a count or an
    // event marker.
    EXPECT_EQ(plain[1], "<zorv-event type=\"mention\">\n" + render(next) + "\n</zorv-event>");

    struct Case {
        std::optional<bool> steered;
        std::string parked_tag, new_tag, note;
    };
    // An absent flag renders the same as true.
    const Case cases[] = {
        {std::nullopt, "what-you-were-working-on", "new-message-arrived-while-you-were-working", steered_note},
        {true, "what-you-were-working-on", "new-message-arrived-while-you-were-working", steered_note},
        {false, "previous-request-interrupted-before-completion", "new-request-supersedes-previous", interrupted_note},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parked_tag + (c.steered ? (*c.steered ? " true" : " false") : " absent"));
        auto b = single;
        b.parked = {old1};
        b.steered = c.steered;
        auto one = format_prompt(b, ctx);
        ASSERT_EQ(one.size(), 4u);
        // Parked entries keep their own rule tag and are numbered from 1.
        EXPECT_EQ(one[1], "<" + c.parked_tag + ">\n--- Event 1 (RULE) ---\n" + render(old1) + "\n</" + c.parked_tag + ">");
        EXPECT_EQ(one[2], "<" + c.new_tag + ">\n--- Event 1 (mention) ---\n" + render(next) + "\n</" + c.new_tag + ">");
        EXPECT_EQ(one[3], c.note);
        // A second new event adds the count attribute and a marker for each event; the parked
        // section is unchanged.
        b.events.push_back(entry(R, A, 6, "more", {}, 9, "dm"));
        auto two = format_prompt(b, ctx);
        EXPECT_EQ(two[2], "<" + c.new_tag + " count=\"2\">\n--- Event 1 (mention) ---\n" + render(next) +
                              "\n\n--- Event 2 (dm) ---\n" + render(b.events[1]) + "\n</" + c.new_tag + ">");
    }
}

TEST(FormatPrompt, StandingSectionsAndUpdates) {
    PromptContext ctx;
    // Trailing whitespace is trimmed from the base text.
    ctx.base = "Base  \n";
    ctx.extra = "";
    // The blank extra and the whitespace-only team instructions leave one empty string at index 1
    // among the seven segments.
    ctx.team_instructions = "   ";
    // The heading line is left out, and only the memory text follows.
    ctx.core_memory = "[Agent Memory \u2014 core]\nremember";
    // An empty settings update still renders its element.
    ctx.settings_update = "";
    ctx.goal_context = "goals";
    auto segments = format_prompt(batch_of(MainScope{channel_id()}, {entry(E1, A, 0, "x", {})}), ctx);
    ASSERT_EQ(segments.size(), 7u);
    EXPECT_EQ(segments[0], "<base>\nBase\n</base>");
    EXPECT_EQ(segments[1], "");
    EXPECT_EQ(segments[2], "<core-memory>\nremember\n</core-memory>");
    EXPECT_TRUE(segments[3].starts_with("<context>\n"));
    EXPECT_EQ(segments[4], "<settings-update>\n\n</settings-update>");
    EXPECT_EQ(segments[5], "<goal-context>\ngoals\n</goal-context>");
    // Either flag drops base, the empty slot and core memory, leaving four segments that start
    // with the header. Settings update and goal context stay.
    for (auto flag : {&PromptContext::standing_in_system_prompt, &PromptContext::standing_already_delivered}) {
        auto c = ctx;
        c.*flag = true;
        auto without = format_prompt(batch_of(MainScope{channel_id()}, {entry(E1, A, 0, "x", {})}), c);
        ASSERT_EQ(without.size(), 4u);
        EXPECT_TRUE(without[0].starts_with("<context>\n"));
    }
    // With no input there is no standing text.
    EXPECT_TRUE(render_standing_sections({}).empty());
    // A batch without events gives no segments at all, even with standing sections set.
    EXPECT_TRUE(format_prompt(batch_of(MainScope{channel_id()}, {}), ctx).empty());
}

TEST(ChannelTexts, Descriptions) {
    const std::string k500(500, 'x');
    struct Case {
        const char* name;
        std::string description;
        std::string expected;
    };
    // A one-line description keeps its leading spaces and loses trailing ones. Multi-line text is
    // split at CRLF, LF and U+2028, each line is trimmed and indented two spaces, and blank edges
    // are dropped while an inner blank line stays. Over 500 characters the text is cut to 500 plus
    // an ellipsis.
    const Case cases[] = {
        {"one line, escaped", "  Tom & <Jerry>  ", "\nDescription:   Tom &amp; &lt;Jerry&gt;"},
        {"CRLF and U+2028 lines, indented", "\r\nfirst  \r\n\r\nsecond\u2028third\n\n",
         "\nDescription:\n  first\n\n  second\n  third"},
        {"500 kept whole", k500, "\nDescription: " + k500},
        {"501 cut", k500 + "y", "\nDescription: " + k500 + "\u2026"},
        {"blank lines only", " \n\r\n \u2029 ", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = named("n");
        info.description = c.description;
        std::string header;
        append_room_and_description(header, info);
        EXPECT_EQ(header, c.expected);
    }
    auto group = named("n");
    // Group chat adds a Room line. A nullopt channel appends nothing to what is already there.
    group.group_chat = true;
    std::string header;
    append_room_and_description(header, group);
    EXPECT_EQ(header, "\nRoom: group chat (no owner; any member can add people)");
    append_room_and_description(header, std::nullopt);
    EXPECT_EQ(header, "\nRoom: group chat (no owner; any member can add people)");
}

TEST(ChannelTexts, ProjectSection) {
    auto info = named("n");
    // The name is printed as given, not escaped. The slug is collapsed to one line, and an empty
    // owner prints empty.
    info.project = ChannelProject{"A & <B>", "  slug\r\n two ", "", "30617:k:slug", "repo", std::nullopt};
    std::string header;
    append_project_section(header, info, channel_id());
    // With no default repository owner the repository shows as "none yet", even though a name is
    // set.
    EXPECT_EQ(header, "\nProject: A & <B>\nProject slug: slug two\nProject owner: \nProject coordinate: 30617:k:slug"
                      "\nDefault repository: none yet\nThis channel is that project's home. Tasks, repositories, and "
                      "files created here belong to this project. Do not run `zorv projects create`. Create a "
                      "repository with `zorv repos create --id <id> --name \"\u2026\" --channel " + kCh +
                          "`. Create tasks with `zorv issues create --channel " + kCh +
                          " --subject \"\u2026\" --content \"\u2026\"`.");
    info.project->default_repository_owner = "npub1x";
    header.clear();
    append_project_section(header, info, channel_id());
    EXPECT_NE(header.find("\nDefault repository: repo (owner npub1x)\n"), std::string::npos);
    // A slug that is blank once collapsed drops the whole section.
    info.project->slug = " \n ";
    header.clear();
    append_project_section(header, info, channel_id());
    EXPECT_EQ(header, "");
    // Cut at four characters plus an ellipsis.
    EXPECT_EQ(one_line_excerpt("0123456789", 4), "0123\u2026");
    // Lines are trimmed and joined with single spaces, and blank lines are dropped.
    EXPECT_EQ(one_line_excerpt(" one \r\n\r\n two\r\n", 64), "one two");
}

TEST(ChannelTexts, ReplyInstructions) {
    std::string thread = "x";
    // The thread instruction is appended after a newline, with the pattern's only placeholder
    // filled with E1.
    append_thread_reply_instruction(thread, E1);
    EXPECT_EQ(thread, "x\n" + instruction(kThreadInstruction, E1));
    std::string main;
    // Appending into an empty string still starts with the newline.
    append_main_reply_instruction(main, E1);
    EXPECT_EQ(main, "\n" + instruction(kMainInstruction, E1));
    EXPECT_NE(main.find("`--quote " + E1 + "`"), std::string::npos);
    EXPECT_NE(main.find("`--reply-in-thread " + E1 + "`"), std::string::npos);
}

TEST(EventText, LinesOfOneEvent) {
    const std::string head = "Event ID: " + E1 + "\nChannel: " + kCh + "\nKind: ";
    // Without profiles the From line carries only the npub and the hex key.
    const std::string from = "From: " + npub(A) + " (hex: " + A + ")\n";
    struct Case {
        const char* name;
        BatchEntry entry;
        std::string expected;
    };
    auto edit_known = entry(E1, A, 0, "fixed", {{"e", std::string(64, 'F')}, {"p", B}}, 40003);
    // The fetched original carries its own thread reference. The Parsed line takes root and
    // mentions (C) from it, not from the edit's own p tag (B).
    edit_known.edit_original = EditOriginal{std::string(64, 'f'), ThreadRef{{C}, R, R}};
    // Timestamps render as ISO UTC from year 0000 through 9999, including before 1970; past the
    // last second of 9999 the raw number is printed. Tags are JSON-escaped while content stays
    // raw, and duplicate mentions repeat. An edit target of 63 digits gives no Edit line.
    const Case cases[] = {
        {"before the epoch, no tags", entry(E1, A, -1, "", {}),
         head + "9\n" + from + "Time: 1969-12-31T23:59:59+00:00\nContent: \nTags: []"},
        {"beyond year 9999", entry(E1, A, 253402300800, "c", {}),
         head + "9\n" + from + "Time: 253402300800\nContent: c\nTags: []"},
        {"last second of 9999", entry(E1, A, 253402300799, "c", {}),
         head + "9\n" + from + "Time: 9999-12-31T23:59:59+00:00\nContent: c\nTags: []"},
        {"year 0000", entry(E1, A, -62167219200, "c", {}),
         head + "9\n" + from + "Time: 0000-01-01T00:00:00+00:00\nContent: c\nTags: []"},
        {"tags escaped, content raw", entry(E1, A, 0, "a \"<b>\"\n", {{"t", "q\"b\\l\nc\x01"}, {"p", B}, {"p", B}}),
         head + "9\n" + from + "Time: 1970-01-01T00:00:00+00:00\nContent: a \"<b>\"\n\nTags: [[\"t\",\"q\\\"b\\\\l\\nc\\u0001\"],"
             "[\"p\",\"" + B + "\"],[\"p\",\"" + B + "\"]]\nParsed: mentions=[" + B + ", " + B + "]"},
        {"edit with its original", edit_known,
         head + "40003\n" + from + "Time: 1970-01-01T00:00:00+00:00\nContent: fixed\nTags: [[\"e\",\"" + std::string(64, 'F') +
             "\"],[\"p\",\"" + B + "\"]]\nEdit of: " + std::string(64, 'f') +
             ". Content replaces the original; reply and react to the original, not this edit event.\nParsed: root=" +
             R + ", mentions=[" + C + "]"},
        {"edit without its original", entry(E1, A, 0, "e", {{"e", std::string(64, 'f')}}, 40003),
         head + "40003\n" + from + "Time: 1970-01-01T00:00:00+00:00\nContent: e\nTags: [[\"e\",\"" + std::string(64, 'f') +
             "\"]]\nEdit of: " + std::string(64, 'f') +
             ". Content replaces the original (original could not be fetched); reply and react to the original, not "
             "this edit event."},
        {"edit without a valid target", entry(E1, A, 0, "e", {{"e", std::string(63, 'f')}}, 40003),
         head + "40003\n" + from + "Time: 1970-01-01T00:00:00+00:00\nContent: e\nTags: [[\"e\",\"" + std::string(63, 'f') +
             "\"]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case renders with no channel info and no profiles.
        EXPECT_EQ(render_event(channel_id(), std::nullopt, c.entry, std::nullopt), c.expected);
    }
    // With profiles: a blank name falls back to nip05; the channel gets its name.
    const ProfileDirectory profiles{{A, {"  ", " al@example.com ", false}}, {B, {"Bob", std::nullopt, false}}};
    // A's nip05 is trimmed. C has no profile and appears as bare hex among the mentions.
    auto text = render_event(channel_id(), named("general"), entry(E1, A, 0, "x", {{"p", B}, {"p", C}}), profiles);
    EXPECT_EQ(text, "Event ID: " + E1 + "\nChannel: general (#" + kCh + ")\nKind: 9\nFrom: al@example.com (npub: " +
                        npub(A) + ", hex: " + A + ")\nTime: 1970-01-01T00:00:00+00:00\nContent: x\nTags: [[\"p\",\"" +
                        B + "\"],[\"p\",\"" + C + "\"]]\nParsed: mentions=[Bob (" + B + "), " + C + "]");
}

TEST(PromptHelpers, AttributesAndParticipants) {
    EXPECT_EQ(render_xml_attributes({}), "");
    // Attribute values are escaped whole, so the "&lt;" already present becomes "&amp;lt;".
    EXPECT_EQ(render_xml_attributes({{"n", "3"}, {"from", "a\"b&lt;<"}}), " n=\"3\" from=\"a&quot;b&amp;lt;&lt;\"");
    // k1's first entry has no role, and its later admin entry changes nothing. k2's first role is
    // empty and yields member although admin follows. k3's first role is admin. The result keeps
    // first-seen order.
    auto people = collect_participants_with_role(
        {{"k1", {}}, {"k1", {"admin"}}, {"k2", {"", "admin"}}, {"k3", {"admin", "x"}}});
    EXPECT_EQ(people, (std::vector<Participant>{{"k1", "member"}, {"k2", "member"}, {"k3", "admin"}}));
}

}  // namespace
}  // namespace zorv::acp
