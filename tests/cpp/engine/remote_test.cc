/*
 * Drives the object-store client against an in-process server: URL splitting, signing, manifest
 * and file fetches, ranged payload reads, timeouts and caching. FakeS3 answers from its objects
 * map unless a path has an entry in faults; the fixture fills it with a small database and a
 * manifest whose sizes and CRCs match. Tests then spoil one thing, call through RemoteSync or the
 * store from open_remote_payloads(), and compare the error text. Objects and faults must be
 * changed between calls, since the server's threads read them without a lock.
 */
#include "engine/remote.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "engine/block_cache.h"
#include "engine/payload_sums.h"
#include "engine/remote_payloads.h"
#include "loopback_server.h"
#include "test_files.h"
#include "util/crc32.h"
#include "util/interrupt.h"

namespace velkora::engine {
namespace {

using velkora::testing::HttpRequest;
using velkora::testing::HttpResponse;
using velkora::testing::LoopbackServer;

// Both are long enough for the scrubber, which leaves very short credentials alone, so masking can
// be checked with them.
constexpr char kKeyId[] = "AKIDLOOPBACKTEST";
constexpr char kSecret[] = "s3cr3t+Loopback/Key";

S3Credentials creds_for(const std::string& endpoint) {
  S3Credentials c = S3Credentials::make(kKeyId, kSecret, "us-east-1").with_endpoint(endpoint);
  // The loopback server speaks plain HTTP, which from_url() refuses unless this is set.
  c.allow_http = true;
  return c;
}

void expect_no_credentials(const std::string& text) {
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  EXPECT_EQ(text.find(kKeyId), std::string::npos) << text;
}

// A bucket "bkt" of named objects behind the loopback server, with ranged
// GETs; paths in `faults` answer as given instead.
class FakeS3 {
 public:
  // The handler keeps this, so a FakeS3 must stay where it was built.
  FakeS3() : server_([this](const HttpRequest& r) { return answer(r); }) {}

  std::map<std::string, std::string> objects;  // by path, e.g. "/bkt/db/manifest.json"
  // Looked up before objects, by exact path; an entry stays until it is overwritten or erased.
  std::map<std::string, HttpResponse> faults;
  bool ignore_range = false;
  uint64_t total_offset = 0;  // added to the object length in Content-Range

  LoopbackServer& server() { return server_; }
  std::string endpoint() const { return server_.endpoint(); }

 private:
  // A fault wins, then a missing object gives 404, then the Range header decides between 200 and
  // 206.
  HttpResponse answer(const HttpRequest& r) {
    if (auto f = faults.find(r.path); f != faults.end()) return f->second;
    auto it = objects.find(r.path);
    if (it == objects.end()) {
      return {404, "<Error><Code>NoSuchKey</Code><Message>no such key</Message></Error>", {}, 0, {}};
    }
    auto range = r.headers.find("range");
    if (range == r.headers.end() || ignore_range) return {200, it->second, {}, 0, {}};
    uint64_t a = 0, b = 0;
    // Both ends must be given: "bytes=5-" yields one number and gets 416, as does a start at or
    // past the end.
    if (std::sscanf(range->second.c_str(), "bytes=%lu-%lu", &a, &b) != 2 || a >= it->second.size()) {
      return {416, "", {}, 0, {}};
    }
    // For a 150000-byte object, bytes=131072-196607 is cut to 131072-149999 and answers 18928
    // bytes.
    b = std::min<uint64_t>(b, it->second.size() - 1);
    const std::string answered = "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                 std::to_string(it->second.size() + total_offset);
    return {206, it->second.substr(a, b - a + 1), {{"Content-Range", answered}}, 0, {}};
  }

