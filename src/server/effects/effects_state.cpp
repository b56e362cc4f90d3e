/*
 * Finds the effects' state in the application state by its type.
 */
#include "server/effects/effects_state.hpp"

#include "server/state/app_state.hpp"

namespace kestu::server {

EffectsState& effects_state(AppState& state) { return state.subsystems.get<EffectsState>(); }

}  // namespace kestu::server
