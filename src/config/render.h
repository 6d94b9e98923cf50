// The configuration written back as YAML, for showing the effective settings to an operator.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace halyx::config {

// One YAML document with two-space indentation: keys in schema order under their YAML names,
// empty values left out except the keys that are always shown, durations in duration syntax,
// timestamps as RFC 3339. Scalars are plain unless a YAML reader could take them for another
// type or for syntax. Loading the text gives back the same effective configuration.
std::string RenderYAML(const Config& c);

// A copy fit to show: API key hashes that are set, every audit sink header value and the password
// of the Redis URL read "<redacted>". Nothing else changes.
Config MaskSecrets(const Config& c);

// The URL with the password of its user part replaced by "<redacted>"; unchanged when it carries
// none.
std::string RedactURLPassword(std::string_view url);

}  // namespace halyx::config
