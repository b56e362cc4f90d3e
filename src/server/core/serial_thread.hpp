#pragma once
// A thread of its own that runs the work posted to it one piece at a time, in the order it
// was posted. The running world's work (its op engine and commits, the fan-out of its
// batches, its entry texts) runs on one, so that no runtime thread waits for SQLite and no
// world work waits behind the blocking pool's long jobs.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace kestu::server {

class SerialThread {
 public:
  // The thread starts at once, under `name` (at most 15 bytes) in the system's thread list.
  explicit SerialThread(const char* name);
  // Work still queued is dropped; the thread is joined.
  ~SerialThread();
  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;

  boost::asio::any_io_executor executor() const;

 private:
  struct Running;
  std::unique_ptr<Running> running_;
};

}  // namespace kestu::server
