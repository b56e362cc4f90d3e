/*
 * Checks the exchange at three levels against a small table of documents: the planned operations,
 * the world after applying them, and the reach test alone. Tests that call trade directly use
 * counted ids, so the plan can be compared exactly; those that go through Table::transfer read the
 * documents, the chat line and the ops table afterwards. Most scenes start from table_documents
 * and append what they need before the Table is built from the list. The reach tests build bare
 * document maps instead, without a Table.
 */
#include "server/live/transfer.hpp"

#include <memory>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundry/calendar.hpp"
#include "server/live/merchant.hpp"
#include "server/systems/systems.hpp"
#include "server/world/data_access.hpp"
#include "server/world/test_world.hpp"

namespace kestu::server {
namespace {

using testing::doc;
using testing::gm_user;
using testing::id16;
using testing::other_player;
using testing::owned_by;
using testing::parse_json;
using testing::player_user;

// The third value of a coin is its worth in copper, which the merchant tests rely on. Electrum is
// the one coin marked false, and the change expected below leaves it at 0 even where 50 copper
// would fit. The type "loot" is missing from `items`, which is why the rock can't be moved.
Inventory table_inventory() {
  Inventory inventory;
  inventory.items = {"weapon", "equipment", "consumable"};
  inventory.quantity = "system.quantity";
  inventory.container = "system.container";
  inventory.currency = Currency{"system.currency",
                                {{"pp", "Platinum", 1000, true},
                                 {"gp", "Gold", 100, true},
                                 {"ep", "Electrum", 50, false},
                                 {"sp", "Silver", 10, true},
                                 {"cp", "Copper", 1, true}}};
  inventory.price = Price{"system.price.value", "system.price.denomination"};
  inventory.categories = {{"weapons", "Weapons", {"weapon"}, std::nullopt, {}},
                          {"consumables", "Consumables", {"consumable"}, std::nullopt, {}}};
  return inventory;
}

Document item(std::string_view stem, std::string_view type, std::string_view data, std::string_view parent) {
  Document d = doc(stem, DocKind::item, data, parent);
  // The type has to be set for the item to move at all under table_inventory, and find_stack
  // compares it too.
  d.type = std::string(type);
  return d;
}

Document token(std::string_view stem, std::string_view actor, double x, double y, std::string_view scene = "scene",
               std::string_view extra = "") {
  // `extra` is pasted straight after the height, so it must begin with a comma, as in
  // ,"hidden":true. The actor is given by its stem and turned into the id that the token stores.
  return doc(stem, DocKind::token,
             fmt::format(R"({{"actor":"{}","x":{},"y":{},"width":1,"height":1{}}})", id16(actor), x, y, extra), scene);
}

// A map with an old chest and a vendor beside Aria, the player's character.
std::vector<Document> table_documents() {
  Document aria = doc("aria", DocKind::actor, R"({"name":"Aria","system":{"currency":{"pp":1}}})");
  // Ownership by the player is what lets player_user act for Aria; other_player fails the same
  // check.
  aria.ownership = owned_by(player_user.id);
  Document clock = doc("", DocKind::setting, R"({"time":5000})");
  // The clock is looked up by a fixed id, so the id made from the stem is replaced. Its time of
  // 5000 comes back in the record of a sale.
  clock.id = std::string(foundry::world_clock_id);
  // The position matters: RefusesToOverwriteCoinsItCannotRead changes Aria as docs[3], so new
  // documents belong at the end. Chest and vendor stand 100 from Aria at grid 100, so with
  // one-cell tokens the gap to each is 0.
  return {
      doc("scene", DocKind::scene, R"({"grid":{"size":100}})"),
      doc("far", DocKind::scene),
      clock,
      aria,
      doc("chest", DocKind::actor, R"({"name":"Old chest","pile":{"mode":"loot"},"system":{"currency":{"gp":10,"sp":4}}})"),
      doc("vendor", DocKind::actor,
          fmt::format(R"({{"name":"Vendor","pile":{{"mode":"merchant","unlimited":["{}"]}},"system":{{"currency":{{"gp":5}}}}}})",
                      id16("torch"))),
      token("taria", "aria", 200, 100),
      token("tchest", "chest", 100, 100),
      token("tvendor", "vendor", 200, 200),
      item("arrows", "weapon", R"({"name":"Arrow","system":{"quantity":5,"container":null}})", "chest"),
      doc("glow", DocKind::effect, R"({"name":"Glow"})", "arrows"),
      item("rock", "loot", R"({"name":"Rock"})", "chest"),
      item("rope", "equipment", R"({"name":"Rope"})", "aria"),
      item("dagger", "weapon", R"({"name":"Dagger","system":{"price":{"value":2,"denomination":"gp"}}})", "aria"),
      item("lantern", "consumable", R"({"name":"Lantern","system":{"price":{"value":15,"denomination":"cp"}}})",
           "vendor"),
      item("torch", "consumable", R"({"name":"Torch","system":{"quantity":1,"price":{"value":1}}})", "vendor"),
  };
}

struct Table : testing::WorldFixture {
  Table() : Table(table_documents()) {}
  explicit Table(const std::vector<Document>& docs) : WorldFixture(docs) {
    auto system = std::make_shared<GameSystem>(fallback_generic_system());
    // Replaces the inventory of the generic system, so that handle_transfer works with the same
    // coins and item types as the tests that pass table_inventory to trade themselves.
    system->manifest.inventory = table_inventory();
    world.system = std::move(system);
  }

