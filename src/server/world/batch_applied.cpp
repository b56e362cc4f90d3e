#include "server/world/batch_applied.hpp"

namespace kestu::server {

void batch_applied(LiveWorld& world, const AppliedBatch& applied) {
  // Closing the co-edited texts of deleted entries lands here as it is built.
  if (world.on_batch_applied) world.on_batch_applied(world, applied);
}

}  // namespace kestu::server
