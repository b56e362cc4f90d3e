#pragma once
// The only way the running world's documents change: one user's batch of operations,
// checked against a staged view and kept whole or not at all.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/world/live_world.hpp"

namespace kestu::server {

// What a kept batch hands on once the world holds its result.
struct AppliedBatch {
  std::uint64_t seq = 0;
  std::string author;  // the user id the batch was applied for
  std::optional<std::string> batch;
  std::vector<std::string> touched;  // first-touch order
  // The kind each touched document had before the batch (only ids that existed), and
  // setting for a document created and removed within it, as its remove change has it.
  std::unordered_map<std::string, DocKind> previous_kinds;
  // The readers whose languages the batch may have changed; nobody else's can have.
  LanguageReaders language_readers;
};

// Why a batch was not kept. A refusal is final; a failed write may succeed when tried again.
// A failed write is no refusal: an HTTP caller answers it as the storage failure it is (500
// with the database's text), and a caller that passes only the text on says "batch not stored".
struct BatchFailure {
  std::string text;  // the op engine's refusal, or batch_not_stored_text of the failed write
  // Set when the rules allowed the batch and the world database did not take it: the storage
  // failure, with the user and the database's code in its cause.
  std::optional<ApiError> not_stored = std::nullopt;
};

// What the user hears of a batch the world database did not take: the storage failure in the
// database's own words, never a refusal.
std::string batch_not_stored_text(const ApiError& not_stored);

// A failed write as a caller passes it on whole: the storage failure, told in the batch's text
// ("batch not stored: …"), with its cause kept for the log. Only for a failure with `not_stored`.
ApiError not_stored_error(BatchFailure failure);

// Applies the batch under the permission rules; answers its sequence number, or the first
// refusal or storage failure with nothing stored, changed, recorded or sent. A storage failure
// is not logged here: the caller logs it (log_batch_failure) where it becomes an answer.
// `dropped_entry_bodies` names entries whose stored co-edited text is deleted in the batch's own
// transaction, so that the deletion is kept exactly when the batch is.
std::expected<std::uint64_t, BatchFailure> apply_batch(LiveWorld& world, const SessionUser& user,
                                                       std::optional<std::string> batch, std::vector<Op> ops,
                                                       Origin origin, bool trusted,
                                                       std::span<const std::string> dropped_entry_bodies = {});

// Logs a batch's storage failure, once, where it becomes the text or answer of its caller.
void log_batch_failure(const BatchFailure& failure);

// apply_batch for callers that only pass the failure's text on: a protocol text (a peer's
// `rejected` reason, a tool's answer), not an error value. A storage failure is logged here.
std::expected<std::uint64_t, std::string> apply_changes(LiveWorld& world, const SessionUser& user,
                                                        std::optional<std::string> batch, std::vector<Op> ops,
                                                        Origin origin, bool trusted);

// One batch of a group commit.
struct GroupedBatch {
  const SessionUser* user = nullptr;
  std::optional<std::string> batch;
  std::vector<Op> ops;
};

// Applies the batches as apply_batch would one after the other, with one commit for all of
// them: each is judged against the world as the batches before it left it and written under a
// savepoint of one transaction, so that a batch refused by the rules, or whose statements
// fail, is taken back alone and rides along with nothing. Once the transaction has committed,
// each kept batch reaches its user's history and the fan-out in order, and `refused(index,
// failure)` is called for each of the others in its place among them. A failed commit fails
// every batch it held as a failed write fails one, leaving the world in memory as the database
// has it. Each batch's storage failure is logged as it is handed to `refused`. `judging(index)`,
// when given, is called before each batch is judged (the world thread counts whose time it is).
void apply_batch_group(LiveWorld& world, std::span<GroupedBatch> batches, Origin origin, bool trusted,
                       const std::function<void(std::size_t, const BatchFailure&)>& refused,
                       const std::function<void(std::size_t)>& judging = {});

// An adventure's documents applied as a plain submit judged as a GM's would be. A storage
// failure is not logged here: the caller answers it, and it is logged there.
std::expected<std::uint64_t, BatchFailure> apply_import_batch(LiveWorld& world, const SessionUser& user,
                                                              std::optional<std::string> batch, std::vector<Op> ops);

}  // namespace kestu::server