  // A transfer as the reader hands it on; keeps the chat line of a kept one.
  std::expected<std::uint64_t, std::string> transfer(const SessionUser& user, const TradeRequest& request) {
    // The ids from before the transfer are kept so that the new message can be told from older
    // ones. A refused transfer adds none and leaves last_chat_line as it was.
    std::set<std::string> messages = chat_messages();
    auto applied = handle_transfer(world, user, std::string("b-1"), request);
    for (const std::string& id : chat_messages()) {
      if (!messages.contains(id)) last_chat_line = text_of(find_doc(world, id)->data["content"]);
    }
    return applied;
  }

  std::set<std::string> chat_messages() const {
    std::set<std::string> ids;
    for (const auto& [id, d] : world.docs) {
      if (d.kind == DocKind::chat_message) ids.insert(id);
    }
    return ids;
  }

  // The document must exist; for one that may have been deleted, test find_doc directly.
  const json::Value& data(std::string_view stem) { return find_doc(world, id16(stem))->data; }

  // The items an actor holds, by name.
  std::map<std::string, const Document*> items_of(std::string_view stem) {
    std::map<std::string, const Document*> held;
    for (const Document* child : children_of(world, id16(stem))) {
      // With two items of the same name, emplace keeps the one met first. The pointers lead into
      // the world, so ask again after another transfer.
      if (child->kind == DocKind::item) held.emplace(doc_name(*child), child);
    }
    return held;
  }

  std::string last_chat_line;
};

TradeRequest request(std::string_view from, std::string_view to, std::optional<std::string_view> item = std::nullopt,
                     std::optional<double> quantity = std::nullopt,
                     std::optional<std::map<std::string, double>> currency = std::nullopt) {
  // Actors and item are given as stems and become ids here. No item means a request for coins
  // alone, and no quantity means the whole stack.
  return TradeRequest{id16(from), id16(to), item ? std::optional<std::string>(id16(*item)) : std::nullopt, quantity,
                      std::move(currency)};
}

// Ids from a counter, so that planned operations can be compared.
NewId counting_ids() {
  // The counter is shared through a pointer, so copies of the function go on counting together.
  // The first id is that of "new1".
  auto next = std::make_shared<int>(0);
  return [next]() -> std::expected<std::string, std::string> { return id16(fmt::format("new{}", ++*next)); };
}

TEST(Trade, TakesPartOfAStackWithItsEffectsAndCoinsInOrder) {
  Table table;
  auto outcome = trade(table.world.docs, table.world.children, table_inventory(), player_user,
                       request("chest", "aria", "arrows", 3, std::map<std::string, double>{{"gp", 5}, {"sp", 2}}),
                       counting_ids());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->chat_line, "**Aria** took Arrow ×3 and 5 gp, 2 sp from **Old chest**.");
  // The order is fixed: the copy, its effect, the rest of the arrows, then the coins of the giver
  // and of the receiver.
  ASSERT_EQ(outcome->ops.size(), 5u);

  const auto& copy = std::get<CreateOp>(outcome->ops[0]).doc;
  EXPECT_EQ(copy.id, id16("new1"));
  EXPECT_EQ(copy.type, "weapon");
  EXPECT_EQ(copy.parent, id16("aria"));
  // A planned copy has version 0, whereas documents already in the table are at 1, as the base
  // version of the arrows shows below.
  EXPECT_EQ(copy.version, 0u);
  EXPECT_EQ(copy.ownership, owned_by(player_user.id));
  EXPECT_EQ(copy.data, parse_json(R"({"name":"Arrow","system":{"quantity":3,"container":null}})"));
  const auto& effect = std::get<CreateOp>(outcome->ops[1]).doc;
  EXPECT_EQ(effect.kind, DocKind::effect);
  EXPECT_EQ(effect.parent, id16("new1"));
  EXPECT_EQ(effect.data, parse_json(R"({"name":"Glow"})"));
  EXPECT_EQ(effect.ownership, owned_by(player_user.id));

