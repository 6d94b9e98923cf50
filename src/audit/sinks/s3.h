// The Amazon S3 client of the S3 sink: AWS credentials from the standard sources and one
// PutObject per upload, signed by libcurl (Signature Version 4).
#pragma once

#include <memory>
#include <string>

#include "audit/sinks/cloud.h"
#include "audit/sinks/object.h"
#include "base/time.h"

namespace halyx::sinks {

struct AwsCredentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  base::Time Expires;  // zero: does not expire
  std::string Source;  // where they came from, for the log
};

// The standard chain, first match wins: AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY (and
// AWS_SESSION_TOKEN); the shared credentials and config files (AWS_SHARED_CREDENTIALS_FILE,
// AWS_CONFIG_FILE, ~/.aws) for AWS_PROFILE or "default"; the container endpoint
// (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI / _FULL_URI with the authorization token); the
// instance metadata service (IMDSv2; off with AWS_EC2_METADATA_DISABLED=true). Blocks.
base::Result<AwsCredentials> ResolveAwsCredentials(const EnvLookup& env);

struct S3ClientOptions {
  std::string Region;
  // A custom endpoint (AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL) takes path-style addresses.
  std::string Endpoint;
  AwsCredentials Credentials;
  EnvLookup Env;  // for refreshing temporary credentials
};

std::unique_ptr<ObjectUploader> NewS3Uploader(S3ClientOptions opts, net::HttpClient* http);

// The object's address: path-style on a custom endpoint (or a bucket name with dots),
// virtual-hosted on AWS.
std::string S3ObjectURL(const S3ClientOptions& opts, std::string_view bucket, std::string_view key);

}  // namespace halyx::sinks
