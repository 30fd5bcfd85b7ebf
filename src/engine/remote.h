// The fetcher of a database laid out under a key prefix of an S3 bucket:
// the URL "s3://<bucket>/<prefix>", whole-object fetches checked against the
// manifest, and the manifest itself. Failures are message texts made of a
// short context and the cause ("fetching snapshot.json: HTTP status 403").
#ifndef VELKORA_ENGINE_REMOTE_H_
#define VELKORA_ENGINE_REMOTE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/manifest.h"
#include "engine/s3_client.h"
#include "util/status.h"

namespace velkora::engine {

// The manifest is fetched before anything tells its size: its body is
// refused beyond this.
inline constexpr uint64_t kMaxManifestBytes = 64ull << 20;
// The largest object a bucket holds: a manifest listing a larger one is
// refused.
inline constexpr uint64_t kMaxObjectBytes = 5ull << 40;

class RemoteSync {
 public:
  // "s3://" exactly, then the bucket up to the first "/", and the rest as
  // the prefix, verbatim (may be empty). "expected s3:// URL, got: {url}";
  // "S3 init: {}" when the client cannot be made.
  static Result<RemoteSync> from_url(std::string_view url, const S3Credentials& creds, HttpTimeouts timeouts = {});
  // A fetcher over an existing client; "S3 init: {}" when no connection
  // can be made.
  static Result<RemoteSync> from_store(std::shared_ptr<const S3Client> store, std::string prefix);

  const std::string& prefix() const { return prefix_; }
  const std::shared_ptr<const S3Client>& store() const { return conn_->client(); }
  // prefix + "/" + name, or the name alone when the prefix is empty.
  std::string object_key(std::string_view name) const;

  // The object `expected.name`, which must be `expected.size` bytes long
  // with CRC-32 `expected.crc32`; never more than that size is held, and a
  // size larger than the machine's memory is refused before the request.
  // "fetching {name}: {}" when the request fails, "reading {name}: {}" when
  // the body fails or does not match.
  Result<std::string> fetch_file(const Segment& expected);
  // The manifest; none when there is no manifest object. Otherwise
  // "checking manifest: {}", "reading manifest: {}" or "parsing manifest: {}"
  // (also for an object listed larger than kMaxObjectBytes).
  Result<std::optional<Manifest>> get_manifest();

 private:
  RemoteSync(std::string prefix, std::unique_ptr<S3Connection> conn)
      : prefix_(std::move(prefix)), conn_(std::move(conn)) {}

  std::string prefix_;
  std::unique_ptr<S3Connection> conn_;
};

// The key of `name` under `prefix`, as RemoteSync::object_key.
std::string object_key(std::string_view prefix, std::string_view name);

}  // namespace velkora::engine

#endif  // VELKORA_ENGINE_REMOTE_H_
