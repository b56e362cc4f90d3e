/*
 * Keeps one flag per thread; a mark restores the value it found, so nested marks work.
 */
#include "server/core/runtime_thread.hpp"

namespace kestu::server {

namespace {
thread_local bool runtime_thread = false;
}

RuntimeThreadMark::RuntimeThreadMark() : was_marked_(runtime_thread) { runtime_thread = true; }

RuntimeThreadMark::~RuntimeThreadMark() { runtime_thread = was_marked_; }

bool on_runtime_thread() { return runtime_thread; }

}  // namespace kestu::server
