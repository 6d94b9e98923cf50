/*
 * Runs MaskURL over URLs, bare authorities and plain text and compares the whole result. The
 * password of the user part and the values of credential-like query names are replaced by a
 * marker, and the text around them has to come back byte for byte.
 */
#include "base/url_mask.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halyx::base {
namespace {

TEST(MaskURL, PasswordsAndCredentialQueryValues) {
  struct Case {
    std::string in, want;
  };
  // The password runs from the first colon of the user part to the last @ of the authority, so
  // u:p@ss:w@rd@h keeps just u and h, while a colon and @ in the path are left alone. An empty
  // password is still marked, an empty query value is not. A query name counts whole or after a
  // separator such as _ or -, which lets monkey, tokens and keyring through. A # ends the query,
  // and what follows stays as it is.
  const std::vector<Case> cases = {
      // The password of the user part, however the authority is spelled.
      {"redis://user:pw@h:6379/0", "redis://user:<redacted>@h:6379/0"},
      {"rediss://:p%40ss@h", "rediss://:<redacted>@h"},
      {"redis://u:p@ss:w@rd@h/0?x=a@b", "redis://u:<redacted>@h/0?x=a@b"},
      {"redis://u:@h", "redis://u:<redacted>@h"},
      {"u:pw@h:6379", "u:<redacted>@h:6379"},
      {"//u:pw@h", "//u:<redacted>@h"},
      {"https://u:pw@[::1]:8443/jwks", "https://u:<redacted>@[::1]:8443/jwks"},
      {"HTTPS://u:pw@h#frag", "HTTPS://u:<redacted>@h#frag"},
      // Nothing to hide: byte for byte.
      {"redis://user@h:6379", "redis://user@h:6379"},
      {"redis://h:6379/0", "redis://h:6379/0"},
      {"redis://h/path:x@y", "redis://h/path:x@y"},
      {"https://h/p?q=1&page=2#token=x", "https://h/p?q=1&page=2#token=x"},
      {"not a url", "not a url"},
      {"", ""},
      // Query values whose names say credential, in any letter case, bare or as a suffix.
      {"redis://h:6379/0?password=x@y", "redis://h:6379/0?password=<redacted>"},
      {"https://h/hook?token=abc", "https://h/hook?token=<redacted>"},
      {"https://h/hook?a=1&Token=abc&b=2", "https://h/hook?a=1&Token=<redacted>&b=2"},
      {"https://h/?key=1&secret=2&sig=3&signature=4&apikey=5&api_key=6&access_token=7",
       "https://h/?key=<redacted>&secret=<redacted>&sig=<redacted>&signature=<redacted>"
       "&apikey=<redacted>&api_key=<redacted>&access_token=<redacted>"},
      {"https://b.s3/o?X-Amz-Signature=ff&X-Amz-Date=1&client_secret=s&x.api-key=k",
       "https://b.s3/o?X-Amz-Signature=<redacted>&X-Amz-Date=1&client_secret=<redacted>"
       "&x.api-key=<redacted>"},
      {"https://h/?token=&tokens=1&monkey=2&keyring=3", "https://h/?token=&tokens=1&monkey=2&keyring=3"},
      {"https://h/?token=a#sig=b", "https://h/?token=<redacted>#sig=b"},
      {"https://u:pw@h/x?sig=1", "https://u:<redacted>@h/x?sig=<redacted>"},
  };
  for (const auto& tc : cases) EXPECT_EQ(MaskURL(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace halyx::base
