// Whatever batches the table goes through, every connection holds what a fresh join of its user
// would be welcomed with. Seeded random batches from the GM and the players (ownership and
// visibility, hidden tokens and the actors they follow, links in every text and pin, reveals,
// moves, deletions, language grants) run through the real op engine and fan-out on a running world over a
// real world.sqlite; after each batch every connection's accumulated documents are compared
// with a fresh welcome of its user.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/session/session_table.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server::held_views_test {
namespace {

using namespace kestu::server::testing;

// Document id -> the document as the connection was last sent it.
using Holding = std::map<std::string, json::Value>;

// Both pointers are taken by value so that the coroutine's own frame keeps the outbox and the list
// alive while it is suspended, long after the caller has returned. The loop ends when next_frame
// yields nothing.
boost::asio::awaitable<void> collect_frames(std::shared_ptr<Outbox> outbox, std::shared_ptr<std::vector<std::string>> got) {
  while (auto frame = co_await next_frame(*outbox)) got->push_back(std::string(frame->text()));
}

// Replaces the whole document instead of merging into it, so a member missing from the newer copy
// is gone from the holding too.
void hold(Holding& holding, const json::Value& doc) { holding.insert_or_assign(doc.at("id").get<std::string>(), doc); }

// What `welcome` and `applied` tell the client, folded into what it holds.
void take_messages(Holding& holding, std::vector<std::string>& got) {
  // Frames are folded in the order they came: an upsert followed by a removal of the same id
  // leaves nothing, the reverse leaves the document. Messages of other types are passed over.
  for (const std::string& text : got) {
    json::Value message = parse_json(text);
    const std::string& type = message.at("t").get_ref<const std::string&>();
    if (type == "welcome") {
      // A welcome is the full state, so nothing held earlier may survive it.
      holding.clear();
      for (const json::Value& doc : message.at("docs")) hold(holding, doc);
    } else if (type == "applied") {
      for (const json::Value& change : message.at("changes")) {
        if (change.at("c").get_ref<const std::string&>() == "upsert") hold(holding, change.at("doc"));
        else holding.erase(change.at("id").get<std::string>());
      }
    }
  }
  // Emptied in place because the collecting coroutine keeps pushing into this same vector; the
  // next call then folds only newer frames.
  got.clear();
}

// One connection under test. Its coroutine shares `got` and `outbox` through pointers, so a Tab
// can be moved into or within a vector without disturbing it.
struct Tab {
  SessionUser user;
  std::uint64_t id = 0;
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<std::vector<std::string>> got = std::make_shared<std::vector<std::string>>();
  Holding holding;
};

// Stems of the world's documents; ids are the stems padded with zeros.
const char* const actors[] = {"hero", "rogue", "npc"};
const char* const tokens[] = {"scout", "spy", "guard"};
const char* const entries[] = {"lore", "secret", "child", "notes"};
const char* const pages[] = {"pageA", "pageB"};
const char* const scenes[] = {"scene", "vault"};
// Documents whose ownership the GM changes.
const char* const owned_docs[] = {"hero", "rogue", "npc", "vault", "lore", "secret", "child", "notes", "journal",
                                  "pageA", "sword", "ring", "scout", "spy", "c1", "fight"};
// What links point at: every kind of document, and an id that names none.
const char* const targets[] = {"hero", "rogue", "scout", "spy", "guard", "lore", "secret", "child", "notes",
                               "pageA", "sword", "ring", "c1", "c2", "vault", "nobody"};

// Starts with a mix of access: player_user owns hero and notes, everyone may observe npc, lore,
// pageB and chat0, and the rest is given nothing beyond what the helpers set. The hidden tokens
// scout and spy link to hero and rogue, so one follows an actor a player owns and the other does
// not. The mention in chat0 points at secret, which gives a link to an unshared entry before the
// first batch.
std::vector<Document> starting_world() {
  auto shared_with_all = [](Document d) {
    d.ownership.default_level = AccessLevel::observer;
    return d;
  };
  auto linked_token = [](std::string_view stem, std::string_view actor, std::string_view scene, bool hidden) {
    return doc(stem, DocKind::token,
               R"({"link":true,"actor":")" + id16(actor) + R"(","hidden":)" + (hidden ? "true" : "false") + "}", scene);
  };
  Document child = doc("child", DocKind::entry, R"({"inheritAccess":true,"body":{"html":"<p>Below</p>"}})", "lore");
  Document grants = doc("grants", DocKind::setting, R"({"grants":{}})");
  grants.type = "languages";
  return {
      visible_scene("scene"),
      doc("vault", DocKind::scene),
      owned(doc("hero", DocKind::actor), player_user),
      doc("rogue", DocKind::actor),
      shared_with_all(doc("npc", DocKind::actor)),
      doc("sword", DocKind::item, "{}", "hero"),
      doc("ring", DocKind::item, "{}", "rogue"),
      linked_token("scout", "hero", "scene", true),
      linked_token("spy", "rogue", "scene", true),
      linked_token("guard", "npc", "vault", false),
      doc("fight", DocKind::combat, R"({"unseen":"blank"})"),
      doc("c1", DocKind::combatant, R"({"seen":false})", "fight"),
      doc("c2", DocKind::combatant, R"({"hidden":true})", "fight"),
      doc("journal", DocKind::journal),
      doc("pageA", DocKind::page, R"({"text":{"content":"<p>Page</p>"}})", "journal"),
      shared_with_all(doc("pageB", DocKind::page, R"({"text":{"content":"<p>Other page</p>"}})", "journal")),
      shared_with_all(doc("lore", DocKind::entry,
                          R"({"body":{"html":"<p data-lang=elvish>Mae govannen</p><div class=\"secret\" id=\"s1\">Hidden</div>"}})")),
      doc("secret", DocKind::entry, R"({"name":"Lord Vexx"})"),
      child,
      owned(doc("notes", DocKind::entry), player_user),
      shared_with_all(doc("chat0", DocKind::chat_message,
                          R"({"content":"<p>Ask <span data-mention=\")" + id16("secret") + R"(\">the traitor</span></p>"})")),
      grants,
  };
}

