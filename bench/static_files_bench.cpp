// The web client's small files as the folder service answers them, without the network: the
// index page (969 bytes) by its own path and as the answer to a client-side page, each answer
// from the held copy after the first, with the one stat that tells the copy is still the file.
// bench/load_vs_nginx.py measures the same files over real connections.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/http/static_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestu::server;

struct WebRoot {
  fs::path folder = fs::temp_directory_path() / ("kestu-static-bench-" + std::to_string(::getpid()));
  WebRoot() {
    fs::create_directories(folder);
    std::ofstream(folder / "index.html") << std::string(969, 'x');
  }
  ~WebRoot() { fs::remove_all(folder); }
};

void answer_repeatedly(benchmark::State& state, const std::string& path) {
  WebRoot root;
  http::Service service = http::web_client_service(root.folder);
  boost::asio::io_context runtime;
  http::Request request;
  request.method = "GET";
  request.path = path;
  request.headers.add("accept-encoding", "gzip, deflate, br");
  for (auto _ : state) {
    std::size_t sent = 0;
    boost::asio::co_spawn(runtime, service(request, path), [&](std::exception_ptr, http::Response response) {
      sent = response.body.size();
    });
    runtime.run();
    runtime.restart();
    if (sent != 969) throw std::runtime_error("the index page was not answered from memory");
    benchmark::DoNotOptimize(sent);
  }
}

void BM_StaticHeldIndexPage(benchmark::State& state) { answer_repeatedly(state, "/index.html"); }
void BM_StaticClientPageFallback(benchmark::State& state) { answer_repeatedly(state, "/scenes/no-such-page"); }

BENCHMARK(BM_StaticHeldIndexPage);
BENCHMARK(BM_StaticClientPageFallback);

}  // namespace
