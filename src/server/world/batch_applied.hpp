#pragma once
// What happens after a batch is kept and the running world holds its result.

#include "server/world/apply.hpp"

namespace kestu::server {

// Called once per kept batch, under the running-world mutex, after the documents, the
// children index, the sequence number and the undo history hold the batch. Tells the world's
// batch listener, if it was given one at launch.
void batch_applied(LiveWorld& world, const AppliedBatch& applied);

}  // namespace kestu::server
