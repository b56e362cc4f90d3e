#include "server/world/batch_applied.hpp"

namespace kestu::server {

void batch_applied(LiveWorld& world, const AppliedBatch& applied) {
  // The live table's fan-out, given at launch; worlds opened without a table have none.
  if (world.on_batch_applied) world.on_batch_applied(world, applied);
}

}  // namespace kestu::server
