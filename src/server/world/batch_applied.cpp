#include "server/world/batch_applied.hpp"

namespace kestu::server {

void batch_applied(LiveWorld& world, const AppliedBatch& applied) {
  // The live table's follow-ups land here as they are built: refreshing the link index
  // entry of every touched id, the per-user fan-out of `applied` to every session, and
  // closing the co-edited texts of deleted entries. The world holds none of those yet.
  (void)world;
  (void)applied;
}

}  // namespace kestu::server
