// The configuration written back as YAML, for showing the effective settings to an operator.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace halyx::config {

// One YAML document with two-space indentation: keys in schema order under their YAML names,
// empty values left out except the keys that are always shown, durations in duration syntax,
// timestamps as RFC 3339. Unless `unmask`, API key hashes, every audit sink header value and the
// password of the Redis URL read "<redacted>". Loading the unmasked text gives back the same
// effective configuration.
std::string RenderYAML(const Config& c, bool unmask);

// The Redis URL with the password of its user part replaced by "<redacted>"; unchanged when it
// carries none.
std::string RedactURLPassword(std::string_view url);

}  // namespace halyx::config
