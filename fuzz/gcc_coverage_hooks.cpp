// Coverage for libFuzzer from g++'s instrumentation. g++ reports each basic block through
// __sanitizer_cov_trace_pc, which libFuzzer no longer takes; here each call bumps an 8-bit
// counter chosen by the caller's address, in a table registered with libFuzzer as clang's
// inline counters would be. Floating-point comparisons (g++'s trace-cmp reports them too)
// are accepted and ignored. This file itself is built without instrumentation.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t counter_count = 1 << 16;
alignas(64) std::uint8_t counters[counter_count];

[[gnu::constructor]] void register_counters() { __sanitizer_cov_8bit_counters_init(counters, counters + counter_count); }

}  // namespace

extern "C" {
void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 16)) & (counter_count - 1)];
}
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
