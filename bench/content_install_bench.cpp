// Installing a 200 MB content pack zip of 2,000 files (made by `zip -6`) through POST
// /api/content on a real state, beside `unzip -q` of the same zip: compare the times as a
// ratio, and the peak memory each needs (counter peak_MB: for the install, what the process
// grew to above its size with the request body already held; for unzip, its whole peak).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench_state.hpp"
#include "server/catalogue/content_api.hpp"

// POSIX leaves it to the program to declare this; run_command hands it on so that children get
// this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The loop in BigZip starts at 2 to leave room for these two, which makes 1,998 tiles.
constexpr int zip_files = 2000;            // pack.json and theme.css among them
// Of these, 96,000 bytes are noise and the last `text_bytes` are repeated text. The tiles together
// come to 199.8 MB before zipping.
constexpr std::size_t file_bytes = 100'000;  // mostly noise, as pictures and fonts are to Deflate
constexpr std::size_t text_bytes = 4'000;
constexpr std::string_view pack_id = "big-theme";

// Answers the exit code, or -1 if the program could not be started or waited for, or was ended by
// a signal. wait4 reports the usage of this one child, so earlier children don't raise its peak.
int run_command(const std::vector<std::string>& arguments, rusage* usage = nullptr) {
  std::vector<char*> argv;
  // The pointers borrow from `arguments`, which outlives the spawn. The cast is there because
  // posix_spawnp takes non-const pointers, though it leaves the strings alone.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  // The list has no length of its own; the null pointer marks its end.
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  rusage ignored{};
  if (::wait4(child, &status, 0, usage ? usage : &ignored) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Kibibytes of one "Name:   N kB" line of /proc/self/status.
std::int64_t status_kib(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  // `name` includes the colon. For "VmRSS:" and a line with 5120 kB, the number is parsed after
  // the blanks and stops before the unit, giving 5120. Without such a line the answer is 0.
  while (std::getline(status, line))
    if (line.starts_with(name)) return std::stoll(line.substr(name.size() + 1));
  return 0;
}

// Writing 5 makes Linux set the peak (VmHWM) back to the present resident size. The temporary
// stream closes at the end of the statement, so the reset is done when this returns.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct BigZip {
  kestu::test_support::ScratchFolder folder{"content-install-bench"};
  fs::path zip = folder.path / "big.zip";
  std::string bytes;

  BigZip() {
    const fs::path tree = folder.path / "tree";
    fs::create_directories(tree / "art");
    // These temporary streams close with their statement, so the files are complete before `zip`
    // reads them.
    std::ofstream(tree / "pack.json") << fmt::format(
        R"({{"id":"{}","type":"theme","version":"1.0.0","title":"Big","author":"Bench","dependencies":[],)"
        R"("theme":{{"css":"theme.css","modes":["dark"]}}}})",
        pack_id);
    std::ofstream(tree / "theme.css") << "body { color: #222; }\n";
    // The fixed seed gives the same tiles in every run, so figures from different runs can be
    // compared.
    std::mt19937_64 noise(42);
    std::string content(file_bytes, '\0');
    for (int i = 2; i < zip_files; ++i) {
      // Fills 12,000 words of 8 bytes, the last one at 95,992, and so ends exactly where the text
      // begins.
      for (std::size_t at = 0; at + 8 <= file_bytes - text_bytes; at += 8) {
        const std::uint64_t word = noise();
        std::memcpy(content.data() + at, &word, 8);
      }
      // The phrase is 17 characters long with its closing space, so the index wraps around without
      // a gap.
      for (std::size_t at = file_bytes - text_bytes; at < file_bytes; ++at) content[at] = "tile of the keep "[at % 17];
      std::ofstream(tree / "art" / fmt::format("tile-{:04}.bin", i), std::ios::binary) << content;
    }
    // Zipping "." from inside the tree puts pack.json at the top of the archive instead of under a
    // folder.
    if (run_command({"sh", "-c", fmt::format("cd '{}' && zip -6 -q -r '{}' .", tree.string(), zip.string())}) != 0)
      throw std::runtime_error("zip failed");
    fs::remove_all(tree);
    std::ifstream in(zip, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
};

BigZip& big_zip() {
  static BigZip zip;
  return zip;
}

void BM_InstallContentPackZip(benchmark::State& state) {
  const BigZip& zip = big_zip();
  kestu::bench::BenchState server{"content-install-state", kestu::server::content_routes()};
  const std::string admin = server.session_cookie(server.add_user("Admin", true));
  std::int64_t peak_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The copy is made before the memory is read, so the body counts in `before` and not in the
    // peak.
    std::string body = zip.bytes;  // what the router has buffered when the handler starts
    const std::int64_t before = status_kib("VmRSS:");
    // Has to come before the call and after the copy, or the peak would still hold something
    // earlier, such as the building of the zip.
    reset_peak_memory();
    state.ResumeTiming();
    auto installed = server.call("POST", "/api/content", admin, std::move(body), "application/zip");
    state.PauseTiming();
    // Keeps the worst round. A size of 400,000 KiB before and a peak of 430,000 count as 30,000.
    peak_kib = std::max(peak_kib, status_kib("VmHWM:") - before);
    if (installed.status != 200) state.SkipWithError(installed.body.c_str());
    // Takes the pack out again, untimed, so that the next round installs it anew and not over an
    // existing one.
    auto removed = server.call("DELETE", fmt::format("/api/content/{}", pack_id), admin);
    if (removed.status != 204 && removed.status != 200) state.SkipWithError(removed.body.c_str());
    state.ResumeTiming();
  }
  // KiB divided by 1024 gives units of 1,048,576 bytes, while zip_MB below counts in millions.
  state.counters["peak_MB"] = static_cast<double>(peak_kib) / 1024.0;
  state.counters["zip_MB"] = static_cast<double>(zip.bytes.size()) / 1e6;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(zip.bytes.size()));
}
BENCHMARK(BM_InstallContentPackZip)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipQuietSameZip(benchmark::State& state) {
  const BigZip& zip = big_zip();
  const fs::path out = zip.folder.path / "unzipped";
  long peak_kib = 0;
  for (auto _ : state) {
    rusage usage{};
    // `-o` overwrites without asking, so unzip can't stop to wait for an answer.
    if (run_command({"unzip", "-q", "-o", zip.zip.string(), "-d", out.string()}, &usage) != 0)
      state.SkipWithError("unzip failed");
    // On Linux ru_maxrss is in KiB, the unit status_kib uses, so both peak counters are converted
    // alike.
    peak_kib = std::max(peak_kib, usage.ru_maxrss);
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = static_cast<double>(peak_kib) / 1024.0;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(zip.bytes.size()));
}
// Wall time is needed here because unzip's work is done in a child and is missing from this
// process's CPU time; the install uses it too, so the ratio holds.
BENCHMARK(BM_UnzipQuietSameZip)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
