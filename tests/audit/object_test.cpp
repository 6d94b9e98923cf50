// libstdc++ 12's <regex> trips a false -Wmaybe-uninitialized at -O1 with the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "audit/sinks/object.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "audit/sinks/gcs.h"
#include "audit/sinks/s3.h"
#include "audit/sinks_testing.h"
#include "base/random.h"
#include "support/gcs_fake.h"
#include "support/gzip.h"
#include "support/mock_upstream.h"
#include "support/process.h"
#include "support/s3rver.h"

namespace halyx::sinks {
namespace {

using namespace std::chrono_literals;
using testing::IOThread;
using Clock = std::chrono::steady_clock;

std::string line(int i) { return "{\"n\":" + std::to_string(i) + "}\n"; }
std::string batch(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += line(i);
  return out;
}

// 23:05 UTC on 13 December 2026.
const base::Time kFlushTime = base::Time::FromUnixNanos(1797203100LL * 1'000'000'000LL);

// Builds a lookup over a fixed map, so credential tests neither read nor change the process
// environment. The closure owns its map, and a name that is not in it reads as empty, the same as
// a variable set to nothing.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ObjectKeyTest, Layout) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string prefix;
    bool compressed;
    std::string want;
  };
  // The time gives the directories down to the hour, so 23:05 falls under 23. An empty prefix must
  // not leave a leading slash, and a doubled slash inside a prefix shrinks to one.
  const std::vector<Case> cases = {
      {"audit", true, "audit/2026/12/13/23/" + uuid + ".jsonl.gz"},
      {"", false, "2026/12/13/23/" + uuid + ".jsonl"},
      {"a//b", false, "a/b/2026/12/13/23/" + uuid + ".jsonl"},
  };
  for (const auto& c : cases) EXPECT_EQ(ObjectKey(c.prefix, kFlushTime, uuid, c.compressed), c.want);
  // In a random (version 4) UUID the third group starts with 4 and the fourth with 8, 9, a or b;
  // the other digits are free.
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::string a = NewUUID();
  EXPECT_TRUE(std::regex_match(a, v4)) << a;
  EXPECT_NE(a, NewUUID());
}

// Records uploads; fails while `fail` is set.
class FakeUploader : public ObjectUploader {
 public:
  // Both pointers are borrowed: the test's variables must outlive the sink that owns this
  // uploader, so they are declared before it. The flag is read at each upload, which lets a test
  // switch failure on and off between flushes.
  explicit FakeUploader(std::vector<ObjectUploadRequest>* seen, bool* fail) : seen_(seen), fail_(fail) {}
  base::Status Close() override { return base::Ok(); }
  boost::asio::awaitable<base::Status> UploadObject(const ObjectUploadRequest& req, Deadline) override {
    // Returns before recording, so `seen` lists successful uploads only and its size is the number
    // of objects made.
    if (*fail_) co_return base::Fail("s3 upload: unavailable");
    seen_->push_back(req);
    co_return base::Ok();
  }

 private:
  std::vector<ObjectUploadRequest>* seen_;
  bool* fail_;
};

TEST(ObjectSinkTest, FlushesMakeOneObjectEach) {
  IOThread io;
  std::vector<ObjectUploadRequest> seen;
  bool fail = false;
  ObjectSinkConfig cfg;
  cfg.Bucket = "b";
  // The slashes at both ends have to go: the key checked below starts with audit/ and has no empty
  // segment.
  cfg.Prefix = "/audit/";
  cfg.Compress = true;
  cfg.ObjectLock = true;
  auto sink = NewObjectSink("s3", cfg, std::make_unique<FakeUploader>(&seen, &fail),
                            [] { return kFlushTime; });
  EXPECT_EQ(sink->Name(), "s3");
  ASSERT_TRUE(io.Run(sink->Flush(Clock::now() + 1s)));
  EXPECT_TRUE(seen.empty());  // nothing buffered, no object
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sink->Push(line(i)));
  fail = true;
  EXPECT_FALSE(io.Run(sink->Flush(Clock::now() + 1s)));
  fail = false;
  // Pushed after the failure, so the next flush must send the three kept lines and these two as
  // one object, in that order.
  for (int i = 3; i < 5; ++i) ASSERT_TRUE(sink->Push(line(i)));
  ASSERT_TRUE(io.Run(sink->Flush(Clock::now() + 1s)));
  ASSERT_TRUE(sink->Push(line(5)));
  ASSERT_TRUE(io.Run(sink->Flush(Clock::now() + 1s)));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(testsupport::Gunzip(*seen[0].Body), batch(0, 5));  // the failed batch, then what came after
  EXPECT_EQ(testsupport::Gunzip(*seen[1].Body), batch(5, 6));
  const std::regex key("^audit/2026/12/13/23/[0-9a-f-]{36}\\.jsonl\\.gz$");
  EXPECT_TRUE(std::regex_match(seen[0].Key, key)) << seen[0].Key;
  EXPECT_NE(seen[0].Key, seen[1].Key);
  // Twenty characters are exactly audit/2026/12/13/23/, so both keys share the directory and
  // differ only in the UUID after it.
  EXPECT_EQ(seen[0].Key.substr(0, 20), seen[1].Key.substr(0, 20));
  EXPECT_EQ(seen[0].ContentType, "application/gzip");
  EXPECT_TRUE(seen[0].ObjectLock);
  // No retention is configured, so the default applies: 2555 days, which is 7 * 365, counted from
  // the sink's clock.
  EXPECT_EQ(seen[0].RetainUntil, kFlushTime.Add(std::chrono::hours(24 * 2555)));
}

