// A minimal S3 client over libcurl: requests signed with SigV4, whole-object
// and ranged GETs with capped bodies, connect and low-speed time-outs and a
// deadline per request. Credentials go only into the signature: never into
// a URL, an error text or any output (curl's verbose mode stays off, and
// every error text is scrubbed of them, whatever the server sent).
#ifndef VELKORA_ENGINE_S3_CLIENT_H_
#define VELKORA_ENGINE_S3_CLIENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/credential_scrub.h"
#include "util/status.h"

typedef void CURL;
typedef void CURLM;

namespace velkora::engine {

// What signs the requests and where they go. `allow_http` permits a plain
// HTTP endpoint; meant for loopback servers and tests.
struct S3Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  std::optional<std::string> endpoint;  // e.g. "http://127.0.0.1:9000"; AWS when none
  bool allow_http = false;

  // No endpoint, plain HTTP not permitted.
  static S3Credentials make(std::string access_key_id, std::string secret_access_key, std::string region);
  // The same credentials with `endpoint` set, replacing an earlier one.
  S3Credentials with_endpoint(std::string endpoint) &&;
};

// Limits of every request: the time to connect, the time a transfer may
// move less than one byte per second before it is abandoned, and a deadline
// for the whole request: the floor plus the time its size bound (the bytes
// announced, or at most expected) needs at `deadline_bytes_per_second`.
struct HttpTimeouts {
  long connect_ms = 10'000;
  long low_speed_seconds = 30;
  long deadline_floor_ms = 60'000;
  uint64_t deadline_bytes_per_second = 1'000'000;

  // The deadline of a request for up to `bytes` bytes.
  long deadline_ms(uint64_t bytes) const;
};

// How a request failed: before a successful status arrived (the request
// itself: connection, HTTP status) or while its body was read. `not_found`
// marks an HTTP 404.
struct S3Error {
  enum class Stage : uint8_t { kRequest, kBody };
  Stage stage = Stage::kRequest;
  bool not_found = false;
  std::string text;
};

template <class T>
using S3Result = Result<T, S3Error>;

// The settings of one bucket. Immutable and shared by every connection.
class S3Client {
 public:
  // Checks the settings; the error text carries no "S3 init: " context. A
  // key id, secret, region or endpoint holding CR, LF or NUL is refused
  // (invalid input): it would end up in a request header or be cut short.
  static Result<std::shared_ptr<const S3Client>> create(std::string bucket, const S3Credentials& creds,
                                                        HttpTimeouts timeouts = {});

  const std::string& bucket() const { return bucket_; }
  // The endpoint the requests go to, e.g. "https://s3.eu-west-1.amazonaws.com".
  const std::string& endpoint() const { return endpoint_; }
  // The URL of an object; the key's bytes percent-encoded except
  // unreserved characters and "/".
  std::string object_url(std::string_view key) const;
  // `text` with any occurrence of the credentials masked.
  std::string redact(std::string text) const;
  const HttpTimeouts& timeouts() const { return timeouts_; }

 private:
  friend class S3Connection;
  S3Client() = default;

  std::string bucket_;
  std::string endpoint_;
  bool virtual_host_ = false;  // bucket in the host name instead of the path
  bool allow_http_ = false;
  std::string access_key_id_;
  std::string secret_access_key_;
  std::string sigv4_;  // "aws:amz:<region>:s3"
  HttpTimeouts timeouts_;
  std::unique_ptr<CredentialRegistration> registration_;
};

// One connection to the client's endpoint: a reused curl handle that keeps
// the connection open between requests. Every call runs its request to the
// end, unless the running call is stopped from outside (util/interrupt.h):
// the transfer is looked at every 50 ms at least, and a stop ends it with
// "interrupted". Not for concurrent use.
class S3Connection {
 public:
  static Result<std::unique_ptr<S3Connection>> open(std::shared_ptr<const S3Client> client);
  ~S3Connection();
  S3Connection(const S3Connection&) = delete;
  S3Connection& operator=(const S3Connection&) = delete;

  const std::shared_ptr<const S3Client>& client() const { return client_; }

  // The whole object; a body longer than `max_bytes` fails (body stage)
  // before more than `max_bytes` are held, and so does one announced longer.
  S3Result<std::string> get(std::string_view key, uint64_t max_bytes);
  // Exactly the bytes [start, start + len) of the object, which is
  // `object_size` bytes long (len > 0). Any status but 206, a body of
  // another length, and a Content-Range that is missing or names another
  // range or object length fail.
  S3Result<std::string> get_range(std::string_view key, uint64_t start, uint64_t len, uint64_t object_size);

 private:
  S3Connection(std::shared_ptr<const S3Client> client, CURL* handle, CURLM* multi)
      : client_(std::move(client)), curl_(handle), multi_(multi) {}
  struct Answer {
    std::string body;
    std::string content_range;  // the header's value, when sent
  };
  S3Result<Answer> perform(std::string_view key, const std::string* range, uint64_t max_bytes, long want_status);

  std::shared_ptr<const S3Client> client_;
  CURL* curl_;
  CURLM* multi_;  // drives curl_, and keeps its connection between requests
};

}  // namespace velkora::engine

#endif  // VELKORA_ENGINE_S3_CLIENT_H_