  const auto& giving = std::get<UpdateOp>(outcome->ops[2]);
  EXPECT_EQ(giving.id, id16("arrows"));
  EXPECT_EQ(giving.base_version, 1u);
  // Of 5 arrows 3 were taken, so 2 remain. The patch carries the quantity alone and leaves the
  // name and the container out.
  EXPECT_EQ(giving.patch, parse_json(R"({"system":{"quantity":2}})"));
  EXPECT_FALSE(giving.ownership);
  // The chest had 10 gp and 4 sp and gave 5 and 2. The patch holds its remaining coins, not the
  // difference.
  EXPECT_EQ(std::get<UpdateOp>(outcome->ops[3]).patch, parse_json(R"({"system":{"currency":{"gp":5,"sp":2}}})"));
  EXPECT_EQ(std::get<UpdateOp>(outcome->ops[4]).id, id16("aria"));
  // The platinum Aria already had is written back along with the new coins.
  EXPECT_EQ(std::get<UpdateOp>(outcome->ops[4]).patch,
            parse_json(R"({"system":{"currency":{"pp":1,"gp":5,"sp":2}}})"));
}

TEST(Trade, JoinsALooseStackButNeverOneInAContainer) {
  std::vector<Document> docs = table_documents();
  // Same type and same name as the chest's arrows, so the container is the one thing that keeps
  // this stack from being joined.
  docs.push_back(item("bagged", "weapon", R"({"name":"Arrow","system":{"quantity":7,"container":"bag"}})", "aria"));
  Table bagged(docs);
  auto into_bag = trade(bagged.world.docs, bagged.world.children, table_inventory(), player_user,
                        request("chest", "aria", "arrows", 5), counting_ids());
  ASSERT_TRUE(into_bag) << into_bag.error();
  ASSERT_EQ(into_bag->ops.size(), 3u);  // a new loose stack, its effect, and the chest's stack deleted
  EXPECT_EQ(std::get<CreateOp>(into_bag->ops[0]).doc.data["system"]["container"], nullptr);
  EXPECT_EQ(std::get<DeleteOp>(into_bag->ops[2]).id, id16("arrows"));

  // The bagged stack is still in the list, so find_stack has to pass over it and pick this one. It
  // has no container entry at all, which counts as loose just like null.
  docs.push_back(item("loose", "weapon", R"({"name":"Arrow","system":{"quantity":7}})", "aria"));
  Table loose(docs);
  auto joined = trade(loose.world.docs, loose.world.children, table_inventory(), player_user,
                      request("chest", "aria", "arrows", 2), counting_ids());
  ASSERT_TRUE(joined) << joined.error();
  // Two updates and no creation: 7 + 2 = 9 at Aria and 3 left in the chest. The glow is not
  // copied, as no new item is made.
  ASSERT_EQ(joined->ops.size(), 2u);
  EXPECT_EQ(std::get<UpdateOp>(joined->ops[0]).id, id16("loose"));
  EXPECT_EQ(std::get<UpdateOp>(joined->ops[0]).patch, parse_json(R"({"system":{"quantity":9}})"));
  EXPECT_EQ(joined->chat_line, "**Aria** took Arrow ×2 from **Old chest**.");
}

TEST(HandleTransfer, AppliesTheExchangeAndAChatLineWithoutUndoHistory) {
  Table table;
  const std::uint64_t seq = table.world.seq;
  auto applied = table.transfer(player_user, request("chest", "aria", "arrows", 3, std::map<std::string, double>{{"gp", 5}}));
  ASSERT_TRUE(applied) << applied.error();
  // The sequence number rises by one for the whole exchange, although it holds several operations
  // and the chat message.
  EXPECT_EQ(*applied, seq + 1);
  EXPECT_EQ(table.data("arrows")["system"]["quantity"], 2);
  auto held = table.items_of("aria");
  ASSERT_TRUE(held.contains("Arrow"));
  EXPECT_EQ(held["Arrow"]->data["system"]["quantity"], 3);
  EXPECT_EQ(children_of(table.world, held["Arrow"]->id).size(), 1u);  // the glow came along
  EXPECT_EQ(table.data("chest")["system"]["currency"], parse_json(R"({"gp":5,"sp":4})"));
  EXPECT_EQ(table.data("aria")["system"]["currency"], parse_json(R"({"pp":1,"gp":5})"));

  const Document* message = nullptr;
  for (const auto& [id, d] : table.world.docs) {
    if (d.kind == DocKind::chat_message) message = &d;
  }
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data["author"], player_user.id);
  EXPECT_EQ(message->data["content"], "**Aria** took Arrow ×3 and 5 gp from **Old chest**.");
  EXPECT_EQ(message->data["whisper"], json::Value::array());
  // chat_message sets no creation time, so this shows that it is added while the message is
  // applied.
  EXPECT_TRUE(message->data["created"].is_number());
  EXPECT_EQ(message->ownership, Ownership{});
  EXPECT_FALSE(message->parent);

