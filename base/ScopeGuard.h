// Cleanup on every return path without exceptions or allocation.
//
//   auto Unregister = ScopeExit([&] { MmiHandlerUnRegister(Handle); });
//   ...
//   Unregister.Cancel();   // keep the registration on success
#pragma once

#include <utility>

template <typename Callable>
class [[nodiscard]] ScopeGuard {
public:
  explicit ScopeGuard(Callable Action) : Undo(std::move(Action)) {}
  ScopeGuard(const ScopeGuard &) = delete;
  ScopeGuard &operator=(const ScopeGuard &) = delete;
  ~ScopeGuard() {
    if (Armed) {
      Undo();
    }
  }
  void Cancel() { Armed = false; }

private:
  Callable Undo;
  bool Armed = true;
};

template <typename Callable>
ScopeGuard<Callable> ScopeExit(Callable Action) {
  return ScopeGuard<Callable>(std::move(Action));
}
