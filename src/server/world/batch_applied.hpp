#pragma once
// What happens after a batch is kept and the running world holds its result.

#include "server/world/apply.hpp"

namespace kestu::server {

// Called once per kept batch, under the running-world mutex, after the documents, the
// children index, the sequence number and the undo history hold the batch.
void batch_applied(LiveWorld& world, const AppliedBatch& applied);

// The live table's fan-out, which sits above this layer, hands itself in here at start-up.
using BatchFanOut = void (*)(LiveWorld& world, const AppliedBatch& applied);
void set_batch_fan_out(BatchFanOut fan_out);

}  // namespace kestu::server
