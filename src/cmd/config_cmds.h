// The config commands' fixed text, exposed for tests.
#pragma once

#include <string_view>

namespace halyx::cmd {

// The text `config init` writes.
std::string_view starterConfig();

}  // namespace halyx::cmd
