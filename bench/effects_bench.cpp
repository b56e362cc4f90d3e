// GET /api/effects/clips reads every library record from disk on each request: the work of one
// answer (reading, parsing and writing 5,000 clips over five libraries) beside reading the same
// index.json files raw. Compare the two figures as a ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "server/effects/effect_routes.hpp"
#include "server/effects/library.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestu::server;

// The static is filled on the first call, so both benchmarks read the same five libraries and the
// writing happens before either timed loop. The process id in the folder name keeps two runs at
// the same time apart.
const fs::path& effects_data() {
  static const fs::path data = [] {
    fs::path folder = fs::temp_directory_path() / ("kestu-bench-effects-" + std::to_string(::getpid()));
    for (int l = 0; l < 5; ++l) {
      Library library{"lib" + std::to_string(l), "Library " + std::to_string(l), "1.0", 123456789, {}};
      for (int i = 0; i < 1000; ++i) {
        std::string word = "Fire Bolt " + std::to_string(i);
        // Every third clip, starting with clip 0, has no value in the last field: 334 of the 1,000
        // have none and 666 have 30, so the records hold both cases.
        library.clips.push_back(Clip{"jb2a.fire.bolt." + std::to_string(i), "Spells/Fire/" + word + "_30ft_1600x400.webm",
                                     "spells/fire", 1600, 400, i % 3 ? std::optional<std::uint32_t>(30) : std::nullopt});
      }
      fs::create_directories(folder / "effects" / library.id);
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before a benchmark opens the file. The folder has to exist by now, because ofstream does
      // not create one.
      std::ofstream(folder / "effects" / library.id / "index.json", std::ios::binary) << write_library_record(library);
    }
    return folder;
  }();
  return data;
}

void BM_EffectClipsAnswer(benchmark::State& state) {
  const fs::path& data = effects_data();
  for (auto _ : state) {
    std::string answer = write_effect_clips(load_effect_libraries(data));
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_EffectClipsAnswer);

// The baseline for BM_EffectClipsAnswer: it reads the same files into memory without parsing them.
// The summed size is handed to DoNotOptimize so that the reads have a result that is used.
void BM_EffectIndexFilesRaw(benchmark::State& state) {
  const fs::path& data = effects_data();
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& entry : fs::directory_iterator(data / "effects")) {
      std::ifstream in(entry.path() / "index.json", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      total += text.size();
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_EffectIndexFilesRaw);

}  // namespace
