// Whatever batches the table goes through, every connection's languages are what a walk over
// the whole world gives its user, though a batch works them out again only for the readers
// whose sources it touched, from those sources alone. Seeded random batches from the GM change
// actors' ownership and language lists, comprehension effects on actors and on the items they
// carry, items changing hands and language grants, through the real op engine and fan-out on a
// running world over a real world.sqlite.

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/richtext/view.hpp"
#include "server/session/session_table.hpp"
#include "server/systems/systems.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server::language_readers_test {
namespace {

using namespace kestu::server::testing;

// Drives one small world with generated operations and compares two answers about who understands
// which languages. BatchMaker reads the live world and builds a list of ops, the fixture applies
// it, and the first test then compares what each joined session holds with a fresh computation and
// with a fresh join. The second test has no sessions: it captures the applied batch and checks the
// set of users it names. Both begin from starting_world, whose ids are repeated in the name tables
// below, so the tables, the world and the expected cases have to change together.
const SessionUser third_player{id16("third"), "Third", Role::player};
const SessionUser* const readers[] = {&player_user, &other_player, &third_player, &observer_user};

const char* const actors[] = {"hero", "rogue", "npc", "ally"};
const char* const items[] = {"sword", "ring", "cloak"};
const char* const effects[] = {"eff1", "eff2", "eff3", "eff4"};
const char* const grant_settings[] = {"grants", "grants2"};

// The two paths match the shapes the documents here use, such as
// {"details":{"languages":["Elvish"]}} and {"details":{"custom":"Dwarvish; giant"}}, and the two
// names are those effect_data spells in differing case and spacing.
std::shared_ptr<const GameSystem> system_with_languages() {
  auto system = std::make_shared<GameSystem>();
  system->manifest.id = "test";
  system->manifest.languages = LanguageSource{"details.languages", "details.custom", {"Comprehend Languages", "Tongues"}};
  system->any_type = true;
  return system;
}

Document grant_setting(std::string_view stem, std::string_view data) {
  Document setting = doc(stem, DocKind::setting, data);
  setting.type = "languages";
  return setting;
}

// Users the document does not list fall back to the default level, so setting it to observer
// covers all the readers without naming them.
Document shared(Document d) {
  d.ownership.default_level = AccessLevel::observer;
  return d;
}

// The second test's expectations follow from these links: eff2 sits on ring, ring on rogue, and
// rogue belongs to other_player, while npc and ally have no owner. eff3, eff4 and grants2 are left
// out on purpose of the start, so they come into being only through a batch.
std::vector<Document> starting_world() {
  return {
      owned(doc("hero", DocKind::actor, R"({"details":{"languages":["Elvish"]}})"), player_user),
      owned(doc("rogue", DocKind::actor, R"({"details":{"custom":"Dwarvish; giant"}})"), other_player),
      doc("npc", DocKind::actor, R"({"details":{"languages":"Primordial"}})"),
      doc("ally", DocKind::actor),
      doc("sword", DocKind::item, "{}", "hero"),
      doc("ring", DocKind::item, "{}", "rogue"),
      doc("cloak", DocKind::item, "{}", "npc"),
      doc("eff1", DocKind::effect, R"({"name":"Bless"})", "hero"),
      doc("eff2", DocKind::effect, R"({"name":"Tongues","disabled":true})", "ring"),
      grant_setting("grants", R"({"grants":{}})"),
      shared(doc("lore", DocKind::entry, R"({"body":{"html":"<p data-lang=elvish>Mae govannen</p>"}})")),
      shared(doc("plain", DocKind::entry, R"({"body":{"html":"<p>Hello</p>"}})")),
      shared(doc("chat0", DocKind::chat_message, R"({"content":"<p>Mellon</p>","language":"elvish"})")),
  };
}

// Its only state is the random engine. What exists is asked of the world at each call to batch, so
// a refused batch cannot leave it with a wrong picture.
struct BatchMaker {
  std::mt19937_64 random;

  // Gives 0 to n - 1, so n must not be zero; below(6) gives 0 to 5.
  std::size_t below(std::size_t n) { return random() % n; }
  bool coin() { return random() % 2 == 0; }
  // The length is deduced from the array, so adding an entry to a table widens the choice without
  // another edit. The result refers into that array and must not outlive it.
  template <class T, std::size_t N>
  const T& pick(const T (&choices)[N]) {
    return choices[below(N)];
  }

