// The co-edited text store on a long editing trace of three writers (bench/crdt_compare/trace.mjs
// writes it; compare.sh runs the same trace through yjs under Node): applying every update in
// arrival order, and diffing the whole document against the state vector of its first half.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "crdt/document.hpp"

namespace {

namespace crdt = kestu::crdt;

// Reads the trace as records of a four-byte length, lowest byte first, followed by that many bytes
// of update. For example, the bytes 5, 0, 0, 0 give length 5, and pos moves on by 9 to the next
// record. A file that does not open reads as no bytes, so the list comes back empty and the
// benchmarks skip.
std::vector<crdt::Bytes> load_trace() {
  const char* path = std::getenv("KESTU_CRDT_TRACE");
  std::ifstream file(path ? path : KESTU_SOURCE_DIR "/bench/crdt_compare/trace.bin", std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
  std::vector<crdt::Bytes> updates;
  for (std::size_t pos = 0; pos + 4 <= bytes.size();) {
    const std::size_t length = bytes[pos] | bytes[pos + 1] << 8 | bytes[pos + 2] << 16 | bytes[pos + 3] << 24;
    updates.emplace_back(bytes.begin() + pos + 4, bytes.begin() + pos + 4 + length);
    pos += 4 + length;
  }
  return updates;
}

// Starts from an empty document on each call, so repeated calls do the same work. `count` must not
// exceed the number of updates. A refused update ends the process, since a time for a partly built
// document would mean nothing.
crdt::Document apply_all(const std::vector<crdt::Bytes>& updates, std::size_t count) {
  crdt::Document doc;
  for (std::size_t i = 0; i < count; ++i)
    if (!crdt::apply_update(doc, updates[i])) std::abort();
  return doc;
}

void BM_CrdtApplyTrace(benchmark::State& state) {
  const auto updates = load_trace();
  if (updates.empty()) {
    state.SkipWithError("no trace: run bench/crdt_compare/compare.sh (or trace.mjs) first");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(apply_all(updates, updates.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * updates.size()));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, so 204800 is shown as 200 MiB. It is the peak of the whole
  // process, loaded trace included.
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_CrdtApplyTrace)->Unit(benchmark::kMillisecond);

void BM_CrdtDiffTrace(benchmark::State& state) {
  const auto updates = load_trace();
  if (updates.empty()) {
    state.SkipWithError("no trace: run bench/crdt_compare/compare.sh (or trace.mjs) first");
    return;
  }
  const crdt::Document doc = apply_all(updates, updates.size());
  // Stands for a peer that has seen only the first half; the division rounds down, so 7 updates
  // give the first 3.
  const crdt::StateVector half = crdt::state_vector(apply_all(updates, updates.size() / 2));
  for (auto _ : state) benchmark::DoNotOptimize(crdt::encode_diff(doc, half));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CrdtDiffTrace)->Unit(benchmark::kMicrosecond);

}  // namespace
