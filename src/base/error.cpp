/*
 * Wrapping links a copy of the inner error behind the new message, and Is follows those links
 * inward, comparing sentinels by address.
 */
#include "base/error.h"

namespace halyx::base {

Error Error::Wrap(std::string_view format) const& {
  Error out;
  out.message_.reserve(format.size() + message_.size());
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'w') {
      out.message_ += message_;
      ++i;
    } else {
      out.message_ += format[i];
    }
  }
  // The wrapper has no identity of its own; Is reaches the inner one through this link.
  out.cause_ = std::make_shared<const Error>(*this);
  return out;
}

bool Is(const Error& err, const Sentinel& id) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->id() == &id) return true;
  }
  return false;
}

}  // namespace halyx::base