  Ownership random_ownership() {
    Ownership ownership;
    const AccessLevel defaults[] = {AccessLevel::none, AccessLevel::none, AccessLevel::observer, AccessLevel::owner};
    // Owner can come from either branch: 1/6 directly, plus 5/6 times 1/4 from the table, about
    // 3/8 in all. That leaves about 5/12 for none and 5/24 for observer.
    ownership.default_level = below(6) == 0 ? AccessLevel::owner : pick(defaults);
    const AccessLevel levels[] = {AccessLevel::none, AccessLevel::observer, AccessLevel::owner, AccessLevel::owner};
    // Each reader is listed about half the time, and a listed one is owner about half the time.
    // Those left out have no entry of their own, so the default level is also put to use.
    for (const SessionUser* user : readers)
      if (coin()) ownership.users.emplace(user->id, pick(levels));
    return ownership;
  }

  std::string languages() {
    // These are pieces of JSON text to be spliced into a patch, which is why strings carry their
    // own quotes and the raw \n stays an escape for the JSON parser. The empty list, 5 and null
    // stand for fields that name no language.
    const char* const lists[] = {R"(["Elvish"])", R"("Dwarvish,elvish")", R"("deep speech\nKlingon")", R"([])",
                                 R"(["Primordial","Terran"])", "5", "null", R"(["Giant, Orc"])"};
    return pick(lists);
  }

  std::string effect_data() {
    const char* const names[] = {R"("Comprehend Languages")", R"("  comprehend languages")", R"("Bless")", R"("TONGUES")", "7"};
    // Each variant brings its own leading comma, so the empty one leaves the field out altogether:
    // {"name":"Bless"} against {"name":"Bless","disabled":"true"}, where the value is a string and
    // not a boolean.
    const char* const disabled[] = {"", R"(,"disabled":true)", R"(,"disabled":false)", R"(,"disabled":"true")"};
    return std::string(R"({"name":)") + pick(names) + pick(disabled) + "}";
  }

  std::string grant() {
    const char* const grants[] = {R"("Elvish")", R"("*")", R"(["Orc","*"])", R"(["Dwarvish","Giant"])", R"("Deep Speech;terran")", "null", "3"};
    return pick(grants);
  }

  // An effect (re)made under an actor or an item, replacing any effect of that id.
  void put_effect(std::vector<Op>& ops, std::string_view stem, bool exists) {
    // The removal has to precede the creation, since both use the same id.
    if (exists) ops.push_back(remove(stem));
    // An actor or an item is chosen with even odds, which makes each actor a 1/8 chance and each
    // item 1/6. Whether the holder is in the world at the moment is not asked.
    std::string_view holder = coin() ? pick(actors) : pick(items);
    ops.push_back(create(doc(stem, DocKind::effect, effect_data(), holder)));
  }

  std::vector<Op> batch(const LiveWorld& world) {
    // Looks at the world as it stands before the batch, not at ops already queued in it. Two
    // rounds that both pick eff1 for removal therefore queue two removals of it.
    auto exists = [&](std::string_view stem) { return find_doc(world, id16(stem)) != nullptr; };
    std::vector<Op> ops;
    // One to three rounds, each adding between none and three ops: removing an absent effect adds
    // nothing, while moving an item with an effect can add a removal and two creations. The list
    // may thus be empty.
    for (std::size_t count = 1 + below(3); count > 0; --count) {
      switch (below(9)) {
        case 0:
          // The patch is an empty object, so the ownership is the only thing this op sets.
          ops.push_back(UpdateOp{id16(pick(actors)), 0, parse_json("{}"), random_ownership()});
          break;
        case 1: {
          const char* const fields[] = {"languages", "custom"};
          ops.push_back(update(pick(actors), R"({"details":{")" + std::string(pick(fields)) + R"(":)" + languages() + "}}"));
          break;
        }
        case 2: {
          const char* stem = pick(effects);
          // An effect that exists is patched in place about half the time, keeping its holder;
          // otherwise it is made again under a newly picked one. An absent effect can only be
          // made.
          if (exists(stem) && coin()) ops.push_back(update(stem, effect_data()));
          else put_effect(ops, stem, exists(stem));
          break;
        }
        case 3: {
          const char* stem = pick(effects);
          if (exists(stem)) ops.push_back(remove(stem));
          break;
        }
        case 4: {
          // An item changes hands, taking nothing with it; maybe an effect comes along on it.
          const char* stem = pick(items);
          if (exists(stem)) ops.push_back(remove(stem));
          ops.push_back(create(doc(stem, DocKind::item, "{}", pick(actors))));
          if (coin()) put_effect(ops, pick(effects), false);
          break;
        }
        case 5:
          ops.push_back(update(pick(grant_settings), R"({"grants":{")" + pick(readers)->id + R"(":)" + grant() + "}}"));
          break;
        case 6:
          // Switches the second setting on and off, so a grant can also vanish with its whole
          // document. The first setting is only ever patched.
          if (exists("grants2")) ops.push_back(remove("grants2"));
          else ops.push_back(create(grant_setting("grants2", R"({"grants":{")" + pick(readers)->id + R"(":)" + grant() + "}}")));
          break;
        case 7: {
          // An actor goes with what it carries, or comes back bare under a new owner.
          const char* stem = pick(actors);
          if (exists(stem)) {
            ops.push_back(remove(stem));
          } else {
            Document actor = doc(stem, DocKind::actor, R"({"details":{"languages":)" + languages() + "}}");
            actor.ownership = random_ownership();
            ops.push_back(create(std::move(actor)));
          }
          break;
        }
        default: {
          // Texts gain and lose passages in a language, so that which documents a change of
          // languages sends again changes too.
          const char* const texts[] = {R"("<p data-lang=\"dwarvish\">Khazad</p>")", R"("<p>Plain</p>")",
                                       R"("<p DATA-LANG=giant>Fee</p>")"};
          const char* const chat_languages[] = {R"("elvish")", R"("common")", R"("")", R"("primordial")"};
          if (coin()) ops.push_back(update(coin() ? "lore" : "plain", R"({"body":{"html":)" + std::string(pick(texts)) + "}}"));
          else ops.push_back(update("chat0", R"({"language":)" + std::string(pick(chat_languages)) + "}"));
          break;
        }
      }
    }
    return ops;
  }
};

