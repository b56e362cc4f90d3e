/*
 * Gives each token-related type a named reader over the one shared template, so callers need
 * neither the template nor its header.
 */
#include "shared/token.hpp"

#include "shared/read_record.hpp"

namespace kestu::shared {
std::expected<TokenData, std::string> read_token_data(const json::Value& value) {
  return read_record<TokenData>(value);
}
std::expected<VisionData, std::string> read_vision_data(const json::Value& value) {
  return read_record<VisionData>(value);
}
std::expected<LightConfig, std::string> read_light_config(const json::Value& value) {
  return read_record<LightConfig>(value);
}
std::expected<CreatureSenses, std::string> read_creature_senses(const json::Value& value) {
  return read_record<CreatureSenses>(value);
}
// The result has two layers: the outer one tells whether reading failed, the inner one whether a
// move was present. Check the outer first, as an absent move is a success.
std::expected<std::optional<TurnMove>, std::string> read_turn_move(const json::Value& value) {
  return read_record<std::optional<TurnMove>>(value);
}
std::expected<std::optional<TokenModel>, std::string> read_token_model(const json::Value& value) {
  return read_record<std::optional<TokenModel>>(value);
}

}  // namespace kestu::shared
