#include "server/core/blocking_pool.hpp"

#include <algorithm>
#include <thread>

namespace kestu::server {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace kestu::server