// Draws batches of operations from one seed.
struct BatchMaker {
  // The seed fixes this stream, and all the random choices below draw from it, so adding or
  // removing one draw changes every batch after it.
  std::mt19937_64 random;
  // The next chat number, and also the bound for picking an existing one. It starts at 1, so
  // below(chats) has at least chat0 to choose.
  int chats = 1;  // chat0 exists

  // Gives 0 to n - 1; n must not be zero.
  std::size_t below(std::size_t n) { return random() % n; }
  bool coin() { return random() % 2 == 0; }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

  std::string id_of(std::string_view stem) { return id16(stem); }

  // One link in one of the ways texts hold them, maybe inside a secret section.
  std::string link_text() {
    // Drawn before the form is chosen, so the page link, which has fixed ids, uses up a draw as
    // well.
    std::string target = id16(pick(targets));
    std::string link;
    switch (below(4)) {
      case 0: link = R"(<span data-mention=")" + target + R"(">the traitor</span>)"; break;
      case 1: link = "@UUID[JournalEntry." + target + "]{the traitor}"; break;
      case 2: link = "@UUID[JournalEntry." + id16("lore") + ".JournalEntryPage." + id16("child") + "]{the page}"; break;
      default: link = "@JournalEntry[" + target + "]"; break;
    }
    std::string text = "<p>Ask " + link + ".</p>";
    // The section ids s1 and s2 are the ones gm_op's reveals name, so a later reveal can match a
    // section written here. The Elvish paragraph is added afterwards and so stays outside the
    // section.
    if (below(3) == 0) text = R"(<div class="secret" id=")" + std::string(coin() ? "s1" : "s2") + R"(">)" + text + "</div>";
    if (below(4) == 0) text += R"(<p data-lang="elvish">Mellon</p>)";
    return text;
  }

