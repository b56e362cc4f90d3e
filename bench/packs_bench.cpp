// The pack index with four picked fields on a 5,000-entry pack, beside the `sqlite3` shell in
// JSON mode running the same select with json_extract: compare the two figures as a ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "json/json.hpp"
#include "server/packs/pack_file.hpp"
#include "server/packs/packs_api.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestu::server;

const fs::path& index_pack_folder() {
  static const fs::path folder = [] {
    fs::path data = fs::temp_directory_path() / ("kestu-bench-packs-" + std::to_string(::getpid()));
    std::vector<Document> docs;
    for (int i = 0; i < 5000; ++i) {
      Document doc;
      doc.id = "e" + std::to_string(i);
      doc.kind = DocKind::item;
      doc.type = i % 2 ? "spell" : "weapon";
      doc.data = kestu::json::parse(R"({"name":"Entry )" + std::to_string(i) + R"(","sort":)" + std::to_string(i % 97) +
                                    R"(,"system":{"level":3,"school":"evo","price":{"value":12}},"img":"a.png"})")
                     .value();
      docs.push_back(std::move(doc));
    }
    (void)write_pack_file(pack_file_path(data, "bench"), docs);
    return data;
  }();
  return folder;
}

void BM_PackIndexFourFields(benchmark::State& state) {
  const PackIndexQuery query{false, std::nullopt, std::string("system.level,system.school,system.price.value,name")};
  for (auto _ : state) {
    auto text = pack_index_text(index_pack_folder(), "bench", query);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PackIndexFourFields)->Unit(benchmark::kMillisecond);

void BM_SqliteShellJsonExtractFourFields(benchmark::State& state) {
  const std::string command =
      "sqlite3 -json '" + pack_file_path(index_pack_folder(), "bench").string() +
      "' \"SELECT id, kind, type, name, img, folder, json_extract(data, '$.system.level') AS a, "
      "json_extract(data, '$.system.school') AS b, json_extract(data, '$.system.price.value') AS c, "
      "json_extract(data, '$.name') AS d FROM entries WHERE parent IS NULL ORDER BY sort, name COLLATE NOCASE\"";
  for (auto _ : state) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[65536];
      while (std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, read);
      ::pclose(pipe);
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SqliteShellJsonExtractFourFields)->Unit(benchmark::kMillisecond);

}  // namespace
