#pragma once
// Set-up pieces many tests share: a scratch folder of their own, and running a coroutine to its end.

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kestu::test_support {

// A fresh, empty folder under the system's temporary folder, removed with everything in it at
// the end. The name holds the process id and a counter, so tests running side by side never
// share one.
struct ScratchFolder {
  std::filesystem::path path;

  explicit ScratchFolder(std::string_view tag = "test") {
    static std::atomic<unsigned> counter{0};
    path = std::filesystem::temp_directory_path() /
           ("kestu-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
};

// Runs a coroutine to its end on a runtime of its own. The runtime is kept busy until then: a
// job on the blocking pool is no work of the runtime's own, and would otherwise find it stopped
// when it comes back.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context runtime;
  auto busy = boost::asio::make_work_guard(runtime);
  auto future = boost::asio::co_spawn(runtime, std::move(task), boost::asio::use_future);
  std::thread worker([&runtime] { runtime.run(); });
  future.wait();
  busy.reset();
  worker.join();
  return future.get();
}

}  // namespace kestu::test_support
