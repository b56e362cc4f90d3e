#pragma once
// Which threads are the runtime's workers while they serve. A worker only reads, parses and
// writes sockets; work that may wait on the disk (SQLite above all) checks, in debug builds,
// that it is not on one.

namespace kestu::server {

// Marks the calling thread as a runtime worker while it lives (a worker's whole run, or the
// start-up thread's time of serving).
class RuntimeThreadMark {
 public:
  RuntimeThreadMark();
  ~RuntimeThreadMark();
  RuntimeThreadMark(const RuntimeThreadMark&) = delete;
  RuntimeThreadMark& operator=(const RuntimeThreadMark&) = delete;

 private:
  bool was_marked_;
};

bool on_runtime_thread();

}  // namespace kestu::server
