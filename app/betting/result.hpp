#pragma once
// The outcome of a market operation a viewer asked for: a value, or a refusal whose
// reason is a short lower-case text without a closing full stop, ready to be said in
// chat as "@{display} {reason}.".

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace kerbcall {

struct Refusal {
  std::string reason;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Refusal refusal) : v_(std::move(refusal)) {}

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  // The value; throws std::logic_error on a refusal.
  const T& value() const {
    if (!ok()) throw std::logic_error("refused: " + std::get<Refusal>(v_).reason);
    return std::get<T>(v_);
  }
  T& value() {
    if (!ok()) throw std::logic_error("refused: " + std::get<Refusal>(v_).reason);
    return std::get<T>(v_);
  }
  const T* operator->() const { return &value(); }
  const T& operator*() const { return value(); }

  // The refusal text; empty when the operation succeeded.
  const std::string& reason() const {
    static const std::string none;
    return ok() ? none : std::get<Refusal>(v_).reason;
  }

 private:
  std::variant<T, Refusal> v_;
};

}  // namespace kerbcall