  // In the player's name, but nothing for the player to undo.
  EXPECT_EQ(table.count("SELECT count(*) FROM ops WHERE user_id = '" + player_user.id + "' AND batch = 'b-1'"), 1);
  // Either outcome is fine: no history for the player, or one whose undo list is empty.
  auto history = table.world.history.find(player_user.id);
  EXPECT_TRUE(history == table.world.history.end() || history->second.undo.empty());
}

TEST(HandleTransfer, LeavingTheLastOfAStackDeletesIt) {
  Table table;
  // The rope has no quantity in its data and none is asked for, so the stack moves whole and the
  // line shows no count.
  ASSERT_TRUE(table.transfer(player_user, request("aria", "chest", "rope")));
  EXPECT_FALSE(find_doc(table.world, id16("rope")));
  EXPECT_TRUE(table.items_of("chest").contains("Rope"));
  EXPECT_EQ(table.last_chat_line, "**Aria** left Rope in **Old chest**.");
}

TEST(HandleTransfer, RefusalsChangeNothing) {
  std::vector<Document> docs = table_documents();
  // Its token stands as near to Aria as the chest's, so the lock is what refuses, not the
  // distance.
  Document locked = doc("locked", DocKind::actor, R"({"name":"Strongbox","pile":{"mode":"loot","locked":true}})");
  docs.push_back(locked);
  docs.push_back(token("tlocked", "locked", 300, 100));
  docs.push_back(doc("faraway", DocKind::actor, R"({"name":"Cairn","pile":{"mode":"loot"}})"));
  // The same coordinates as the chest but on the map "far", so only the comparison of maps can put
  // it out of reach.
  docs.push_back(token("tfaraway", "faraway", 100, 100, "far"));
  docs.push_back(doc("hiddenpile", DocKind::actor, R"({"name":"Stash","pile":{"mode":"loot"}})"));
  // Within reach by its position; the hidden flag alone makes it too far.
  docs.push_back(token("thidden", "hiddenpile", 300, 100, "scene", R"(,"hidden":true)"));
  docs.push_back(doc("plain", DocKind::actor, R"({"name":"Bob"})"));
  // Has no price, so the merchant refuses it as worthless, though its type may be moved.
  docs.push_back(item("priceless", "weapon", R"({"name":"Stick"})", "aria"));
  using Coins = std::map<std::string, double>;
  // Each case is meant to fail at its own check with the earlier ones passed. The cap of 10000 is
  // tested on the torch because it is unlimited, so its stack of 1 can't be the reason. A torch
  // costs 1 cp, so 1001 of them come to 1 pp and 1 cp, one copper more than Aria has. The unknown
  // coin is asked for with 0, which must be refused all the same.
  const struct {
    std::string_view name;
    const SessionUser& user;
    TradeRequest request;
    std::string_view reason;
  } cases[] = {
      {"missing actor", player_user, request("ghost", "aria", "arrows"), "no such actor"},
      {"an item is no actor", player_user, request("chest", "arrows"), "no such actor"},
      {"same actor", player_user, request("chest", "chest", "arrows"), "that's the same actor"},
      {"no pile", player_user, request("aria", "plain", "rope"), "neither is a loot pile"},
      {"not the owner", other_player, request("chest", "aria", "arrows"),
       "you can only take for (or give from) your own characters"},
      {"locked", player_user, request("locked", "aria", std::nullopt, std::nullopt, Coins{{"gp", 1}}),
       "Strongbox is locked"},
      {"another map", player_user, request("faraway", "aria", std::nullopt, std::nullopt, Coins{{"gp", 1}}),
       "you're too far from Cairn"},
      {"a hidden pile", player_user, request("hiddenpile", "aria", std::nullopt, std::nullopt, Coins{{"gp", 1}}),
       "you're too far from Stash"},
      {"item held by another", player_user, request("chest", "aria", "rope"), "that item isn't there"},
      {"no such item", gm_user, request("chest", "aria", "nothing"), "that item isn't there"},
      {"type not moved", player_user, request("chest", "aria", "rock"), "Rock can't be moved"},
      {"quantity 0", player_user, request("chest", "aria", "arrows", 0), "there aren't 0 of Arrow"},
      {"quantity 2.5", player_user, request("chest", "aria", "arrows", 2.5), "there aren't 2.5 of Arrow"},
      {"quantity -1", player_user, request("chest", "aria", "arrows", -1), "there aren't -1 of Arrow"},
      {"more than the stack", player_user, request("chest", "aria", "arrows", 6), "there aren't 6 of Arrow"},
      {"more than 10000", gm_user, request("vendor", "aria", "torch", 10001), "there aren't 10001 of Torch"},
      {"zero coins", player_user, request("chest", "aria", std::nullopt, std::nullopt, Coins{{"gp", 0}}),
       "nothing to move"},
      {"nothing at all", player_user, request("chest", "aria"), "nothing to move"},
      {"too many coins", player_user, request("chest", "aria", std::nullopt, std::nullopt, Coins{{"gp", 11}}),
       "there aren't 11 gp to move"},
      {"negative coins", player_user, request("chest", "aria", std::nullopt, std::nullopt, Coins{{"sp", -1}}),
       "there aren't -1 sp to move"},
      {"fractional coins", player_user, request("chest", "aria", std::nullopt, std::nullopt, Coins{{"gp", 1.5}}),
       "there aren't 1.5 gp to move"},
      {"no such coin", player_user, request("chest", "aria", "arrows", 1, Coins{{"gp", 1}, {"zz", 0}}),
       "no such coin: zz"},
      {"coins to a merchant", player_user, request("aria", "vendor", "dagger", 1, Coins{{"pp", 1}}),
       "merchants trade items, not coins"},
      {"nothing to trade", player_user, request("vendor", "aria", std::nullopt, std::nullopt, Coins{{"pp", 0}}),
       "nothing to trade"},
      {"cannot afford", player_user, request("vendor", "aria", "torch", 1001), "Aria can't afford Torch (1 pp, 1 cp)"},
      {"worthless to the merchant", player_user, request("aria", "vendor", "priceless"), "Vendor won't buy Stick"},
  };
  // One table serves all the cases, which works because a refusal must leave it as it was. A case
  // that slipped through would also show up in the counts after the loop.
  Table table(docs);
  const std::uint64_t seq = table.world.seq;
  const std::size_t documents = table.world.docs.size();
  for (const auto& c : cases) {
    auto refused = table.transfer(c.user, c.request);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.reason) << c.name;
  }
  EXPECT_EQ(table.world.seq, seq);
  EXPECT_EQ(table.world.docs.size(), documents);
  // The documents the table starts with leave no rows here, so 0 means that no transfer was
  // written.
  EXPECT_EQ(table.count("SELECT count(*) FROM ops"), 0);
  EXPECT_EQ(table.data("arrows")["system"]["quantity"], 5);
  EXPECT_EQ(table.data("chest")["system"]["currency"], parse_json(R"({"gp":10,"sp":4})"));
}

