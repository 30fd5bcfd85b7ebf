// Against a real S3-compatible server that checks signatures: run by
// tests/test_s3_fetch.py, which starts one on loopback, lays out the objects
// and passes the settings in the environment. Skipped otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/remote.h"
#include "engine/remote_payloads.h"
#include "test_files.h"

namespace velkora::engine {
namespace {

// An unset variable and an empty one both come back empty, so a null never reaches std::string.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

class S3LiveTest : public ::testing::Test {
 protected:
  // GTEST_SKIP() returns from here and keeps the test body from running; the other settings are
  // read only when an endpoint is given.
  void SetUp() override {
    endpoint_ = env("VELKORA_TEST_S3_ENDPOINT");
    if (endpoint_.empty()) GTEST_SKIP() << "no S3 test server";
    key_id_ = env("VELKORA_TEST_S3_KEY_ID");
    secret_ = env("VELKORA_TEST_S3_SECRET");
    url_ = env("VELKORA_TEST_S3_URL");
  }
  S3Credentials creds(const std::string& secret) const {
    S3Credentials c = S3Credentials::make(key_id_, secret, "us-east-1").with_endpoint(endpoint_);
    c.allow_http = true;
    return c;
  }

  std::string endpoint_, key_id_, secret_, url_;
};

// Byte i of the test's payloads.bin.
char payload_byte(uint64_t i) { return static_cast<char>('a' + i % 26); }

TEST_F(S3LiveTest, SignedFetchesOfManifestFilesAndRanges) {
  auto r = RemoteSync::from_url(url_, creds(secret_));
  ASSERT_TRUE(r.ok()) << r.error().message;
  auto m = r->get_manifest();
  ASSERT_TRUE(m.ok()) << m.error().message;
  ASSERT_TRUE(m->has_value());
  for (const Segment& s : (*m)->segments) {
    auto got = r->fetch_file(s);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->size(), s.size);
  }
  const Segment* payloads = (*m)->find("payloads.bin");
  ASSERT_NE(payloads, nullptr);
  velkora::testing::TempDir tmp;
  auto store = open_remote_payloads(*r, **m, 1 << 20, tmp.path().string());
  ASSERT_TRUE(store.ok()) << store.error().message;
  // The start, a block boundary and the end. Bytes 65530 to 65536 cross into the block that starts
  // at 65536 and, as 65530 % 26 is 10, read "klmnopq".
  for (uint64_t off : {uint64_t{0}, uint64_t{65'530}, payloads->size - 7}) {
    std::string want;
    for (uint64_t i = off; i < off + 7; ++i) want.push_back(payload_byte(i));
    EXPECT_EQ(store->get_raw_at(off, 7), want) << off;
  }
}

TEST_F(S3LiveTest, WrongSecretAndMissingPrefix) {
  auto bad = RemoteSync::from_url(url_, creds(secret_ + "x"));
  // from_url() sends nothing, so a wrong secret shows up at the first request.
  ASSERT_TRUE(bad.ok());
  auto m = bad->get_manifest();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message, "checking manifest: HTTP status 403 (SignatureDoesNotMatch)");
  // The wrong secret begins with the right one, so this search covers both.
  EXPECT_EQ(m.error().message.find(secret_), std::string::npos);

  // An absent manifest is a success with no value, which keeps an empty prefix apart from a
  // refused request.
  auto none = RemoteSync::from_url(url_ + "/nothing-here", creds(secret_));
  ASSERT_TRUE(none.ok());
  auto missing = none->get_manifest();
  ASSERT_TRUE(missing.ok()) << missing.error().message;
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
}  // namespace velkora::engine