// Writes the batch out for failure messages. Ownership is shortened to the default level and the
// number of listed users, so the seed and batch number are needed to recover who was listed.
std::string describe(const std::vector<Op>& ops) {
  std::ostringstream out;
  for (const Op& op : ops) {
    std::visit([&](const auto& o) {
      using T = std::decay_t<decltype(o)>;
      if constexpr (std::is_same_v<T, CreateOp>) out << "create " << o.doc.id << " under " << o.doc.parent.value_or("-") << " " << json::write(o.doc.data);
      else if constexpr (std::is_same_v<T, UpdateOp>) {
        out << "update " << o.id << " " << json::write(o.patch);
        if (o.ownership) out << " ownership default " << static_cast<int>(o.ownership->default_level) << " users " << o.ownership->users.size();
      } else if constexpr (std::is_same_v<T, MoveOp>) out << "move " << o.id;
      else out << "delete " << o.id;
    }, op);
    out << "; ";
  }
  return out.str();
}

std::string describe(const ReaderLanguages& languages) {
  if (languages.all) return "all";
  std::string out;
  for (const std::string& id : languages.known) out += id + " ";
  return out;
}

// Takes the outbox by value so that the coroutine shares its ownership while suspended in
// next_frame. It ends when next_frame gives nothing, which is when the queue is closed and empty.
boost::asio::awaitable<void> drain(std::shared_ptr<Outbox> outbox) {
  while (auto frame = co_await next_frame(*outbox)) (void)frame->text();
}

