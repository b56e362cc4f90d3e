// Reading a generator's answer from an event stream: one event holding a 64 MiB base64 image,
// arriving in 16 KiB pieces, decoded, scanned for the event's end and parsed as JSON.
#include <benchmark/benchmark.h>

#include <string>

#include "server/generators/sse_answer.hpp"

namespace {

std::string big_event() {
  std::string event = R"(data: {"id":2,"jsonrpc":"2.0","result":{"content":[{"type":"image","mimeType":"image/png","data":")";
  event.append(64u << 20, 'A');
  event += "\"}]}}\n\n";
  return event;
}

void BM_SseAnswer64MiBIn16KiBPieces(benchmark::State& state) {
  static const std::string event = big_event();
  constexpr std::size_t piece = 16 * 1024;
  for (auto _ : state) {
    kestu::server::SseStream stream;
    std::optional<kestu::json::Value> answer;
    for (std::size_t at = 0; at < event.size() && !answer; at += piece) {
      auto found = kestu::server::take_sse_piece(stream, std::string_view(event).substr(at, piece), 2);
      if (found && *found) answer = std::move(**found);
    }
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * event.size()));
}
BENCHMARK(BM_SseAnswer64MiBIn16KiBPieces)->Unit(benchmark::kMillisecond);

}  // namespace
