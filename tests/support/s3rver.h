// s3rver (npm, pinned in tests/npm) as a loopback S3 endpoint with one bucket, and a signed reader
// of what was stored in it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "support/process.h"

namespace halyx::testsupport {

// Runs s3rver under node on a port the system picks, learns that port from the child's output, and
// then lists and fetches objects with signed requests. Construction blocks until the listening
// line appears or polling gives up. A missing script, a failed start or a silent server is
// reported through error_, so Error() has to be checked before Endpoint() or Objects() is used.
// Each instance owns its child process and data directory, and both go away with it.
class S3rver {
 public:
  static constexpr const char* kAccessKey = "S3RVER";  // what s3rver accepts

  // source_dir: the repository, whose tests/npm holds s3rver. Error() tells when it did not start.
  S3rver(const std::string& source_dir, std::string bucket) : bucket_(std::move(bucket)) {
    const std::string bin = source_dir + "/tests/npm/node_modules/s3rver/bin/s3rver.js";
    if (!std::filesystem::exists(bin)) {
      error_ = bin + " is missing: run scripts/bootstrap";
      return;
    }
    // The process id separates test programs running at the same time, and the object's address
    // separates instances alive within one program.
    dir_ = std::filesystem::temp_directory_path().string() + "/halyx-s3rver-" +
           std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    std::filesystem::create_directories(dir_);
    process_ = std::make_unique<ChildProcess>(
        "node", std::vector<std::string>{bin, "-d", dir_, "-a", "127.0.0.1", "-p", "0",
                                         "--configure-bucket", bucket_});
    if (!process_->StartError().empty()) {
      error_ = process_->StartError();
      return;
    }
    // The child is given port 0, so this line of its output is the one place the real port can be
    // read from.
    const std::regex listening("S3rver listening on 127\\.0\\.0\\.1:(\\d+)");
    std::smatch m;
    std::string out;
    // Up to 500 rounds of 20 ms, about 10 seconds. Text read in the last round is not searched by
    // the loop, which is why the search is repeated below; m points into out, so out must not
    // change after that.
    for (int i = 0; i < 500 && !std::regex_search(out, m, listening); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      out = process_->Stdout();
    }
    if (!std::regex_search(out, m, listening)) {
      error_ = "s3rver did not start: " + out + process_->Stderr();
      return;
    }
    endpoint_ = "http://127.0.0.1:" + m[1].str();
  }
  ~S3rver() {
    // The child has to be gone before its directory is removed, or it could still be writing
    // there. The error_code overload keeps a failed removal from throwing out of the destructor.
    process_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  const std::string& Error() const { return error_; }
  const std::string& Endpoint() const { return endpoint_; }

  // The keys under `prefix` with their bodies, in the listing's (key) order.
  std::vector<std::pair<std::string, std::string>> Objects(const std::string& prefix) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string listing = get(endpoint_ + "/" + bucket_ + "?prefix=" + prefix);
    const std::regex key("<Key>([^<]+)</Key>");
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), key);
         it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1].str();
      out.emplace_back(name, get(endpoint_ + "/" + bucket_ + "/" + name));
    }
    return out;
  }

 private:
  std::string get(const std::string& url) {
    net::HttpRequest req;
    req.url = url;
    // SHA-256 of the empty body.
    req.headers.Set("x-amz-content-sha256",
                    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    req.aws_sigv4 = "aws:amz:us-east-1:s3";
    req.aws_credentials = std::string(kAccessKey) + ":" + kAccessKey;
    auto resp = net::DoSync(client_, std::move(req), 64 << 20);
    // A failed request, a status other than 200 and an empty object all give "". A failed listing
    // therefore looks like an empty bucket to Objects().
    if (!resp) return "";
    return resp->status == 200 ? std::move(resp->body) : "";
  }

  std::string bucket_;
  std::string dir_;
  std::string endpoint_;
  std::string error_;
  std::unique_ptr<ChildProcess> process_;
  net::HttpClient client_;
};

}  // namespace halyx::testsupport
