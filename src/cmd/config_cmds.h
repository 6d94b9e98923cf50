// The YAML rendering behind `config show`, exposed for tests.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace halyx::cmd {

// The configuration as one YAML document with two-blank indentation: keys in schema order, empty
// values left out except the keys that are always written, durations in duration syntax, times
// as RFC 3339. Load reads the result back to the same configuration.
std::string renderConfigYAML(const config::Config& cfg);

// A copy with API key hashes, webhook header values and the Redis URL's password replaced by
// "<redacted>".
config::Config maskSecrets(const config::Config& cfg);

// A scalar as YAML text: plain when that reads back as the same string, else double-quoted.
std::string yamlScalar(std::string_view s);

// The text `config init` writes.
std::string_view starterConfig();

}  // namespace halyx::cmd
