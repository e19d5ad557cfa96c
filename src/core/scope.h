#pragma once

#include <utility>

namespace core {

// Runs a clean-up when the enclosing scope ends; clean-ups declared later run first.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (active_) f_();
  }
  void Release() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

}  // namespace core
