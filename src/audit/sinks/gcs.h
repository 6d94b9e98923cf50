// The Google Cloud Storage client of the GCS sink: Application Default Credentials and the JSON
// API's media upload.
#pragma once

#include <memory>
#include <string>

#include "audit/sinks/cloud.h"
#include "audit/sinks/object.h"

namespace halyx::sinks {

// Where access tokens come from.
struct GoogleCredentials {
  enum class Kind { kNone, kServiceAccount, kAuthorizedUser, kMetadata };
  Kind kind = Kind::kNone;
  std::string Source;  // for the log: the file, or "metadata server"
  // Service account: client_email, private_key (PEM), private_key_id, token_uri.
  std::string ClientEmail;
  std::string PrivateKeyPEM;
  std::string PrivateKeyID;
  // Authorized user: client_id, client_secret, refresh_token.
  std::string ClientID;
  std::string ClientSecret;
  std::string RefreshToken;
  // Both file kinds: the token endpoint (the file's token_uri, else Google's).
  std::string TokenURI;
  std::string MetadataHost;  // metadata server
};

// Application Default Credentials: GOOGLE_APPLICATION_CREDENTIALS, then gcloud's well-known
// file, then the metadata server (GCE_METADATA_HOST). With STORAGE_EMULATOR_HOST set and none of
// them, no credentials (kNone). A key file that cannot be used is an error. Blocks.
base::Result<GoogleCredentials> ResolveGoogleCredentials(const EnvLookup& env);

// The RS256-signed JWT a service account exchanges for a token (RFC 7523).
base::Result<std::string> SignServiceAccountAssertion(const GoogleCredentials& creds,
                                                      int64_t issued_unix);

// storage_base: "https://storage.googleapis.com", or the emulator's address.
std::unique_ptr<ObjectUploader> NewGCSUploader(GoogleCredentials creds, std::string storage_base,
                                               net::HttpClient* http);

}  // namespace halyx::sinks
