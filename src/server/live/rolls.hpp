#pragma once
// Dice rolled on the server: a formula from a session's `roll` message or from an AI tool is
// rolled with the running world's generator and posted as one new chat message, in the same
// batch setting a combatant's initiative or counting as a try at decoding a coded text.

#include <expected>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "server/world/client_msg.hpp"
#include "server/world/live_world.hpp"

namespace kestu::server {

struct RollRequest {
  std::string formula;
  std::optional<std::string> flavor;     // the message's content
  std::optional<std::string> combatant;  // gets the total as its initiative
  std::optional<std::string> via;        // set by the AI tools only
  std::optional<json::Value> speaker;    // copied into the message
  std::optional<json::Value> flags;      // an object; its `decode` makes a decode roll
  RollMode mode = RollMode::public_;
};

// Rolls and applies the roll's batch; runs with the running-world lock held. Answers the id
// of the new chat message, or the text of the first refusal with nothing changed.
std::expected<std::string, std::string> roll_dice(LiveWorld& world, const SessionUser& user,
                                                  std::optional<std::string> batch, RollRequest request);

// A session's `roll` message as a request.
RollRequest roll_request(RollMsg message);

}  // namespace kestu::server
