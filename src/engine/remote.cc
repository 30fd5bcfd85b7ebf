/*
 * Fetches a database's manifest and whole objects from a bucket and refuses what does not match. A
 * URL is split into bucket and prefix, a client is made for the bucket, and one connection opened
 * on it carries the requests. The manifest comes first, since its segments hold the size and
 * CRC-32 that fetch_file compares an object with. Errors from below get a short context in front
 * on their way up.
 */
#include "engine/remote.h"

#include <unistd.h>

#include <cstdio>
#include <limits>

#include "util/crc32.h"

namespace velkora::engine {
namespace {

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// Whole objects are held in memory: none can be larger than the machine's.
uint64_t memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  // When sysconf cannot tell, the largest value is returned, so the memory check in fetch_file
  // refuses nothing.
  if (pages <= 0 || page <= 0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

}  // namespace

std::string object_key(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string key;
  key.reserve(prefix.size() + 1 + name.size());
  key.append(prefix).push_back('/');
  key.append(name);
  return key;
}

Result<RemoteSync> RemoteSync::from_url(std::string_view url, const S3Credentials& creds, HttpTimeouts timeouts) {
  constexpr std::string_view kScheme = "s3://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    return Error::invalid_input("expected s3:// URL, got: " + std::string(url));
  }
  const std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  std::string bucket(rest.substr(0, slash));
  std::string prefix(slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1));
  auto client = S3Client::create(std::move(bucket), creds, timeouts);
  if (!client.ok()) return Error(client.error().kind, "S3 init: " + client.error().message);
  return from_store(std::move(client).value(), std::move(prefix));
}

Result<RemoteSync> RemoteSync::from_store(std::shared_ptr<const S3Client> store, std::string prefix) {
  auto conn = S3Connection::open(std::move(store));
  if (!conn.ok()) return Error::other("S3 init: " + conn.error().message);
  return RemoteSync(std::move(prefix), std::move(conn).value());
}

std::string RemoteSync::object_key(std::string_view name) const { return engine::object_key(prefix_, name); }

Result<std::string> RemoteSync::fetch_file(const Segment& expected) {
  const std::string& name = expected.name;
  // Checked before the request because the listed size becomes the cap of a body that is held in
  // memory whole.
  if (const uint64_t memory = memory_bytes(); expected.size > memory) {
    return Error::invalid_data("fetching " + name + ": the manifest lists " + std::to_string(expected.size) +
                               " bytes, more than this machine's memory (" + std::to_string(memory) + " bytes)");
  }
  S3Result<std::string> got = conn_->get(object_key(name), expected.size);
  if (!got.ok()) {
    const S3Error& e = got.error();
    const char* what = e.stage == S3Error::Stage::kBody ? "reading " : "fetching ";
    return Error(e.not_found ? ErrorKind::kNotFound : ErrorKind::kOther, what + name + ": " + e.text);
  }
  std::string bytes = std::move(got).value();
  // The cap already stops a longer body; a shorter one gets this far. Comparing lengths before the
  // CRC lets the message say that bytes are missing.
  if (bytes.size() != expected.size) {
    return Error::invalid_data("reading " + name + ": " + std::to_string(bytes.size()) +
                               " bytes where the manifest lists " + std::to_string(expected.size));
  }
  if (!sum_matches(bytes, expected.crc32)) {
    return Error::invalid_data("reading " + name + ": CRC-32 " + hex32(listed_sum(bytes)) +
                               " where the manifest lists " +
                               hex32(expected.crc32));
  }
  return bytes;
}

Result<std::optional<Manifest>> RemoteSync::get_manifest() {
  S3Result<std::string> got = conn_->get(object_key("manifest.json"), kMaxManifestBytes);
  if (!got.ok()) {
    const S3Error& e = got.error();
    // A missing manifest is a successful but empty result, so callers can tell it from a failed
    // request.
    if (e.not_found) return std::optional<Manifest>();
    if (e.stage == S3Error::Stage::kBody) return Error::other("reading manifest: " + e.text);
    return Error::other("checking manifest: " + e.text);
  }
  auto m = parse_manifest(*got);
  if (!m.ok()) return Error::invalid_data("parsing manifest: " + m.error().text());
  for (const Segment& s : m->segments) {
    // This also bounds segments that do not go through fetch_file, such as a payloads.bin read in
    // blocks.
    if (s.size > kMaxObjectBytes) {
      return Error::invalid_data("parsing manifest: " + s.name + " is listed with " + std::to_string(s.size) +
                                 " bytes, more than an object can hold (5 TiB)");
    }
  }
  return std::optional<Manifest>(std::move(m).value());
}

}  // namespace velkora::engine
