/*
 * Finds the packs' state in the application's subsystem slots by its type.
 */
#include "server/ddpacks/ddpacks_state.hpp"

#include "server/state/app_state.hpp"

namespace kestu::server {

DdPacksState& ddpacks_state(AppState& state) { return state.subsystems.get<DdPacksState>(); }

}  // namespace kestu::server
