// Errors as values: a message, an optional identity that callers compare against, and the
// wrapped cause. Exceptions never cross a package boundary; Result<T> carries failures instead.
#pragma once

#include <expected>
#if !defined(__cpp_lib_expected)
#include "base/expected_compat.h"
#endif
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace halyx::base {

// Identity of a condition that callers must tell apart. Compared by address, so declare each one
// once: `inline const base::Sentinel ErrKeyExpired{"key expired"};`.
struct Sentinel {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error whose message is the sentinel's own text and whose identity is the sentinel.
  explicit Error(const Sentinel& id) : message_(id.text), id_(&id) {}
  Error(const Sentinel& id, std::string message) : message_(std::move(message)), id_(&id) {}
  // An error with identity `id` that wraps `cause`: Is matches both identities.
  Error(const Sentinel& id, std::string message, Error cause)
      : message_(std::move(message)),
        id_(&id),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const Sentinel* id() const { return id_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // Returns an error whose message is `format` with every "%w" replaced by this error's message,
  // and whose cause is this error.
  Error Wrap(std::string_view format) const&;

 private:
  std::string message_;
  const Sentinel* id_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

// Formats a new error with {fmt} syntax.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// For `return base::Fail(...)` from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
template <class... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// Wrap(err, "read config: %w") — see Error::Wrap.
inline Error Wrap(const Error& err, std::string_view format) { return err.Wrap(format); }

// True when err or any error it wraps carries the identity `id`.
bool Is(const Error& err, const Sentinel& id);

}  // namespace halyx::base