TEST(ObjectSinkTest, PlainObjectsAndDefaultCapacity) {
  IOThread io;
  std::vector<ObjectUploadRequest> seen;
  bool fail = false;
  auto sink = NewObjectSink("gcs", {}, std::make_unique<FakeUploader>(&seen, &fail),
                            [] { return kFlushTime; });
  // The default capacity is 10000 lines, so the last of these 10001 pushes is refused; the cast
  // discards that expected error.
  for (int i = 0; i < 10001; ++i) (void)sink->Push(line(i));
  ASSERT_TRUE(io.Run(sink->Flush(Clock::now() + 1s)));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen[0].Body, batch(0, 10000));
  EXPECT_EQ(seen[0].ContentType, "application/x-ndjson");
  EXPECT_EQ(seen[0].Key.substr(0, 5), "2026/");
  // The key ends right after .jsonl: without compression no .gz may follow, and the content type
  // changes with it.
  EXPECT_EQ(seen[0].Key.substr(seen[0].Key.size() - 6), ".jsonl");
  EXPECT_FALSE(seen[0].ObjectLock);
  // The sink is reached through its interface, so the count needs a cast; the reference form
  // throws if the sink does not report drops, which fails the test.
  EXPECT_EQ(dynamic_cast<DropReporter&>(*sink).DroppedRecords(), 1u);
}

TEST(AwsCredentialsTest, Chain) {
  // The default shared credentials file is looked up under HOME, so pointing HOME here keeps the
  // developer's own files out of the test.
  const std::string dir = ::testing::TempDir() + "/aws-creds";
  std::filesystem::create_directories(dir + "/.aws");
  std::ofstream(dir + "/.aws/credentials") << "[default]\naws_access_key_id = FILEKEY\n"
                                              "aws_secret_access_key = filesecret\n\n"
                                              "[ops]\naws_access_key_id=OPSKEY\n"
                                              "aws_secret_access_key=opssecret\n";
  // Sections in the config file are headed "profile NAME", while the credentials file uses the
  // bare name. The audit profile exists only here, so finding it proves that the search goes on
  // past the first file.
  std::ofstream(dir + "/config") << "[profile audit]\naws_access_key_id = CFGKEY\n"
                                    "aws_secret_access_key = cfgsecret\naws_session_token = tok\n";
  testsupport::MockUpstream container;
  container.SetScript([](const testsupport::RecordedRequest& r) {
    testsupport::MockReply reply;
    // Keys are given out only when the authorization token arrives as sent in the case's
    // environment; otherwise the empty object makes resolution fail.
    reply.body = r.Header("Authorization") == "secret-token"
                     ? R"({"AccessKeyId":"TASKKEY","SecretAccessKey":"tasksecret","Token":"t","Expiration":"2099-01-01T00:00:00Z"})"
                     : "{}";
    return reply;
  });
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string key;  // empty: fails
    std::string source;
  };
  // Cases follow the order of the chain. The first also sets HOME to a directory with a usable
  // file, so it shows that the environment wins over files. The last two must fail, once with
  // instance metadata switched off and once with its endpoint unreachable.
  const std::vector<Case> cases = {
      {"environment", {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"HOME", dir}},
       "ENVKEY", "environment"},
      {"default profile", {{"HOME", dir}}, "FILEKEY", "shared credentials file"},
      {"named profile", {{"HOME", dir}, {"AWS_PROFILE", "ops"}}, "OPSKEY", "shared credentials file"},
      {"config file profile",
       {{"HOME", dir}, {"AWS_PROFILE", "audit"}, {"AWS_CONFIG_FILE", dir + "/config"}},
       "CFGKEY", "shared config file"},
      {"container",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", container.URL() + "/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "secret-token"}},
       "TASKKEY", "container credentials"},
      {"nothing", {{"AWS_EC2_METADATA_DISABLED", "true"}}, "", ""},
      {"instance metadata down",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1"}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveAwsCredentials(envOf(c.env));
    // An empty key marks a case that must fail; the message has to be the general one, whichever
    // source was tried last.
    if (c.key.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message().find("no AWS credentials found"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->AccessKeyID, c.key);
    EXPECT_EQ(got->Source, c.source);
  }
}

