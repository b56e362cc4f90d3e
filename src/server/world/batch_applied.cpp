#include "server/world/batch_applied.hpp"

#include <atomic>

namespace kestu::server {

namespace {

std::atomic<BatchFanOut> fan_out_hook{nullptr};

}  // namespace

void set_batch_fan_out(BatchFanOut fan_out) { fan_out_hook.store(fan_out); }

void batch_applied(LiveWorld& world, const AppliedBatch& applied) {
  // Closing the co-edited texts of deleted entries lands here as it is built.
  if (BatchFanOut fan_out = fan_out_hook.load()) fan_out(world, applied);
}

}  // namespace kestu::server