  // Yields a quoted and escaped JSON string, ready to splice into the raw patches; the links
  // contain double quotes that would otherwise end the string early.
  std::string json_text(const std::string& text) { return json::write(json::Value(text)); }

  Ownership random_ownership() {
    Ownership ownership;
    // None is listed twice, so half of the draws have no default access.
    const AccessLevel defaults[] = {AccessLevel::none, AccessLevel::none, AccessLevel::limited, AccessLevel::observer};
    ownership.default_level = pick(defaults);
    const AccessLevel levels[] = {AccessLevel::none, AccessLevel::observer, AccessLevel::owner};
    // Each player gets an entry of their own half of the time. It may be lower than the default,
    // such as none for one player beside a default of observer.
    for (const SessionUser* user : {&player_user, &other_player})
      if (coin()) ownership.users.emplace(user->id, pick(levels));
    return ownership;
  }

  // Of the twelve draws, 0 and 1 both change ownership, which makes that twice as likely as any
  // other case; only 11 reaches the default.
  Op gm_op() {
    switch (below(12)) {
      case 0:
      case 1:
        // The patch is empty, so ownership is all that changes.
        return UpdateOp{id_of(pick(owned_docs)), 0, parse_json("{}"), random_ownership()};
      case 2:
        return update(pick(tokens), R"({"hidden":)" + std::string(coin() ? "true" : "false") + R"(,"link":)" +
                                        (below(4) ? "true" : "false") + R"(,"actor":")" + id16(pick(actors)) + R"("})");
      case 3: {
        // One member of the body is patched at a time, so the others keep their earlier links and
        // a single entry can come to hold several different texts.
        const char* const places[] = {"html", "markdown", "original"};
        return update(pick(entries), R"({"body":{")" + std::string(pick(places)) + R"(":)" + json_text(link_text()) + "}}");
      }
      case 4: {
        std::string pins = "[";
        // Zero to two pins; zero writes "[]", which clears the list. The length test puts a comma
        // before the second pin only, as the string is just "[" before the first.
        for (std::size_t n = below(3); n > 0; --n) {
          if (pins.size() > 1) pins += ",";
          pins += R"({"entry":")" + id16(pick(targets)) + R"(","hidden":)" + (coin() ? "true" : "false") +
                  R"(,"scene":")" + id16("scene") + R"("})";
        }
        return update(pick(entries), R"({"pins":)" + pins + "]}");
      }
      case 5: {
        const char* const places[] = {"content", "markdown"};
        return update(pick(pages), R"({"text":{")" + std::string(pick(places)) + R"(":)" + json_text(link_text()) + "}}");
      }
      case 6:
        return create(chat(gm_user));
      case 7: {
        // May name a message that was deleted earlier or whose creation was refused, so this can
        // also produce a batch that fails.
        std::string message = "chat" + std::to_string(below(chats));
        if (below(4) == 0) return remove(message);
        return update(message, R"({"content":)" + json_text(link_text()) + "}");
      }
      case 8: {
        // The last two values are left open and completed below with one player's id: {"s1":["
        // becomes {"s1":["<id>"]}. The null takes the member out of the entry.
        const char* const reveals[] = {"null", R"({"s1":"all"})", R"({"s1":[")", R"({"s2":[")"};
        std::string value = pick(reveals);
        if (value.ends_with("[\"")) value += (coin() ? player_user.id : other_player.id) + R"("]})";
        return update(pick(entries), R"({"reveals":)" + value + "}");
      }
      case 9:
        // Either switches inheritance on the child or moves it between lore, which starts out
        // shared, and secret, which does not, so the parent it may inherit from changes too.
        if (coin()) return update("child", R"({"inheritAccess":)" + std::string(coin() ? "true" : "false") + "}");
        return move("child", coin() ? std::optional<std::string_view>("lore") : std::optional<std::string_view>("secret"));
      case 10:
        if (coin()) return update("fight", R"({"unseen":)" + std::string(coin() ? R"("blank")" : R"("shown")") + "}");
        return update(coin() ? "c1" : "c2", R"({"hidden":)" + std::string(coin() ? "true" : "false") + R"(,"seen":)" +
                                                (coin() ? "true" : "false") + "}");
      default:
        // Moves a token between the two scenes, one of which starts out visible and the other not.
        if (coin()) return move(pick(tokens), std::optional<std::string_view>(pick(scenes)));
        // The patch names one player, so the other's grant stays; null removes that player's
        // grant.
        return update("grants", R"({"grants":{")" + (coin() ? player_user.id : other_player.id) + R"(":)" +
                                    (coin() ? R"("Elvish")" : "null") + "}}");
    }
  }

  Document chat(const SessionUser& author) {
    // The number is spent as soon as the message is drawn, even if its batch is then refused, so
    // no two messages get the same id.
    Document message = doc("chat" + std::to_string(chats++), DocKind::chat_message,
                           R"({"author":")" + author.id + R"(","content":)" + json_text(link_text()) + "}");
    if (below(3) == 0) message.data["whisper"] = json::Value::array({coin() ? player_user.id : other_player.id});
    if (below(4) == 0) message.data["language"] = "elvish";
    // Only GM-level authors open their message to everyone here; a player's message keeps the
    // ownership doc() gave it.
    if (is_gm_level(author)) message.ownership.default_level = AccessLevel::observer;
    return message;
  }

  // A player writes in chat or in the entry the player owns.
  Op player_op(const SessionUser& player) {
    // Both players draw from the same two choices, yet notes starts out owned by player_user alone
    // and the GM's batches can change that. Updates by someone without the right to make them are
    // therefore part of the mix.
    if (coin()) return create(chat(player));
    return update("notes", R"({"body":{"html":)" + json_text(link_text()) + "}}");
  }
};