TEST(LanguageReaders, EverySessionKnowsWhatAWalkOverTheWorldGivesAfterEveryBatch) {
  constexpr int batches_per_seed = 150;
  int changed = 0;  // how often some session's languages changed, so that the test is seen to bite
  for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    WorldFixture fx(starting_world());
    fx.world.system = system_with_languages();
    // The fan-out is hooked in before the sessions join, so the first batch already passes through
    // it.
    fx.world.on_batch_applied = fan_out_batch;
    boost::asio::io_context writers;
    std::vector<std::pair<const SessionUser*, std::uint64_t>> tabs;
    auto connect = [&](const SessionUser& user) {
      auto outbox = make_outbox(writers.get_executor());
      boost::asio::co_spawn(writers, drain(outbox), boost::asio::detached);
      return join_session(fx.world, user, outbox);
    };
    // player_user joins twice, so two sessions of one user are checked against the same walk. The
    // GM joins too, though the batches never name that user in ownership or grants.
    for (const SessionUser* user : {&gm_user, &player_user, &player_user, &other_player, &third_player, &observer_user})
      tabs.emplace_back(user, connect(*user));
    BatchMaker maker{std::mt19937_64(seed)};
    for (int n = 0; n < batches_per_seed; ++n) {
      std::vector<ReaderLanguages> before;
      // Copies the values, because after the batch the sessions may hold something else and the
      // old languages are needed to count changes.
      for (const auto& [user, id] : tabs) before.push_back(fx.world.sessions->sessions.at(id).held->languages);
      std::vector<Op> ops = maker.batch(fx.world);
      // Has to be written before the ops are moved into apply.
      std::string what = describe(ops);
      (void)fx.apply(gm_user, std::move(ops));  // a refused batch changes nothing, and is checked all the same
      for (std::size_t t = 0; t < tabs.size(); ++t) {
        const auto& [user, id] = tabs[t];
        const ReaderLanguages walked = reader_languages(fx.world.docs, world_languages(fx.world), *user);
        const ReaderLanguages& held = fx.world.sessions->sessions.at(id).held->languages;
        ASSERT_EQ(held, walked) << "seed " << seed << ", batch " << n << ": " << what << "\n" << user->name
                                << " holds " << describe(held) << ", the walk gives " << describe(walked);
        ASSERT_EQ(reader_languages(fx.world, *user), walked) << "seed " << seed << ", batch " << n << ": " << what;
        if (!(before[t] == held)) ++changed;
        // What the session holds, languages and every document's view, is what a join now gives.
        const std::uint64_t fresh = connect(*user);
        // The result is kept in a variable so that the extra session can leave before the
        // assertion, and the comparison comes first because it needs both sessions at the table.
        const bool same = *fx.world.sessions->sessions.at(fresh).held == *fx.world.sessions->sessions.at(id).held;
        leave_session(fx.world, fresh);
        ASSERT_TRUE(same) << "seed " << seed << ", batch " << n << ": " << what << "\n" << user->name;
      }
      // Runs the drain coroutines that are ready, without blocking. Nothing else runs this
      // context, so the queues are emptied only here.
      writers.poll();
    }
  }
  // Eight seeds of 150 batches over six sessions make 7200 comparisons, of which more than 100
  // must have seen a change; otherwise the equalities could hold merely because nothing happened.
  EXPECT_GT(changed, 100);
}

// A batch names as language readers only the users its documents are sources of, before it or
// after it; the fan-out works out nobody else's languages.
TEST(LanguageReaders, ABatchNamesOnlyTheReadersWhoseSourcesItTouched) {
  // An owner by default is reported through the everyone flag rather than by listing users, so a
  // case with everyone set expects an empty named list.
  struct Case {
    const char* what;
    std::vector<Op> ops;
    std::vector<const SessionUser*> named;
    bool everyone;
  };
  Ownership to_everyone{AccessLevel::owner, {}};
  Ownership to_third = owned_by(third_player.id);
  const std::vector<Case> cases = {
      {"an actor renamed: its owner", {update("hero", R"({"name":"Hero"})")}, {&player_user}, false},
      {"an actor given away: who had it and who has it", {UpdateOp{id16("rogue"), 0, parse_json("{}"), to_third}},
       {&other_player, &third_player}, false},
      {"an effect on a carried item: the carrier's owner", {update("eff2", R"({"disabled":false})")}, {&other_player}, false},
      {"an item of an actor nobody owns: nobody", {update("cloak", R"({"name":"Cloak"})")}, {}, false},
      {"an actor everyone owns: everyone", {UpdateOp{id16("ally"), 0, parse_json("{}"), to_everyone}}, {}, true},
      {"a grant: the users named before and after",
       {update("grants", R"({"grants":{")" + third_player.id + R"(":"Elvish"}})")}, {&third_player}, false},
      {"an entry: nobody", {update("lore", R"({"name":"Lore"})")}, {}, false},
      {"an actor removed with what it carries: its owner", {remove("hero")}, {&player_user}, false},
  };
  for (const Case& c : cases) {
    WorldFixture fx(starting_world());
    std::optional<AppliedBatch> applied;
    // Takes the place of the fan-out and copies the batch, since the reference is only handed in
    // for the call. Each case has its own world, so no case sees another's changes.
    fx.world.on_batch_applied = [&](LiveWorld&, const AppliedBatch& batch) { applied = batch; };
    ASSERT_TRUE(fx.apply(gm_user, c.ops)) << c.what;
    ASSERT_TRUE(applied) << c.what;
    IdSet named;
    for (const SessionUser* user : c.named) named.insert(user->id);
    // Compares whole sets, so a user named needlessly fails the case just as a missing one does.
    EXPECT_EQ(applied->language_readers.users, named) << c.what;
    EXPECT_EQ(applied->language_readers.everyone, c.everyone) << c.what;
  }
}

}  // namespace
}  // namespace kestu::server::language_readers_test
