#pragma once
// What the server logs while a test runs, kept for the test to read: while a CapturedLog
// lives, spdlog's default logger (the one named_logger falls back to in tests) writes into a
// ring of recent lines.

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace kestu::test_support {

struct CapturedLog {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();

  CapturedLog() { spdlog::set_default_logger(std::make_shared<spdlog::logger>("captured", sink)); }
  ~CapturedLog() { spdlog::set_default_logger(previous); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // How many captured lines hold `text`.
  int count(std::string_view text) const {
    int found = 0;
    for (const auto& line : sink->last_formatted())
      if (line.find(text) != std::string::npos) ++found;
    return found;
  }
  bool holds(std::string_view text) const { return count(text) > 0; }
};

}  // namespace kestu::test_support