TEST(S3UploadTest, SignedPutCarriesObjectLockAndIntegrityHeaders) {
  IOThread io;
  testsupport::MockUpstream store;
  store.Always(testsupport::MockReply{200, {}, ""});
  S3ClientOptions opts;
  opts.Region = "eu-west-1";
  opts.Endpoint = store.URL();
  opts.Credentials = {"AKIDEXAMPLE", "secret", "session", base::Time{}, "test"};
  // The first four values are bucket, prefix, compression and object lock, in the order the struct
  // declares them.
  auto sink = NewObjectSink("s3", {"bucket", "audit", true, true, 0, 0, 0},
                            NewS3Uploader(opts, nullptr), [] { return kFlushTime; });
  ASSERT_TRUE(sink->Push(line(1)));
  ASSERT_TRUE(io.Run(sink->Flush(Clock::now() + 5s)));
  auto reqs = store.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "PUT");
  // With a custom endpoint the bucket is the first part of the path and not of the host name.
  EXPECT_TRUE(std::regex_match(r.target, std::regex("^/bucket/audit/2026/12/13/23/[0-9a-f-]{36}\\.jsonl\\.gz$")))
      << r.target;
  EXPECT_EQ(r.Header("x-amz-object-lock-mode"), "GOVERNANCE");
  // 2555 days after 13 December 2026 is two days short of seven calendar years, because 29
  // February falls in both 2028 and 2032.
  EXPECT_EQ(r.Header("x-amz-object-lock-retain-until-date"), "2033-12-11T23:05:00Z");
  // Both digests are compared with those of the body as received, so they must be taken after
  // compression, over the bytes that are really sent.
  EXPECT_EQ(r.Header("Content-MD5"), Base64Std(MD5(r.body)));
  EXPECT_EQ(r.Header("x-amz-content-sha256"), base::HexEncode(SHA256(r.body)));
  EXPECT_EQ(r.Header("x-amz-security-token"), "session");
  EXPECT_EQ(r.Header("Content-Type"), "application/gzip");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.Header("Authorization").rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/", 0), 0u)
      << r.Header("Authorization");
  // The signing date stands between the key id and the region in the credential scope; it is left
  // out of both checks because it need not match the sink's fixed clock.
  EXPECT_NE(r.Header("Authorization").find("/eu-west-1/s3/aws4_request"), std::string::npos);
  EXPECT_EQ(testsupport::Gunzip(r.body), line(1));
  // A refusal keeps the lines and names S3's error code.
  store.Always(testsupport::MockReply{403, {}, "<Error><Code>AccessDenied</Code></Error>"});
  ASSERT_TRUE(sink->Push(line(2)));
  auto st = io.Run(sink->Flush(Clock::now() + 5s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "s3 upload: PutObject 403: AccessDenied");
}

TEST(S3UploadTest, Addresses) {
  S3ClientOptions aws;
  aws.Region = "us-east-2";
  // A slash in a key stays a path separator, while the space is percent-encoded.
  EXPECT_EQ(S3ObjectURL(aws, "logs", "a/b c.jsonl"),
            "https://logs.s3.us-east-2.amazonaws.com/a/b%20c.jsonl");
  // A bucket name with a dot moves into the path: as a host it would add a second label, which the
  // wildcard TLS certificate for S3 does not cover.
  EXPECT_EQ(S3ObjectURL(aws, "my.logs", "k"), "https://s3.us-east-2.amazonaws.com/my.logs/k");
  S3ClientOptions custom = aws;
  // The trailing slash must not be doubled when the bucket is appended.
  custom.Endpoint = "http://127.0.0.1:9000/";
  EXPECT_EQ(S3ObjectURL(custom, "logs", "k"), "http://127.0.0.1:9000/logs/k");
}