std::string describe(const std::vector<Op>& ops) {
  std::ostringstream out;
  for (const Op& op : ops) {
    // The last branch takes whatever is not a create, update or move as a deletion, so a new kind
    // of operation would be printed as one until it gets its own branch.
    std::visit([&](const auto& o) {
      using T = std::decay_t<decltype(o)>;
      if constexpr (std::is_same_v<T, CreateOp>) out << "create " << o.doc.id << " " << json::write(o.doc.data);
      else if constexpr (std::is_same_v<T, UpdateOp>) {
        out << "update " << o.id << " " << json::write(o.patch);
        if (o.ownership) out << " ownership default " << static_cast<int>(o.ownership->default_level) << " users " << o.ownership->users.size();
      } else if constexpr (std::is_same_v<T, MoveOp>) out << "move " << o.id << " to " << o.parent.value_or("(top)");
      else out << "delete " << o.id;
    }, op);
    out << "; ";
  }
  return out.str();
}

// A running world with its connections. No thread runs `writers`; the collectors advance only
// inside poll(), which keeps the whole test on one thread and makes the moment when frames are
// read explicit.
struct Table : WorldFixture {
  boost::asio::io_context writers;
  std::vector<Tab> tabs;

  // Hooks the real fan-out into the world, so that applied batches reach the outboxes of the
  // joined tabs.
  Table() : WorldFixture(starting_world()) { world.on_batch_applied = fan_out_batch; }

  void connect(const SessionUser& user) {
    Tab tab;
    tab.user = user;
    tab.outbox = make_outbox(writers.get_executor());
    tab.id = join_session(world, user, tab.outbox);
    // Only queued here; the welcome waits in the outbox until the next poll().
    boost::asio::co_spawn(writers, collect_frames(tab.outbox, tab.got), boost::asio::detached);
    tabs.push_back(std::move(tab));
  }

