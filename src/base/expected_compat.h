// A small std::expected for compilers whose standard library hides its own: clang before 16 with
// libstdc++ 12 (the fuzzing build). It covers what this code base uses, nothing more; every
// other build uses the library's.
#pragma once

#include <exception>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

namespace std {

// Marks a value as an error, so that expected can tell failure from success even when T and E are
// the same type.
template <class E>
class unexpected {
 public:
  // The constraint keeps this template from taking over copies and moves of unexpected itself.
  template <class G = E>
    requires(!is_same_v<remove_cvref_t<G>, unexpected> && is_constructible_v<E, G>)
  constexpr explicit unexpected(G&& e) : e_(std::forward<G>(e)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

 private:
  E e_;
};
// Deduces E from a by-value argument, so a string literal gives a const char* rather than an
// array.
template <class E>
unexpected(E) -> unexpected<E>;

// Thrown by value() when there is no value; it owns a copy of the error, which therefore outlives
// the expected it came from.
template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E e) : e_(std::move(e)) {}
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
  const E& error() const& noexcept { return e_; }

 private:
  E e_;
};

// Holds either a T or an E in one union, with has_ telling which is alive. Every constructor and
// assignment must set has_ to match the member it builds, because the destructor and all later
// access go by it.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  // Default construction means success with a value-initialized T, not an error.
  constexpr expected() : has_(true) { ::new (std::addressof(v_)) T(); }
  expected(const expected& o) : has_(o.has_) {
    if (has_) ::new (std::addressof(v_)) T(o.v_);
    else ::new (std::addressof(e_)) E(o.e_);
  }
  // The source keeps its has_, so its moved-from member is still destroyed by its own destructor.
  expected(expected&& o) noexcept(is_nothrow_move_constructible_v<T>) : has_(o.has_) {
    if (has_) ::new (std::addressof(v_)) T(std::move(o.v_));
    else ::new (std::addressof(e_)) E(std::move(o.e_));
  }
  // Converts from an expected of other types, building whichever side the source holds. The same
  // type is excluded so that the ordinary copy constructor handles it.
  template <class U, class G>
    requires(!is_same_v<expected<U, G>, expected> && is_constructible_v<T, const U&>)
  expected(const expected<U, G>& o) : has_(o.has_value()) {
    if (has_) ::new (std::addressof(v_)) T(*o);
    else ::new (std::addressof(e_)) E(o.error());
  }
  template <class U, class G>
    requires(!is_same_v<expected<U, G>, expected> && is_constructible_v<T, U &&>)
  expected(expected<U, G>&& o) : has_(o.has_value()) {
    if (has_) ::new (std::addressof(v_)) T(std::move(*o));
    else ::new (std::addressof(e_)) E(std::move(o.error()));
  }
  // Implicit, so a function can simply return its value. Types with a nested error_type are shut
  // out: another expected must go through the converting constructors, which carry its error over,
  // instead of being taken as a value.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> &&
             !is_same_v<remove_cvref_t<U>, in_place_t> && is_constructible_v<T, U> &&
             !requires { typename remove_cvref_t<U>::error_type; })
  constexpr expected(U&& v) : has_(true) {
    ::new (std::addressof(v_)) T(std::forward<U>(v));
  }
  template <class G>
  constexpr expected(const unexpected<G>& u) : has_(false) {
    ::new (std::addressof(e_)) E(u.error());
  }
  // Lets a function return the result of Fail directly, whatever its T is.
  template <class G>
  constexpr expected(unexpected<G>&& u) : has_(false) {
    ::new (std::addressof(e_)) E(std::move(u).error());
  }
  ~expected() { destroy(); }

  // Source and target may hold different members, so the old one is destroyed and the new one
  // built in place. Without the self check, destroy would end the very object about to be copied.
  expected& operator=(const expected& o) {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (has_) ::new (std::addressof(v_)) T(o.v_);
      else ::new (std::addressof(e_)) E(o.e_);
    }
    return *this;
  }
  expected& operator=(expected&& o) noexcept(is_nothrow_move_constructible_v<T>) {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (has_) ::new (std::addressof(v_)) T(std::move(o.v_));
      else ::new (std::addressof(e_)) E(std::move(o.e_));
    }
    return *this;
  }
  // Another expected does not match here; it is first converted by a constructor and then
  // move-assigned.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && is_constructible_v<T, U> &&
             !requires { typename remove_cvref_t<U>::error_type; })
  expected& operator=(U&& v) {
    destroy();
    has_ = true;
    ::new (std::addressof(v_)) T(std::forward<U>(v));
    return *this;
  }
  // The error arrives by value, so it is already a separate object when destroy ends the old
  // contents.
  template <class G>
  expected& operator=(unexpected<G> u) {
    destroy();
    has_ = false;
    ::new (std::addressof(e_)) E(std::move(u).error());
    return *this;
  }
  // Works from either state: a held error is destroyed just as a held value is.
  template <class... Args>
  T& emplace(Args&&... args) {
    destroy();
    has_ = true;
    ::new (std::addressof(v_)) T(std::forward<Args>(args)...);
    return v_;
  }

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  // Unlike value(), the arrow and star operators do not test has_; the caller must have done so,
  // or they reach a union member that is not alive.
  constexpr T* operator->() noexcept { return std::addressof(v_); }
  constexpr const T* operator->() const noexcept { return std::addressof(v_); }
  constexpr T& operator*() & noexcept { return v_; }
  constexpr const T& operator*() const& noexcept { return v_; }
  constexpr T&& operator*() && noexcept { return std::move(v_); }
  T& value() & {
    check();
    return v_;
  }
  const T& value() const& {
    check();
    return v_;
  }
  T&& value() && {
    check();
    return std::move(v_);
  }
  // Valid only while has_ is false, and likewise unchecked.
  constexpr E& error() & noexcept { return e_; }
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }
  // Copies the held value, leaving this object unchanged; the fallback is converted to T only when
  // an error is held.
  template <class U>
  T value_or(U&& d) const& {
    return has_ ? v_ : static_cast<T>(std::forward<U>(d));
  }

 private:
  void check() const {
    if (!has_) throw bad_expected_access<E>(e_);
  }
  // Ends the live member but leaves has_ as it was, so except in the destructor the caller must
  // build a new member and set has_ at once.
  void destroy() {
    if (has_) v_.~T();
    else e_.~E();
  }
  // A union does not construct or destroy members with constructors of their own, hence the
  // placement new and destroy calls throughout.
  union {
    T v_;
    E e_;
  };
  bool has_;
};