// s3rver: the objects the sink wrote are listed, read back, unzipped and compared.
TEST(S3SinkTest, RoundTripThroughS3rver) {
  // The variable overrides the directory compiled into the test; set but empty counts as unset.
  const char* env = std::getenv("HALYX_SOURCE_DIR");
  testsupport::S3rver s3(env != nullptr && *env != '\0' ? env : HALYX_TEST_SOURCE_DIR,
                         "audit-bucket");
  ASSERT_EQ(s3.Error(), "");

  ::setenv("AWS_ENDPOINT_URL_S3", s3.Endpoint().c_str(), 1);
  ::setenv("AWS_ACCESS_KEY_ID", testsupport::S3rver::kAccessKey, 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", testsupport::S3rver::kAccessKey, 1);
  config::AuditSink entry;
  entry.Type = "s3";
  entry.Bucket = "audit-bucket";
  entry.Region = "us-east-1";
  entry.Prefix = "gw";
  entry.Compress = true;
  entry.ObjectLock = true;
  // Endpoint and keys are taken from the process environment while the sink is being built, so the
  // variables are needed only around this call. They are removed before the first assertion on the
  // result, since a failing one returns early and would leave them set for later tests.
  auto sink = NewS3Sink(entry, Deps{});
  ::unsetenv("AWS_ENDPOINT_URL_S3");
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  ASSERT_TRUE(sink.has_value()) << sink.error().message();
  IOThread io;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE((*sink)->Push(line(i)));
  auto st = io.Run((*sink)->Flush(Clock::now() + 10s));
  ASSERT_TRUE(st) << st.error().message();
  for (int i = 50; i < 70; ++i) ASSERT_TRUE((*sink)->Push(line(i)));
  st = io.Run((*sink)->Flush(Clock::now() + 10s));
  ASSERT_TRUE(st) << st.error().message();

  const auto objects = s3.Objects("gw/");
  ASSERT_EQ(objects.size(), 2u);
  // Objects are listed under random UUIDs, so their order says nothing about which flush came
  // first; a multiset compares the bodies without it.
  std::multiset<std::string> bodies;
  for (const auto& [key, body] : objects) {
    // This sink runs on the real clock, so only the shape of the date can be checked.
    EXPECT_TRUE(std::regex_match(key, std::regex("^gw/\\d{4}/\\d{2}/\\d{2}/\\d{2}/[0-9a-f-]{36}\\.jsonl\\.gz$"))) << key;
    bodies.insert(testsupport::Gunzip(body));
  }
  EXPECT_EQ(bodies, (std::multiset<std::string>{batch(0, 50), batch(50, 70)}));
}

TEST(S3SinkTest, MissingCredentialsIsAClearError) {
  ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials", 1);
  ::setenv("AWS_CONFIG_FILE", "/nonexistent/config", 1);
  // With instance metadata disabled and both files pointing nowhere, the chain has nothing left to
  // find, provided that the process has no AWS keys of its own in its environment.
  config::AuditSink entry;
  entry.Type = "s3";
  entry.Bucket = "b";
  entry.Region = "us-east-1";
  auto sink = NewS3Sink(entry, Deps{});
  ::unsetenv("AWS_EC2_METADATA_DISABLED");
  ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
  ::unsetenv("AWS_CONFIG_FILE");
  ASSERT_FALSE(sink.has_value());
  // The sink puts its own name in front of the resolver's message, so the operator can tell which
  // sink is misconfigured.
  EXPECT_EQ(sink.error().message().rfind("s3 sink: no AWS credentials found", 0), 0u)
      << sink.error().message();
}

TEST(GCSSinkTest, ServiceAccountTokenAtTheKeyFilesTokenURIThenMediaUpload) {
  testsupport::ServiceAccountKey sa;
  testsupport::GCSFake gcs(sa.publicPEM, sa.email);
  // The fake holds the public half of the key pair, and the key file names the fake's token
  // address, so the token request goes there and not to Google.
  const std::string keyFile = sa.KeyFile(gcs.TokenURL());
  auto creds = ResolveGoogleCredentials(envOf({{"GOOGLE_APPLICATION_CREDENTIALS", keyFile}}));
  ASSERT_TRUE(creds.has_value()) << creds.error().message();
  EXPECT_EQ(creds->TokenURI, gcs.TokenURL());
  IOThread io;
  auto sink = NewObjectSink("gcs", {"audit-bucket", "gw", true, false, 0, 0, 0},
                            NewGCSUploader(*creds, gcs.URL(), nullptr), [] { return kFlushTime; });
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sink->Push(line(round * 5 + i)));
    auto st = io.Run(sink->Flush(Clock::now() + 10s));
    ASSERT_TRUE(st) << st.error().message();
  }
  EXPECT_EQ(gcs.Refusals(), std::vector<std::string>{});
  EXPECT_EQ(gcs.TokensIssued(), 1);  // cached between uploads
  auto objects = gcs.Objects();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].bucket, "audit-bucket");
  EXPECT_TRUE(std::regex_match(objects[0].name, std::regex("^gw/2026/12/13/23/[0-9a-f-]{36}\\.jsonl\\.gz$")))
      << objects[0].name;
  EXPECT_EQ(objects[0].contentType, "application/gzip");
  EXPECT_EQ(testsupport::Gunzip(objects[0].body), batch(0, 5));
  EXPECT_EQ(testsupport::Gunzip(objects[1].body), batch(5, 10));
  // A refused upload keeps the lines for the next flush.
  gcs.RefuseUploads(503);
  ASSERT_TRUE(sink->Push(line(10)));
  auto st = io.Run(sink->Flush(Clock::now() + 10s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("gcs upload: status 503", 0), 0u) << st.error().message();
  // Zero ends the refusals. The flush that follows has no new push before it, so line(10) can only
  // come from the refused batch.
  gcs.RefuseUploads(0);
  ASSERT_TRUE(io.Run(sink->Flush(Clock::now() + 10s)));
  EXPECT_EQ(testsupport::Gunzip(gcs.Objects().back().body), line(10));
  std::remove(keyFile.c_str());
}

