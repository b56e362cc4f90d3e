#include "server/core/serial_thread.hpp"

#include <pthread.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kestu::server {

namespace asio = boost::asio;

struct SerialThread::Running {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(context);
  std::thread thread;
};

SerialThread::SerialThread(const char* name) : running_(std::make_unique<Running>()) {
  running_->thread = std::thread([context = &running_->context] { context->run(); });
  pthread_setname_np(running_->thread.native_handle(), name);
}

SerialThread::~SerialThread() {
  running_->keep_running.reset();
  running_->context.stop();
  if (running_->thread.get_id() != std::this_thread::get_id()) {
    running_->thread.join();
    return;
  }
  // Let go of on the thread itself: it ends once this work returns, and its context, still
  // on its stack, is left to it.
  running_->thread.detach();
  (void)running_.release();
}

asio::any_io_executor SerialThread::executor() const { return running_->context.get_executor(); }

}  // namespace kestu::server
