/*
 * Works out whose turn comes next, or came before, in a combat. Combatants are sorted, the
 * defeated dropped and the rest folded into shared turns; the combat's stored `current` id is then
 * looked up in that list, and one step forward or back becomes the patch. No state is kept between
 * calls: the list is rebuilt each time, so the id carries the position, and the stored `turn`
 * index is written but not read back.
 */
#include "server/world/combat.hpp"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <limits>
#include <vector>

#include "server/systems/systems.hpp"
#include "server/world/data_access.hpp"

namespace kestu::server {
namespace {

// Any JSON number is read as a double, so 15 and 15.0 tie; a text such as "15" counts as no
// initiative.
std::optional<double> initiative_of(const Document& combatant) {
  const json::Value* value = member(combatant.data, "initiative");
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::string_view name_of(const Document& combatant) {
  return member_text(combatant.data, "name").value_or(std::string_view());
}

std::string_view group_of(const Document& combatant) {
  return member_text(combatant.data, "group").value_or(std::string_view());
}

// Initiative first (higher first, or lower with low_first; none last), then name, then id.
bool comes_before(const Document& a, const Document& b, bool low_first) {
  auto ia = initiative_of(a);
  auto ib = initiative_of(b);
  // Decided before low_first is looked at, so combatants without initiative come last in both
  // directions.
  if (ia.has_value() != ib.has_value()) return ia.has_value();
  if (ia) {
    // A plain < would leave a NaN unordered and break the strict ordering std::sort relies on.
    auto order = std::strong_order(*ia, *ib);  // IEEE 754 total order
    if (order != 0) return low_first ? order < 0 : order > 0;
  }
  if (auto by_name = name_of(a) <=> name_of(b); by_name != 0) return by_name < 0;
  return a.id < b.id;
}

bool same_initiative(const Document& a, const Document& b) {
  auto ia = initiative_of(a);
  auto ib = initiative_of(b);
  if (ia.has_value() != ib.has_value()) return false;
  return !ia || *ia == *ib;
}

using Turn = std::vector<const Document*>;

std::vector<Turn> turn_order(std::span<const Document* const> combatants, bool low_first) {
  std::vector<const Document*> sorted(combatants.begin(), combatants.end());
  sort_in_turn_order(sorted, low_first);
  std::vector<Turn> turns;
  for (const Document* combatant : sorted) {
    // Skipped before grouping, so a defeated combatant never leads a turn; the next one standing
    // in its group does.
    if (member_is_true(combatant->data, "defeated")) continue;
    std::string_view group = group_of(*combatant);
    bool joined = false;
    if (!group.empty()) {
      for (Turn& turn : turns) {
        // Comparing with the front is enough, as everyone in a turn shares its group and
        // initiative. Earlier turns are searched too: at 12, Ann (wolves), Bob, Cat (wolves) give
        // [Ann, Cat], [Bob].
        const Document& leader = *turn.front();
        if (group_of(leader) == group && same_initiative(leader, *combatant)) {
          turn.push_back(combatant);
          joined = true;
          break;
        }
      }
    }
    if (!joined) turns.push_back(Turn{combatant});
  }
  return turns;
}

// Counts as 0 unless it is a non-zero integer in the signed 64-bit range.
std::int64_t round_of(const json::Value& data) {
  const json::Value* value = member(data, "round");
  if (!value) return 0;
  if (value->is_number_unsigned()) {
    auto round = value->get<std::uint64_t>();
    // Tested before the cast, so a value past the signed maximum becomes 0 and not a negative
    // round.
    return round > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(round);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return 0;
}

}  // namespace

bool initiative_low_first(const GameSystem* system) {
  return system && system->manifest.initiative_order == "low";
}

// The comparison ends on the id, so every order is total and an unstable sort is enough.
void sort_in_turn_order(std::vector<const Document*>& combatants, bool low_first) {
  std::sort(combatants.begin(), combatants.end(),
            [low_first](const Document* a, const Document* b) { return comes_before(*a, *b, low_first); });
}

std::optional<json::Value> order_combatants(const Document& combat, std::span<const Document* const> combatants,
                                            bool low_first, bool advance) {
  std::vector<Turn> turns = turn_order(combatants, low_first);
  if (turns.empty()) return std::nullopt;
  const auto count = static_cast<std::int64_t>(turns.size());

  std::int64_t turn = 0;
  std::int64_t round = 1;
  if (combat.data.is_object()) {
    round = round_of(combat.data);
    std::optional<std::int64_t> current;
    if (auto current_id = member_text(combat.data, "current")) {
      for (std::int64_t i = 0; i < count && !current; ++i) {
        // Searches every member, not just the leader, so an id from anywhere in a shared turn
        // finds it.
        for (const Document* member : turns[static_cast<std::size_t>(i)]) {
          if (member->id == *current_id) {
            current = i;
            break;
          }
        }
      }
    }
    if (current) {
      if (advance) {
        if (*current + 1 < count) {
          turn = *current + 1;
        } else {
          turn = 0;
          // At the largest value the round stays put, since adding 1 would overflow.
          if (round < std::numeric_limits<std::int64_t>::max()) round = round + 1;
        }
      } else if (*current > 0) {
        turn = *current - 1;
      } else {
        turn = count - 1;
        // Stepping back from the first turn of round 3 lands on the last turn of round 2; in round
        // 1 the round stays 1.
        round = std::max<std::int64_t>(round - 1, 1);
      }
    } else if (round == 0) {
      // Round 0 without a known current means not started: both directions open at the first turn
      // of round 1.
      turn = 0;
      round = 1;
    } else {
      // The current combatant is gone or defeated, so the round is kept and the step enters the
      // order from its start or its end.
      turn = advance ? 0 : count - 1;
    }
  }

  const Document& leader = *turns[static_cast<std::size_t>(turn)].front();
  json::Value patch = json::Value::object();
  patch["turn"] = static_cast<std::uint64_t>(turn);
  patch["round"] = std::max<std::int64_t>(round, 1);
  patch["current"] = leader.id;
  if (auto initiative = initiative_of(leader)) {
    patch["init"] = *initiative;
  } else {
    // In a merge patch null removes the member, so the previous leader's initiative does not
    // linger.
    patch["init"] = nullptr;
  }
  return patch;
}

}  // namespace kestu::server
