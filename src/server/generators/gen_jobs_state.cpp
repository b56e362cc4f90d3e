/*
 * Finds the job list by its type among the application state's subsystems and returns a reference
 * to the shared list, not a copy.
 */
#include "server/generators/gen_jobs_state.hpp"

#include "server/state/app_state.hpp"

namespace kestu::server {

GenJobList& gen_jobs(AppState& state) { return state.subsystems.get<GenJobList>(); }

}  // namespace kestu::server