// Success without a value, the form behind Status. Only an error is ever stored, so e_ is alive
// exactly when has_ is false and success needs no construction or cleanup.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // This is what the empty braces in Ok() reach: success, with e_ left unbuilt.
  constexpr expected() noexcept : has_(true) {}
  expected(const expected& o) : has_(o.has_) {
    if (!has_) ::new (std::addressof(e_)) E(o.e_);
  }
  expected(expected&& o) noexcept : has_(o.has_) {
    if (!has_) ::new (std::addressof(e_)) E(std::move(o.e_));
  }
  template <class G>
  constexpr expected(const unexpected<G>& u) : has_(false) {
    ::new (std::addressof(e_)) E(u.error());
  }
  template <class G>
  constexpr expected(unexpected<G>&& u) : has_(false) {
    ::new (std::addressof(e_)) E(std::move(u).error());
  }
  ~expected() { destroy(); }
  expected& operator=(const expected& o) {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (!has_) ::new (std::addressof(e_)) E(o.e_);
    }
    return *this;
  }
  // Going from error to success only destroys e_; going the other way only builds it.
  expected& operator=(expected&& o) noexcept {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (!has_) ::new (std::addressof(e_)) E(std::move(o.e_));
    }
    return *this;
  }
  template <class G>
  expected& operator=(unexpected<G> u) {
    destroy();
    has_ = false;
    ::new (std::addressof(e_)) E(std::move(u).error());
    return *this;
  }
  // Turns a held error into success; on an object that is already successful it changes nothing.
  void emplace() noexcept {
    destroy();
    has_ = true;
  }

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  // Does nothing, even on an error; value() is the form that throws.
  constexpr void operator*() const noexcept {}
  void value() const {
    if (!has_) throw bad_expected_access<E>(e_);
  }
  constexpr E& error() & noexcept { return e_; }
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

 private:
  void destroy() {
    if (!has_) e_.~E();
  }
  union {
    E e_;
  };
  bool has_;
};

}  // namespace std