  // Declared last, so it starts after the maps exist and its destructor joins the threads before
  // the maps go.
  LoopbackServer server_;
};

// Sizes and CRCs are taken from the bytes given, so the result is a true listing of them. Names go
// in as they are and must need no JSON escaping.
std::string manifest_text(const std::map<std::string, std::string>& files) {
  std::string segs;
  for (const auto& [name, bytes] : files) {
    if (!segs.empty()) segs += ",";
    segs += R"({"name":")" + name + R"(","size":)" + std::to_string(bytes.size()) + R"(,"crc32":)" +
            std::to_string(crc32(bytes)) + "}";
  }
  return R"({"version":1,"generation":3,"segments":[)" + segs + R"(],"created_unix":1700000000})";
}

// An answer without a length whose body repeats until the client hangs up.
HttpResponse endless(int status, std::string body) {
  HttpResponse r(status, std::move(body));
  r.endless = true;
  return r;
}

TEST(RemoteSyncUrl, SplitsBucketAndPrefix) {
  struct Case {
    const char* url;
    const char* prefix;
    const char* manifest_key;
  };
  // A prefix is kept as written, trailing slash included, and joined with one more slash, so
  // db/prod/ gives a double one. An empty prefix adds no slash.
  const Case cases[] = {
      {"s3://bkt", "", "manifest.json"},
      {"s3://bkt/", "", "manifest.json"},
      {"s3://bkt/db/prod", "db/prod", "db/prod/manifest.json"},
      {"s3://bkt/db/prod/", "db/prod/", "db/prod//manifest.json"},
  };
  for (const Case& c : cases) {
    // No request is made here, so the port need not answer.
    auto r = RemoteSync::from_url(c.url, creds_for("http://127.0.0.1:1"));
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().message;
    EXPECT_EQ(r->prefix(), c.prefix);
    EXPECT_EQ(r->object_key("manifest.json"), c.manifest_key);
    EXPECT_EQ(r->store()->bucket(), "bkt");
  }
}

TEST(RemoteSyncUrl, Refusals) {
  struct Case {
    std::string url;
    S3Credentials creds;
    std::string error;
  };
  // allow_http is left unset, yet the malformed URLs in the table get the URL error: the scheme is
  // checked first.
  S3Credentials http = S3Credentials::make(kKeyId, kSecret, "us-east-1").with_endpoint("http://127.0.0.1:9");
  S3Credentials bad_region = S3Credentials::make(kKeyId, kSecret, "us-east-1/x");
  S3Credentials no_scheme = S3Credentials::make(kKeyId, kSecret, "eu-west-1").with_endpoint("127.0.0.1:9");
  const Case cases[] = {
      {"S3://bkt", http, "expected s3:// URL, got: S3://bkt"},
      {"s3:/", http, "expected s3:// URL, got: s3:/"},
      {"https://bkt/x", http, "expected s3:// URL, got: https://bkt/x"},
      {"s3://bkt/x", http, "S3 init: plain HTTP endpoint refused: allow_http is not set"},
      {"s3://bkt", bad_region, "S3 init: invalid region"},
      {"s3://", creds_for("http://127.0.0.1:9"), "S3 init: invalid bucket name"},
      {"s3://Bkt?x=1/db", creds_for("http://127.0.0.1:9"), "S3 init: invalid bucket name"},
      {"s3://bkt", no_scheme, "S3 init: endpoint must begin with https:// or http://"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A CR or LF would end a request header early, a NUL cut the value short.
  for (const std::string bad : {std::string("\r\nX-Injected: 1"), std::string("\n"), std::string("x\0y", 3)}) {
    // One field is spoiled per case, so each message must name the right one. The secret gets the
    // bad text in front and the others at the end. That adds 3 * 4 = 12 cases to the 8 above.
    S3Credentials key = creds_for("http://127.0.0.1:9");
    key.access_key_id += bad;
    S3Credentials secret = creds_for("http://127.0.0.1:9");
    secret.secret_access_key = bad + secret.secret_access_key;
    S3Credentials region = creds_for("http://127.0.0.1:9");
    region.region += bad;
    all.push_back({"s3://bkt", key, "S3 init: access key id holds CR, LF or NUL"});
    all.push_back({"s3://bkt", secret, "S3 init: secret access key holds CR, LF or NUL"});
    all.push_back({"s3://bkt", region, "S3 init: region holds CR, LF or NUL"});
    all.push_back({"s3://bkt", creds_for("http://127.0.0.1:9" + bad), "S3 init: endpoint holds CR, LF or NUL"});
  }
  for (const Case& c : all) {
    auto r = RemoteSync::from_url(c.url, c.creds);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(S3ClientUrl, DefaultEndpointsAndKeyEncoding) {
  auto plain = S3Client::create("bkt", S3Credentials::make("a", "b", "eu-west-1"));
  ASSERT_TRUE(plain.ok());
  // The slash stays a separator while blank, plus and percent are escaped.
  EXPECT_EQ((*plain)->object_url("db/a b+%.bin"), "https://bkt.s3.eu-west-1.amazonaws.com/db/a%20b%2B%25.bin");
  auto dotted = S3Client::create("my.bkt", S3Credentials::make("a", "b", "eu-west-1"));
  ASSERT_TRUE(dotted.ok());
  // A dot in the bucket name moves it from host to path: a wildcard TLS certificate covers one
  // label, and my.bkt would need two.
  EXPECT_EQ((*dotted)->object_url("x"), "https://s3.eu-west-1.amazonaws.com/my.bkt/x");
  auto custom = S3Client::create("bkt", creds_for("http://127.0.0.1:9000/"));
  ASSERT_TRUE(custom.ok());
  // The endpoint's trailing slash is dropped, and the key's ".." is kept, because object keys are
  // plain names and not directories to resolve.
  EXPECT_EQ((*custom)->object_url("p/../q"), "http://127.0.0.1:9000/bkt/p/../q");
}

// Serves a database under /bkt/db whose files_ and manifest agree. gtest builds a fresh fixture
// for each test, so faults set in one do not reach another.
class RemoteSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = {{"snapshot.json", R"({"version":3})"}, {"empty.bin", ""}};
    for (const auto& [name, bytes] : files_) s3_.objects["/bkt/db/" + name] = bytes;
    s3_.objects["/bkt/db/manifest.json"] = manifest_text(files_);
  }

  RemoteSync sync(HttpTimeouts t = {}) {
    auto r = RemoteSync::from_url("s3://bkt/db", creds_for(s3_.endpoint()), t);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  // files_[name] inserts an empty entry for an unknown name, which later manifest_text(files_)
  // calls would then list; pass names that exist.
  Segment segment(const std::string& name) {
    return {name, files_[name].size(), crc32(files_[name])};
  }

  std::map<std::string, std::string> files_;
  FakeS3 s3_;
};

TEST_F(RemoteSyncTest, ManifestAndFilesAreFetchedSigned) {
  RemoteSync r = sync();
  auto m = r.get_manifest();
  ASSERT_TRUE(m.ok()) << m.error().message;
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->created_unix, 1700000000u);
  EXPECT_EQ(r.fetch_file(*(*m)->find("snapshot.json")).value(), R"({"version":3})");
  EXPECT_EQ(r.fetch_file(*(*m)->find("empty.bin")).value(), "");

  const auto reqs = s3_.server().requests();
  // One request per fetch, the empty file included.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/bkt/db/manifest.json");
  for (const HttpRequest& q : reqs) {
    EXPECT_EQ(q.method, "GET");
    const std::string& auth = q.headers.at("authorization");
    // rfind() from 0 tests for a prefix. The key id is sent in clear, while the secret must not
    // appear anywhere in the request.
    EXPECT_EQ(auth.rfind(std::string("AWS4-HMAC-SHA256 Credential=") + kKeyId + "/", 0), 0u) << auth;
    EXPECT_NE(auth.find("/us-east-1/s3/aws4_request"), std::string::npos) << auth;
    EXPECT_NE(auth.find("x-amz-content-sha256"), std::string::npos) << auth;
    EXPECT_TRUE(q.headers.contains("x-amz-date"));
    EXPECT_EQ(q.raw.find(kSecret), std::string::npos);
  }
}

TEST_F(RemoteSyncTest, MissingRefusedAndBrokenManifests) {
  struct Case {
    HttpResponse answer;
    std::string error;  // empty: no manifest
  };
  // Only the Code of an error body may reach the message; the key id and secret beside it must
  // not.
  const std::string leaky = std::string("<Error><Code>AccessDenied</Code><AWSAccessKeyId>") + kKeyId +
                            "</AWSAccessKeyId><Secret>" + kSecret + "</Secret></Error>";
  // Two bytes of body plus 1 << 40 missing announce 1099511627778 and are refused for that number,
  // while the endless body announces nothing and is stopped by the count at 67108864 (64 MiB). The
  // listed size 18446744073709551615 is the largest 64-bit value, so adding anything to it would
  // wrap around.
  const Case cases[] = {
      {{404, "<Error><Code>NoSuchKey</Code></Error>", {}, 0, {}}, ""},
      {{403, leaky, {}, 0, {}}, "checking manifest: HTTP status 403 (AccessDenied)"},
      {{500, "oops", {}, 0, {}}, "checking manifest: HTTP status 500"},
      {{200, R"({"version":1,"generation":0,"segments":[]})", {}, 0, {}},
       "parsing manifest: missing field `created_unix` at line 1 column 42"},
      {{200, R"({"version":1,"generation":0,"segm)", {}, 40, {}},
       "reading manifest: Transferred a partial file: transfer closed with 40 bytes remaining to read"},
      // A server that echoes the credentials gets them masked.
      {{403, std::string("<Error><Code>") + kKeyId + "</Code></Error>", {}, 0, {}},
       "checking manifest: HTTP status 403 (***)"},
      {{200, R"({"version":1,"generation":0,"created_unix":0,"segments":[{"name":"snapshot.json","size":)"
             R"(18446744073709551615,"crc32":0}]})",
        {}, 0, {}},
       "parsing manifest: snapshot.json is listed with 18446744073709551615 bytes, more than an object can hold "
       "(5 TiB)"},
      {endless(200, std::string(4096, ' ')), "reading manifest: body longer than 67108864 bytes"},
      {{200, "{}", {}, 1ull << 40, {}}, "reading manifest: body longer than 67108864 bytes (1099511627778 announced)"},
  };
  for (const Case& c : cases) {
    s3_.faults["/bkt/db/manifest.json"] = c.answer;
    auto m = sync().get_manifest();
    // An empty error marks the 404 case: no manifest is a success without a value.
    if (c.error.empty()) {
      ASSERT_TRUE(m.ok()) << m.error().message;
      EXPECT_FALSE(m->has_value());
      continue;
    }
    ASSERT_FALSE(m.ok()) << c.error;
    EXPECT_EQ(m.error().message, c.error);
    expect_no_credentials(m.error().message);
  }
}

TEST_F(RemoteSyncTest, FetchedFilesMustMatchTheManifest) {
  struct Case {
    Segment expected;
    HttpResponse answer;
    std::string error;
  };
  const std::string snap = files_["snapshot.json"];
  const Segment good = segment("snapshot.json");
  Segment longer = good;
  longer.size += 5;
  Segment shorter = good;
  shorter.size -= 1;
  Segment wrong_crc = good;
  wrong_crc.crc32 ^= 1;
  // The 13-byte file is listed as 18, as 12, and with one CRC bit flipped. In the cut-short case 5
  // bytes sent and 8 missing announce the listed 13, so the early close is what gives it away.
  const Case cases[] = {
      {longer, {200, snap, {}, 0, {}},
       "reading snapshot.json: 13 bytes where the manifest lists 18"},
      {shorter, {200, snap, {}, 0, {}}, "reading snapshot.json: body longer than 12 bytes"},
      {wrong_crc, {200, snap, {}, 0, {}}, "reading snapshot.json: CRC-32 "},
      {good, {200, snap.substr(0, 5), {}, 8, {}},
       "reading snapshot.json: Transferred a partial file: transfer closed with 8 bytes remaining to read"},
      {good, {403, "<Error><Code>AccessDenied</Code></Error>", {}, 0, {}},
       "fetching snapshot.json: HTTP status 403 (AccessDenied)"},
      {{"gone.bin", 1, 0}, {404, "", {}, 0, {}}, "fetching gone.bin: HTTP status 404"},
      // Never more than the listed size is held.
      {good, endless(200, snap), "reading snapshot.json: body longer than 13 bytes"},
      {{"big.bin", 4ull << 40, 0}, {200, "", {}, 0, {}},
       "fetching big.bin: the manifest lists 4398046511104 bytes, more than this machine's memory ("},
  };
  for (const Case& c : cases) {
    s3_.faults["/bkt/db/" + c.expected.name] = c.answer;
    auto got = sync().fetch_file(c.expected);
    ASSERT_FALSE(got.ok()) << c.error;
    // Compared as a prefix because the CRC values and this machine's memory size follow.
    EXPECT_EQ(got.error().message.substr(0, c.error.size()), c.error) << got.error().message;
  }
}

TEST_F(RemoteSyncTest, StalledAndUnreachableServersFail) {
  // A response that stops sending is abandoned after the low-speed time.
  s3_.faults["/bkt/db/snapshot.json"] = {200, "", {}, 13, std::chrono::milliseconds(5000)};
  // The answer announces 13 bytes, as the manifest lists, and then stays silent for 5 s.
  RemoteSync r = sync(HttpTimeouts{2000, 1});
  auto got = r.fetch_file(segment("snapshot.json"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message.rfind("reading snapshot.json: Timeout was reached", 0), 0u) << got.error().message;

  // Nothing listens on the port any more.
  std::string endpoint;
  {
    // Its destructor closes the listening socket at the end of the block, so the port saved in
    // endpoint refuses connections.
    FakeS3 gone;
    endpoint = gone.endpoint();
  }
  auto dead = RemoteSync::from_url("s3://bkt/db", creds_for(endpoint));
  ASSERT_TRUE(dead.ok());
  auto m = dead->get_manifest();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message.rfind("checking manifest: Couldn't connect to server", 0), 0u) << m.error().message;
  expect_no_credentials(m.error().message);
}

TEST_F(RemoteSyncTest, DrippedHeadersAreCutLikeAStalledBody) {
  // A header line every 300 ms: bytes keep coming, but none of the body.
  HttpResponse drip(200, R"({"version":3})");
  // 43 lines in all (status, length, 40 of filler and the blank one) would take 12.9 s, so a
  // client that waited for the whole head would miss the 4 s bound below.
  drip.line_interval = std::chrono::milliseconds(300);
  drip.drip_lines = 40;
  s3_.faults["/bkt/db/snapshot.json"] = drip;
  const auto start = std::chrono::steady_clock::now();
  auto got = sync(HttpTimeouts{2000, 1}).fetch_file(segment("snapshot.json"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message.rfind("reading snapshot.json: Timeout was reached", 0), 0u) << got.error().message;
  EXPECT_LT(took, std::chrono::milliseconds(4000));
}

// Stops the running call 100 ms after the scope began.
std::chrono::steady_clock::time_point g_stop_at;
// interrupt::Scope is given a plain function, which can capture nothing, so the moment to stop
// sits in a global.
bool stop_after_a_while() { return std::chrono::steady_clock::now() >= g_stop_at; }

TEST_F(RemoteSyncTest, AStopEndsTheWaitForAStalledServer) {
  s3_.faults["/bkt/db/snapshot.json"] = {200, "", {}, 13, std::chrono::milliseconds(5000)};
  RemoteSync r = sync();
  const auto start = std::chrono::steady_clock::now();
  // Set before the scope is opened, since the function may read it from then on.
  g_stop_at = start + std::chrono::milliseconds(100);
  interrupt::Scope scope(&stop_after_a_while, 0);
  auto got = r.fetch_file(segment("snapshot.json"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "fetching snapshot.json: interrupted");
  EXPECT_TRUE(scope.stopped());
  // Well short of the 5 s stall: the stop must be noticed during the wait itself, not just after
  // it.
  EXPECT_LT(took, std::chrono::milliseconds(400));
}

TEST_F(RemoteSyncTest, DeadlineGrowsWithTheSizeAndIsNamedInTheError) {
  // 40 bytes a byte every 20 ms: 0.8 s. A floor of 0.3 s and 1 s per MB
  // give no time for that; 1 s per 50 bytes adds the 0.8 s it needs.
  const std::string body(40, 'x');
  HttpResponse slow(200, body);
  slow.byte_interval = std::chrono::milliseconds(20);
  s3_.faults["/bkt/db/slow.bin"] = slow;
  const Segment seg{"slow.bin", body.size(), crc32(body)};

  HttpTimeouts tight;
  // At 1 s per MB the 40 bytes add next to nothing, so about 0.3 s remain.
  tight.deadline_floor_ms = 300;
  const auto start = std::chrono::steady_clock::now();
  auto got = sync(tight).fetch_file(seg);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message,
            "reading slow.bin: no complete answer within the deadline of 0.3 s (0.3 s plus 1 s per MB of the 40 "
            "bytes expected)");
  // The whole body needs 0.8 s, so ending below 0.7 s shows the fetch was cut, not completed and
  // then judged.
  EXPECT_LT(took, std::chrono::milliseconds(700));

  HttpTimeouts sized = tight;
  sized.deadline_bytes_per_second = 50;
  // The 300 ms floor plus 40 / 50 s = 800 ms.
  EXPECT_EQ(sized.deadline_ms(40), 1100);
  auto done = sync(sized).fetch_file(seg);
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(*done, body);

  // A manifest trickled without end meets its deadline too.
  HttpResponse trickle(200, std::string(1000, ' '));
  // 1000 blanks at 20 ms each would take 20 s.
  trickle.byte_interval = std::chrono::milliseconds(20);
  s3_.faults["/bkt/db/manifest.json"] = trickle;
  auto m = sync(tight).get_manifest();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message.rfind("reading manifest: no complete answer within the deadline of 0.3 s", 0), 0u)
      << m.error().message;
}

TEST_F(RemoteSyncTest, RemotePayloadsReadByRanges) {
  std::string payloads(150'000, '.');
  // Six bytes fall in block 0 and six in block 1, so a single read of this text needs two blocks.
  payloads.replace(65'530, 12, R"({"k":"abcd"})");
  s3_.objects["/bkt/db/payloads.bin"] = payloads;
  files_["payloads.bin"] = payloads;
  RemoteSync r = sync();
  auto m = parse_manifest(manifest_text(files_));
  ASSERT_TRUE(m.ok());

  velkora::testing::TempDir tmp;
  auto store = open_remote_payloads(r, *m, 1 << 20, (tmp.path() / "c").string());
  ASSERT_TRUE(store.ok()) << store.error().message;
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "c" / "payloads"));
  // Taken after opening, so requests made by opening are not counted.
  const size_t before = s3_.server().request_count();
  EXPECT_EQ(store->get_raw(65'530, 12), R"({"k":"abcd"})");
  EXPECT_EQ(store->get_raw_at(149'990, 10), std::string(10, '.'));
  EXPECT_EQ(store->get_raw_at(65'530, 12), R"({"k":"abcd"})");  // from memory
  const auto reqs = s3_.server().requests();
  // Blocks 0 and 1 for the first read, block 2 for the second, none for the third. The last range
  // ends at 149999, the object's last byte.
  ASSERT_EQ(reqs.size(), before + 3);
  EXPECT_EQ(reqs[before].headers.at("range"), "bytes=0-65535");
  EXPECT_EQ(reqs[before + 1].headers.at("range"), "bytes=65536-131071");
  EXPECT_EQ(reqs[before + 2].headers.at("range"), "bytes=131072-149999");

  // A server that ignores ranges answers with the whole object: refused.
  s3_.ignore_range = true;
  // A new store without a cache directory, so blocks fetched above cannot answer the read.
  auto mem = open_remote_payloads(r, *m, 1 << 20, std::nullopt);
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(mem->get_raw(65'530, 12), std::nullopt);
  // A failed read returns no value; the reason waits in the store until it is taken.
  std::optional<Error> failed = mem->take_read_failure();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->message, "reading payloads.bin (block 0, bytes 0-65535): HTTP status 200 where 206 was expected");
  s3_.ignore_range = false;
  // The same store succeeds now, so the refused answer was not kept as block 0.
  EXPECT_EQ(mem->get_raw(65'530, 12), R"({"k":"abcd"})");

  // Answers for another range or another object length are refused too.
  struct Case {
    HttpResponse answer;
    std::string failure;
  };
  // The answers fail on length, total size, offsets, syntax and presence of Content-Range in turn.
  // The 100-byte one lacks the header too, which shows that the length is checked first.
  const Case cases[] = {
      {{206, payloads.substr(0, 100), {}, 0, {}},
       "reading payloads.bin (block 0, bytes 0-65535): range of 65536 bytes answered with 100"},
      {{206, payloads.substr(0, 65536), {{"Content-Range", "bytes 0-65535/150001"}}, 0, {}},
       "reading payloads.bin (block 0, bytes 0-65535): the object is 150001 bytes where 150000 were expected"},
      {{206, payloads.substr(0, 65536), {{"Content-Range", "bytes 1-65536/150000"}}, 0, {}},
       "reading payloads.bin (block 0, bytes 0-65535): answered bytes 1-65536 where 0-65535 were asked for"},
      {{206, payloads.substr(0, 65536), {{"Content-Range", "bytes 0-65535"}}, 0, {}},
       "reading payloads.bin (block 0, bytes 0-65535): unreadable Content-Range in the answer"},
      // Bytes of another offset, framed without saying which.
      {{206, payloads.substr(65536, 65536), {}, 0, {}},
       "reading payloads.bin (block 0, bytes 0-65535): the answer has no Content-Range"},
  };
  for (const Case& c : cases) {
    s3_.faults["/bkt/db/payloads.bin"] = c.answer;
    // A store per case, as a block kept from an earlier one could hide the next fault.
    auto fresh = open_remote_payloads(r, *m, 1 << 20, std::nullopt);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh->get_raw(10, 2), std::nullopt);
    std::optional<Error> why = fresh->take_read_failure();
    ASSERT_TRUE(why.has_value()) << c.failure;
    EXPECT_EQ(why->message, c.failure);
  }
}

// With the block checksums compaction writes, a block whose bytes changed
// on the way is refused, however well the answer is framed.
TEST_F(RemoteSyncTest, RemotePayloadBlocksAreCheckedAgainstTheirSums) {
  std::string payloads(150'000, '.');
  payloads.replace(70'000, 12, R"({"k":"abcd"})");
  PayloadSums sums;
  sums.add(payloads);
  // Same length, one byte changed at 70005, which lies in block 1 (65536 to 131071); checks of
  // framing and size cannot see it.
  std::string changed = payloads;
  changed[70'005] = 'x';
  s3_.objects["/bkt/db/payloads.bin"] = changed;
  // The manifest and the sums describe the intact bytes, while the server holds the changed ones.
  files_["payloads.bin"] = payloads;
  RemoteSync r = sync();
  auto m = parse_manifest(manifest_text(files_));
  ASSERT_TRUE(m.ok());

  auto store = open_remote_payloads(r, *m, 1 << 20, std::nullopt, sums);
  ASSERT_TRUE(store.ok()) << store.error().message;
  EXPECT_EQ(store->get_raw_at(10, 5), ".....");  // block 0 is intact
  EXPECT_EQ(store->get_raw(70'000, 12), std::nullopt);
  std::optional<Error> why = store->take_read_failure();
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->message.rfind("reading payloads.bin (block 1, bytes 65536-131071): CRC-32 ", 0), 0u)
      << why->message;
  EXPECT_NE(why->message.find(" where payloads.crc lists "), std::string::npos) << why->message;
  s3_.objects["/bkt/db/payloads.bin"] = payloads;
  // Block 1 is asked for again, since the refused copy was not cached.
  EXPECT_EQ(store->get_raw(70'000, 12), R"({"k":"abcd"})");

  // Sums of another length than the listed file are refused at opening.
  PayloadSums shorter;
  shorter.add(std::string_view(payloads).substr(0, 100'000));
  auto refused = open_remote_payloads(r, *m, 1 << 20, std::nullopt, shorter);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "payloads.crc covers 100000 bytes of payloads.bin, but the manifest lists 150000");
}

// The budget bounds memory with a cache directory too; what it pushes out
// goes to block files, none of which holds a credential.
TEST_F(RemoteSyncTest, CacheDirectoryKeepsMemoryWithinTheBudget) {
  // Four blocks against a budget of 100000 bytes: one block of 65536 fits, two (131072) do not, so
  // reading them in turn forces blocks out.
  std::string payloads(4 * 65536, '.');
  // sizeof counts the closing NUL, hence the - 1.
  payloads.replace(65536 + 10, sizeof kKeyId - 1, kKeyId);  // a server echoing the key id into block 1
  s3_.objects["/bkt/db/payloads.bin"] = payloads;
  files_["payloads.bin"] = payloads;
  RemoteSync r = sync();
  auto m = parse_manifest(manifest_text(files_));
  ASSERT_TRUE(m.ok());
  velkora::testing::TempDir tmp;
  auto store = open_remote_payloads(r, *m, 100'000, tmp.path().string());
  ASSERT_TRUE(store.ok()) << store.error().message;
  // Reaches through the store to the cache behind it; the cast gives null if the reader is of
  // another type.
  auto* cache = dynamic_cast<BlockCache*>(std::get<storage::PayloadStore::Remote>(store->inner()).cache->reader.get());
  ASSERT_NE(cache, nullptr);
  // The second pass meets blocks pushed out by the first.
  for (int pass = 0; pass < 2; ++pass) {
    for (uint64_t n = 0; n < 4; ++n) {
      EXPECT_EQ(store->get_raw_at(n * 65536 + 100, 5), ".....");
      EXPECT_LE(cache->ram_bytes(), 100'000u);
    }
  }
  // Block 1 is still served although it is kept off the disk.
  EXPECT_EQ(store->get_raw_at(65536 + 10, sizeof kKeyId - 1), kKeyId);
  EXPECT_GT(cache->disk_bytes(), 0u);
  EXPECT_FALSE(cache->on_disk(1));
  size_t files = 0;
  // Looks into the files themselves, whatever their names, instead of relying on on_disk() alone.
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
    if (!e.is_regular_file()) continue;
    ++files;
    expect_no_credentials(velkora::testing::read_file(e.path()));
  }
  EXPECT_GE(files, 2u);  // the identity file and a block
}

}  // namespace
}  // namespace velkora::engine