TEST(HandleTransfer, GameMastersPassLocksAndDistances) {
  std::vector<Document> docs = table_documents();
  // Both obstacles at once: the box is locked, and its token is on another map than Aria's. The GM
  // has to get past the two of them in a single request.
  docs.push_back(doc("locked", DocKind::actor, R"({"name":"Strongbox","pile":{"mode":"loot","locked":true},
      "system":{"currency":{"gp":3}}})"));
  docs.push_back(token("tlocked", "locked", 100, 100, "far"));
  Table table(docs);
  auto applied = table.transfer(gm_user, request("locked", "aria", std::nullopt, std::nullopt,
                                                 std::map<std::string, double>{{"gp", 3}}));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(table.data("aria")["system"]["currency"]["gp"], 3);
  // The player owning the character hears of the lock before the distance.
  auto refused = table.transfer(player_user, request("locked", "aria", std::nullopt, std::nullopt,
                                                     std::map<std::string, double>{{"gp", 0}}));
  // The request asks for 0 coins, which would end in "nothing to move"; the lock is checked
  // sooner, so its text is the one returned.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Strongbox is locked");
}

TEST(HandleTransfer, WhenBothArePilesTheGivingOneIsThePile) {
  Table table;
  // The vendor counts as the character: the player owns neither.
  auto refused = table.transfer(player_user, request("chest", "vendor", "arrows", 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "you can only take for (or give from) your own characters");
  // The chest's loot mode governs the exchange, not the vendor's merchant mode, so no price is
  // paid and the line says "took".
  ASSERT_TRUE(table.transfer(gm_user, request("chest", "vendor", "arrows", 1)));
  EXPECT_EQ(table.last_chat_line, "**Vendor** took Arrow from **Old chest**.");
}

TEST(PileInReach, MeasuresFromEdgeToEdgeOnTheSameMap) {
  // At range 1 and grid 100 the limit is a gap of 101, and the pairs sit on both sides of it.
  // One-cell tokens take 50 each off the distance, so 201 passes and 202 fails; tokens of width 0
  // take 25 each, so 151 passes and 152 fails. The big pile has radius 150, which turns 300 into a
  // gap of 100. At grid 50 the limit is 51, and 152 leaves 102. At range 0 just the one unit of
  // slack remains.
  const struct {
    std::string_view name;
    std::string_view grid;  // the scene's data
    std::string_view pile_token;
    std::string_view character_token;
    double range;
    bool in_reach;
  } cases[] = {
      {"side by side", R"({"grid":{"size":100}})", R"("x":0,"y":0,"width":1,"height":1)",
       R"("x":100,"y":0,"width":1,"height":1)", 1, true},
      {"one cell between at range 1", R"({"grid":{"size":100}})", R"("x":0,"y":0,"width":1,"height":1)",
       R"("x":201,"y":0,"width":1,"height":1)", 1, true},
      {"just beyond", R"({"grid":{"size":100}})", R"("x":0,"y":0,"width":1,"height":1)",
       R"("x":202,"y":0,"width":1,"height":1)", 1, false},
      {"range 0 touching", R"({"grid":{"size":100}})", R"("x":0,"y":0,"width":1,"height":1)",
       R"("x":101,"y":0,"width":1,"height":1)", 0, true},
      {"a big pile", R"({"grid":{"size":100}})", R"("x":0,"y":0,"width":3,"height":1)",
       R"("x":300,"y":0,"width":1,"height":1)", 1, true},
      {"width 0 is half a cell", R"({"grid":{"size":100}})", R"("x":0,"y":0,"width":0,"height":0)",
       R"("x":151,"y":0,"width":0,"height":0)", 1, true},
      {"width 0 beyond", R"({"grid":{"size":100}})", R"("x":0,"y":0,"width":0,"height":0)",
       R"("x":152,"y":0,"width":0,"height":0)", 1, false},
      {"grid 0 counts as 100", R"({"grid":{"size":0}})", R"("x":0,"y":0,"width":1,"height":1)",
       R"("x":201,"y":0,"width":1,"height":1)", 1, true},
      {"a grid of 50", R"({"grid":{"size":50}})", R"("x":0,"y":0,"width":1,"height":1)",
       R"("x":152,"y":0,"width":1,"height":1)", 1, false},
      {"numbers that are no numbers", R"({})", R"("x":"0","y":0,"width":"1","height":1)",
       R"("x":100,"y":0,"width":1,"height":1)", 1, true},
  };
  for (const auto& c : cases) {
    Document scene = doc("scene", DocKind::scene, c.grid);
    Document pile = doc("pile", DocKind::actor, R"({"pile":{"mode":"loot"}})");
    Document hero = doc("hero", DocKind::actor);
    // `fields` is pasted into the object after the actor, so a case can hold values of the wrong
    // type, such as "x":"0". With text for the width, the height of 1 still gives a whole cell.
    auto token_doc = [&](std::string_view stem, std::string_view actor, std::string_view fields) {
      return doc(stem, DocKind::token, fmt::format(R"({{"actor":"{}",{}}})", id16(actor), fields), "scene");
    };
    DocumentMap docs;
    for (Document d : {scene, pile, hero, token_doc("tpile", "pile", c.pile_token), token_doc("thero", "hero", c.character_token)}) {
      docs.emplace(d.id, d);
    }
    EXPECT_EQ(pile_in_reach(docs, pile, hero, c.range), c.in_reach) << c.name;
  }
}

TEST(PileInReach, NeedsATokenOfEachOnTheSameParent) {
  Document pile = doc("pile", DocKind::actor, R"({"pile":{"mode":"loot"}})");
  Document hero = doc("hero", DocKind::actor);
  // No parent and no size: the token counts as half a cell on the default grid of 100, a radius of
  // 25. Placed 10 apart, the two overlap with a gap of -40, so distance can't be the reason for a
  // false answer.
  Document loose_pile = doc("tpile", DocKind::token, fmt::format(R"({{"actor":"{}","x":0,"y":0}})", id16("pile")));
  Document loose_hero = doc("thero", DocKind::token, fmt::format(R"({{"actor":"{}","x":10,"y":0}})", id16("hero")));
  DocumentMap docs{{pile.id, pile}, {hero.id, hero}, {loose_pile.id, loose_pile}};
  // The character has no token in the map yet, so there is nothing to measure against.
  EXPECT_FALSE(pile_in_reach(docs, pile, hero, 1));
  docs.emplace(loose_hero.id, loose_hero);
  EXPECT_TRUE(pile_in_reach(docs, pile, hero, 1));  // both without a map
  loose_hero.parent = id16("scene");
  docs.insert_or_assign(loose_hero.id, loose_hero);
  // One token is now on a map and the other on none, and the positions no longer matter.
  EXPECT_FALSE(pile_in_reach(docs, pile, hero, 1));
}

TEST(Merchant, BuyingPaysWithChangeAndUnlimitedWaresStay) {
  Table table;
  auto bought = table.transfer(player_user, request("vendor", "aria", "lantern"));
  ASSERT_TRUE(bought) << bought.error();
  // Aria pays 15 cp out of 1 pp, so 1000 - 15 = 985 comes back as 9 gp, 8 sp and 5 cp. Coins she
  // has none of are written as 0.
  EXPECT_EQ(table.data("aria")["system"]["currency"], parse_json(R"({"pp":0,"gp":9,"ep":0,"sp":8,"cp":5})"));
  // The vendor's 5 gp and the 15 cp make 515, that is 5 gp, 1 sp and 5 cp.
  EXPECT_EQ(table.data("vendor")["system"]["currency"], parse_json(R"({"pp":0,"gp":5,"ep":0,"sp":1,"cp":5})"));
  // The lantern is not on the unlimited list, so selling the one there is removes it.
  EXPECT_FALSE(find_doc(table.world, id16("lantern")));
  EXPECT_TRUE(table.items_of("aria").contains("Lantern"));
  EXPECT_EQ(table.last_chat_line, "**Aria** bought Lantern from **Vendor** for 1 sp, 5 cp.");

  auto torches = table.transfer(player_user, request("vendor", "aria", "torch", 20));
  ASSERT_TRUE(torches) << torches.error();
  EXPECT_EQ(table.data("torch")["system"]["quantity"], 1);
  // The version shows that the torch was not written at all, rather than written with the same
  // quantity.
  EXPECT_EQ(find_doc(table.world, id16("torch"))->version, 1u);
  EXPECT_EQ(table.items_of("aria")["Torch"]->data["system"]["quantity"], 20);
  // 20 torches at 1 cp each are 20 cp, paid and reported as 2 sp.
  EXPECT_EQ(table.last_chat_line, "**Aria** bought Torch ×20 from **Vendor** for 2 sp.");
}

TEST(Merchant, SellingRecordsThePurchaseAndPaysFromTheMerchantsCoins) {
  Table table;
  auto sold = table.transfer(player_user, request("aria", "vendor", "dagger"));
  ASSERT_TRUE(sold) << sold.error();
  // The dagger is priced at 2 gp and the merchant pays half, so Aria gets 1 gp beside her platinum
  // and the vendor goes from 5 gp to 4.
  EXPECT_EQ(table.data("aria")["system"]["currency"], parse_json(R"({"pp":1,"gp":1,"ep":0,"sp":0,"cp":0})"));
  EXPECT_EQ(table.data("vendor")["system"]["currency"], parse_json(R"({"pp":0,"gp":4,"ep":0,"sp":0,"cp":0})"));
  // The purchase is noted under the category of the item's type, with a count of 1 and the time of
  // the world clock.
  EXPECT_EQ(table.data("vendor")["pile"]["bought"], parse_json(R"({"weapons":{"n":1,"t":5000}})"));
  // Writing the record must leave the rest of the pile's settings in place, or the vendor would
  // stop being a merchant.
  EXPECT_EQ(table.data("vendor")["pile"]["mode"], "merchant");
  EXPECT_EQ(table.last_chat_line, "**Aria** sold Dagger to **Vendor** for 1 gp.");
}

TEST(Merchant, SellingRefusals) {
  std::vector<Document> docs = table_documents();
  docs.push_back(item("greatsword", "weapon", R"({"name":"Greatsword","system":{"price":{"value":20,"denomination":"gp"}}})",
                      "aria"));
  docs.push_back(item("potion", "consumable", R"({"name":"Potion","system":{"price":{"value":50,"denomination":"gp"}}})",
                      "aria"));
  // Has no coins in its data, which is reported as "nothing" instead of an amount.
  docs.push_back(doc("broke", DocKind::actor, R"({"name":"Pauper","pile":{"mode":"merchant"}})"));
  docs.push_back(token("tbroke", "broke", 300, 100));
  // Names an interest in weapons alone, so the potion, a consumable, is turned down. Its 5 pp are
  // enough for the greatsword sold at the end.
  docs.push_back(doc("smith", DocKind::actor,
                     R"({"name":"Smith","pile":{"mode":"merchant","interest":{"weapons":"some"}},"system":{"currency":{"pp":5}}})"));
  docs.push_back(token("tsmith", "smith", 200, 0));
  Table table(docs);
  const struct {
    TradeRequest request;
    std::string_view reason;
  } cases[] = {
      {request("aria", "vendor", "greatsword"), "Vendor can't pay 1 pp for Greatsword: it has 5 gp"},
      {request("aria", "broke", "greatsword"), "Pauper can't pay 1 pp for Greatsword: it has nothing"},
      {request("aria", "smith", "potion"), "Smith isn't interested in Potion"},
  };
  for (const auto& c : cases) {
    auto refused = table.transfer(player_user, c.request);
    ASSERT_FALSE(refused) << c.reason;
    EXPECT_EQ(refused.error(), c.reason);
  }
  // Has to be checked before the sale below, which is accepted and adds a row.
  EXPECT_EQ(table.count("SELECT count(*) FROM ops"), 0);

  // Some interest halves the price: 20 gp × 0.5 × 0.5.
  ASSERT_TRUE(table.transfer(player_user, request("aria", "smith", "greatsword")));
  EXPECT_EQ(table.last_chat_line, "**Aria** sold Greatsword to **Smith** for 5 gp.");
}

TEST(Merchant, ABottomlessMerchantKeepsItsCoinsWhenBuying) {
  std::vector<Document> docs = table_documents();
  // Has 3 cp, far less than the 1 gp the dagger brings, so a merchant with limited coins would
  // refuse.
  docs.push_back(doc("guild", DocKind::actor,
                     R"({"name":"Guild","pile":{"mode":"merchant","bottomless":true},"system":{"currency":{"cp":3}}})"));
  docs.push_back(token("tguild", "guild", 300, 100));
  Table table(docs);
  ASSERT_TRUE(table.transfer(player_user, request("aria", "guild", "dagger")));
  // The coins are left exactly as they were, without the zeros that a payment would have written.
  EXPECT_EQ(table.data("guild")["system"]["currency"], parse_json(R"({"cp":3})"));
  EXPECT_EQ(table.data("aria")["system"]["currency"]["gp"], 1);
}

TEST(Merchant, NeedsACurrency) {
  Table table;
  // Passed straight to trade, because handle_transfer would use the table's own inventory, which
  // has coins.
  Inventory coinless = table_inventory();
  coinless.currency.reset();
  auto refused = trade(table.world.docs, table.world.children, coinless, player_user,
                       request("vendor", "aria", "lantern"), counting_ids());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "this game system has no coins to trade with");
  // The same lack of coins has its own text on the loot path, where it comes from move_coins.
  auto loot = trade(table.world.docs, table.world.children, coinless, player_user,
                    request("chest", "aria", std::nullopt, std::nullopt, std::map<std::string, double>{{"gp", 1}}),
                    counting_ids());
  ASSERT_FALSE(loot);
  EXPECT_EQ(loot.error(), "this game system has no coins");
}

TEST(Trade, RefusesToOverwriteCoinsItCannotRead) {
  std::vector<Document> docs = table_documents();
  // docs[3] is Aria. Her coins become plain text, which the receiving side can't add to.
  docs[3].data["system"]["currency"] = "a few coins";
  Table table(docs);
  auto refused = table.transfer(player_user, request("chest", "aria", std::nullopt, std::nullopt,
                                                     std::map<std::string, double>{{"gp", 1}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the coins of Aria can't be read");
  // The text survives the refusal. Treating it as an empty purse, as is done for a giver, would
  // have replaced it.
  EXPECT_EQ(table.data("aria")["system"]["currency"], "a few coins");
}

}  // namespace
}  // namespace kestu::server
