// An owned heap value with value semantics, for the recursive members of the
// plan and expression trees: copying a Box copies the value it holds, so a
// whole tree is copied deeply by its ordinary copy constructor.
#ifndef VELKORA_PLAN_BOX_H_
#define VELKORA_PLAN_BOX_H_

#include <memory>
#include <type_traits>
#include <utility>

namespace velkora::query {

// A Box always holds a value, except after it has been moved from (then it
// may only be destroyed or assigned to).
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  // From anything a T is made from, so that a tree can be spelled in one
  // expression: ScoreExpr::Add{ScoreExpr::Lit{1.0}, ScoreExpr::Lit{2.0}}.
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Box> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             std::is_convertible_v<U &&, T>)
  Box(U&& value) : p_(std::make_unique<T>(std::forward<U>(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& get() { return *p_; }
  const T& get() const { return *p_; }

  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace velkora::query

#endif  // VELKORA_PLAN_BOX_H_
