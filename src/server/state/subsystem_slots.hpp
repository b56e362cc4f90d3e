#pragma once
// The state of the subsystems above the application state (Dungeondraft packs, effects,
// generator jobs), kept by it without knowing their types. Each subsystem reaches its own
// through an accessor of its folder, which makes it on first use; the slots live as long as
// the application state.

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>

namespace kestu::server {

class SubsystemSlots {
 public:
  // The one `T` of this state, made on the first call.
  template <class T>
  T& get() {
    std::lock_guard lock(mutex_);
    std::shared_ptr<void>& slot = slots_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> slots_;
};

}  // namespace kestu::server