TEST(GCSSinkTest, AuthorizedUserAndMetadataServer) {
  testsupport::ServiceAccountKey sa;
  testsupport::GCSFake gcs(sa.publicPEM, sa.email);
  const std::string user = ::testing::TempDir() + "/adc-user.json";
  std::ofstream(user) << R"({"type":"authorized_user","client_id":"cid","client_secret":"cs",)"
                      << R"("refresh_token":"refresh-me","token_uri":")" << gcs.TokenURL() << "\"}";
  // The metadata variable takes host and port without a scheme, so the prefix is cut off the
  // fake's address.
  const std::string host = gcs.URL().substr(std::string("http://").size());
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
  };
  // In the second case HOME points nowhere, so no credentials file can be found there and the
  // search reaches the metadata server.
  const std::vector<Case> cases = {
      {"authorized user", {{"GOOGLE_APPLICATION_CREDENTIALS", user}}},
      {"metadata server", {{"GCE_METADATA_HOST", host}, {"HOME", "/nonexistent"}}},
  };
  IOThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto creds = ResolveGoogleCredentials(envOf(c.env));
    ASSERT_TRUE(creds.has_value()) << creds.error().message();
    // No clock is passed here, so the default is used; this test does not look at object keys.
    auto sink = NewObjectSink("gcs", {"b", "", false, false, 0, 0, 0},
                              NewGCSUploader(*creds, gcs.URL(), nullptr));
    ASSERT_TRUE(sink->Push(line(1)));
    auto st = io.Run(sink->Flush(Clock::now() + 10s));
    ASSERT_TRUE(st) << st.error().message();
  }
  // One object per case: each kind of credentials must give a token that the upload accepts.
  EXPECT_EQ(gcs.Objects().size(), 2u);
  EXPECT_EQ(gcs.Refusals(), std::vector<std::string>{});
}

TEST(GCSSinkTest, CredentialErrors) {
  const std::string bad = ::testing::TempDir() + "/adc-bad.json";
  // The JSON itself is well formed and only the key text is unusable, so the error has to come
  // from parsing the key, and already when credentials are resolved rather than at the first
  // upload.
  std::ofstream(bad) << R"({"type":"service_account","client_email":"x@y","private_key":"nope"})";
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  // Each expected text is a fragment of the message. A file named explicitly but missing is an
  // error that gives its path, while the last case, with no file named, ends in the general
  // message.
  const std::vector<Case> cases = {
      {{{"GOOGLE_APPLICATION_CREDENTIALS", bad}}, "private_key: not a PEM private key"},
      {{{"GOOGLE_APPLICATION_CREDENTIALS", "/nonexistent.json"}}, "/nonexistent.json"},
      {{{"GCE_METADATA_HOST", "127.0.0.1:1"}, {"HOME", "/nonexistent"}},
       "no Application Default Credentials found"},
  };
  for (const auto& c : cases) {
    auto got = ResolveGoogleCredentials(envOf(c.env));
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
  }
  // An emulator needs none.
  auto emu = ResolveGoogleCredentials(envOf({{"STORAGE_EMULATOR_HOST", "127.0.0.1:1"}, {"HOME", "/nonexistent"}}));
  ASSERT_TRUE(emu.has_value());
  // Nothing else in that environment could supply credentials, so success here means that the
  // emulator variable alone selects uploads without a token.
  EXPECT_EQ(emu->kind, GoogleCredentials::Kind::kNone);
}

}  // namespace
}  // namespace halyx::sinks
