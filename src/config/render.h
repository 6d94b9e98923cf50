// The configuration written back as YAML, for showing the effective settings to an operator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace halyx::config {

// One YAML document with two-space indentation: keys in schema order under their YAML names,
// empty values left out except the keys that are always shown, durations in duration syntax,
// timestamps as RFC 3339. Scalars are plain unless a YAML reader could take them for another
// type or for syntax. Loading the text gives back the same effective configuration.
std::string RenderYAML(const Config& c);

// One YAML document holding only `keys:` with the entries as `auth.keys` takes them (an empty list
// when none), for the key commands to print. Timestamps are plain RFC 3339, which loads back as a
// timestamp.
std::string RenderKeysYAML(const std::vector<AuthKey>& keys);

// Every key RenderYAML can write, in schema order, as a path: nested keys joined by ".", the
// elements of a list of records as "[]" (audit.sinks[].tls.ca_file). Lists of strings and
// free-form maps are single keys.
std::vector<std::string> SchemaKeyPaths();

// A copy fit to show: API key hashes that are set and every audit sink header value read
// "<redacted>", and every URL (upstreams, the Redis store, OAuth, telemetry endpoints, sinks) is
// masked by base::MaskURL. Nothing else changes.
Config MaskSecrets(const Config& c);

}  // namespace halyx::config
