#pragma once
// The application handle: a cheap copyable reference to the process's one registry of
// managed state values (keyed by type), its task runtime and its main loop.

#include <any>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>

#include <boost/core/demangle.hpp>

#include "shell/panic.h"

namespace shell {

class Runtime;

// How a value is named in the registry's panics. A type says it with a static `kStateName`,
// or a specialisation with a `value` (for what cannot hold a member, such as an enum); other
// types go by their C++ name.
template <class T>
struct StateName {};

template <class T>
std::string type_name() {
  if constexpr (requires { T::kStateName; })
    return std::string(T::kStateName);
  else if constexpr (requires { StateName<T>::value; })
    return std::string(StateName<T>::value);
  else
    return boost::core::demangle(typeid(T).name());
}

class StateRegistry {
 public:
  // Registers a value of type T built from args. Returns false (and keeps the first value)
  // when T is already registered.
  template <class T, class... Args>
  bool manage(Args&&... args) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
    if (!inserted) return false;
    it->second = std::make_shared<T>(std::forward<Args>(args)...);
    return true;
  }

  // Like manage, but a second registration is fatal.
  template <class T, class... Args>
  T& manage_once(Args&&... args) {
    if (!manage<T>(std::forward<Args>(args)...))
      panic("state " + type_name<T>() + " registered twice");
    return state<T>();
  }

  // Strict lookup: a missing value is a panic.
  template <class T>
  T& state() const {
    if (T* v = try_state<T>()) return *v;
    panic("state() called before manage() for " + type_name<T>());
  }

  template <class T>
  T* try_state() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second).get();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

struct AppInner {
  // Declared first so it goes last: registered values (the page host, say) still use the
  // runtime's executors while they are destroyed.
  std::shared_ptr<Runtime> runtime;
  StateRegistry registry;
};

class App {
 public:
  App() : inner_(std::make_shared<AppInner>()) {}
  explicit App(std::shared_ptr<Runtime> runtime) : App() { inner_->runtime = std::move(runtime); }

  template <class T, class... Args>
  bool manage(Args&&... args) const { return inner_->registry.manage<T>(std::forward<Args>(args)...); }
  template <class T, class... Args>
  T& manage_once(Args&&... args) const { return inner_->registry.manage_once<T>(std::forward<Args>(args)...); }
  template <class T>
  T& state() const { return inner_->registry.state<T>(); }
  template <class T>
  T* try_state() const { return inner_->registry.try_state<T>(); }

  Runtime& runtime() const { return *inner_->runtime; }
  bool has_runtime() const { return inner_->runtime != nullptr; }

 private:
  friend class WeakApp;
  explicit App(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<AppInner> inner_;
};

// A handle that does not keep the application alive: for what the registry itself holds, which
// would otherwise keep its own registry alive.
class WeakApp {
 public:
  explicit WeakApp(const App& app) : inner_(app.inner_) {}
  // The application, or none once it is gone.
  std::optional<App> lock() const {
    if (auto inner = inner_.lock()) return App(std::move(inner));
    return std::nullopt;
  }

 private:
  std::weak_ptr<AppInner> inner_;
};

}  // namespace shell