  // What a connection of `user` joining now is welcomed with; it leaves again at once.
  Holding fresh_welcome(const SessionUser& user) {
    auto outbox = make_outbox(writers.get_executor());
    auto got = std::make_shared<std::vector<std::string>>();
    std::uint64_t id = join_session(world, user, outbox);
    // Leaving before anything else happens keeps this probe out of the sessions that later batches
    // are sent to.
    leave_session(world, id);
    // Closing lets the collector finish instead of waiting for more frames. The welcome was queued
    // before the close and is still read by the collector started below.
    close_outbox(*outbox, false);
    boost::asio::co_spawn(writers, collect_frames(outbox, got), boost::asio::detached);
    writers.poll();
    Holding holding;
    take_messages(holding, *got);
    return holding;
  }

  void catch_up() {
    // Runs what is ready and returns without waiting, so the collectors take the frames already
    // queued and suspend again.
    writers.poll();
    for (Tab& tab : tabs) take_messages(tab.holding, *tab.got);
  }
};

// The ids on which two holdings differ, each with both sides.
std::string difference(const Holding& held, const Holding& fresh) {
  // Stays empty when both sides agree, which is what the test asserts. The first loop finds
  // documents that differ or should be gone, the second those the connection was not sent.
  std::string out;
  for (const auto& [id, doc] : held) {
    auto other = fresh.find(id);
    if (other == fresh.end()) out += "\n  held, not in a fresh welcome: " + json::write(doc);
    else if (!json::equal(doc, other->second))
      out += "\n  held:  " + json::write(doc) + "\n  fresh: " + json::write(other->second);
  }
  for (const auto& [id, doc] : fresh)
    if (!held.contains(id)) out += "\n  in a fresh welcome, not held: " + json::write(doc);
  return out;
}

TEST(HeldViews, EveryTabHoldsWhatAFreshJoinWouldAfterEveryBatch) {
  constexpr int batches_per_seed = 80;
  // Each seed starts from a fresh table, so a failure depends only on its own seed and the batches
  // before it: six runs of 80 batches.
  for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    Table table;
    // player_user joins twice, so two tabs of one user are checked side by side.
    for (const SessionUser* user : {&gm_user, &assistant_user, &player_user, &player_user, &other_player, &observer_user}) table.connect(*user);
    BatchMaker maker{std::mt19937_64(seed)};
    for (int n = 0; n < batches_per_seed; ++n) {
      // A late tab joins part way, to hold its views beside the others of its user.
      if (n == batches_per_seed / 2) table.connect(other_player);
      const SessionUser* author = &gm_user;
      // The GM writes about three batches in four, and each player about one in eight.
      if (maker.below(4) == 0) author = maker.coin() ? &player_user : &other_player;
      std::vector<Op> ops;
      for (std::size_t count = 1 + maker.below(3); count > 0; --count)
        ops.push_back(author == &gm_user ? maker.gm_op() : maker.player_op(*author));
      // Taken now because apply moves the operations away, and the failure message needs them.
      std::string what = describe(ops);
      (void)table.apply(*author, std::move(ops));  // a refused batch changes nothing, and is checked all the same
      // Has to come before the comparison, or the tabs would still hold the state from before this
      // batch.
      table.catch_up();
      for (const Tab& tab : table.tabs) {
        std::string differs = difference(tab.holding, table.fresh_welcome(tab.user));
        // Stops at the first difference, since a wrong holding would carry over into the following
        // batches and hide which one caused it.
        ASSERT_TRUE(differs.empty()) << "seed " << seed << ", batch " << n << " by " << author->name << ": " << what
                                     << "\nsession " << tab.id << " of " << tab.user.name << ":" << differs;
      }
    }
  }
}

}  // namespace
}  // namespace kestu::server::held_views_test
