#include "engine/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace velkora::engine {
namespace {

// SHA-256 of the empty body: every request here is a GET.
constexpr char kEmptyPayloadHash[] =
    "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Error bodies are kept only to find their <Code>.
constexpr size_t kMaxErrorBody = 16 * 1024;

Status global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return Error::other(curl_easy_strerror(rc));
  return {};
}

bool valid_region(std::string_view r) {
  return !r.empty() && std::all_of(r.begin(), r.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
  });
}

// Lower-case letters, digits, dots, hyphens and underscores, 1 to 255 bytes.
bool valid_bucket(std::string_view b) {
  return !b.empty() && b.size() <= 255 && std::all_of(b.begin(), b.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_';
  });
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void append_encoded(std::string_view s, bool keep_slash, std::string* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                            u == '-' || u == '.' || u == '_' || u == '~' || (keep_slash && u == '/');
    if (unreserved) {
      out->push_back(ch);
    } else {
      out->push_back('%');
      out->push_back(kHex[u >> 4]);
      out->push_back(kHex[u & 15]);
    }
  }
}

// The text of <Code> in an S3 error body, if any.
std::string error_code(std::string_view body) {
  const size_t b = body.find("<Code>");
  if (b == std::string_view::npos) return {};
  const size_t e = body.find("</Code>", b);
  if (e == std::string_view::npos) return {};
  std::string code(body.substr(b + 6, std::min<size_t>(e - b - 6, 64)));
  const bool plain = std::all_of(code.begin(), code.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.';
  });
  return plain ? code : std::string();
}

struct Sink {
  CURL* curl;
  uint64_t cap;
  long want_status;
  std::string body;
  std::string error_body;
  bool over_cap = false;
  bool sized = false;
};

size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != s->want_status) {
    s->error_body.append(data, std::min(len, kMaxErrorBody - std::min(kMaxErrorBody, s->error_body.size())));
    return len;
  }
  if (len > s->cap - s->body.size()) {
    s->over_cap = true;
    return 0;  // aborts the transfer
  }
  if (!s->sized) {
    s->sized = true;
    curl_off_t announced = -1;
    curl_easy_getinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0) s->body.reserve(static_cast<size_t>(std::min<uint64_t>(announced, s->cap)));
  }
  s->body.append(data, len);
  return len;
}

}  // namespace

S3Credentials S3Credentials::make(std::string access_key_id, std::string secret_access_key, std::string region) {
  S3Credentials c;
  c.access_key_id = std::move(access_key_id);
  c.secret_access_key = std::move(secret_access_key);
  c.region = std::move(region);
  return c;
}

S3Credentials S3Credentials::with_endpoint(std::string endpoint) && {
  this->endpoint = std::move(endpoint);
  return std::move(*this);
}

Result<std::shared_ptr<const S3Client>> S3Client::create(std::string bucket, const S3Credentials& creds,
                                                         HttpTimeouts timeouts) {
  VK_RETURN_IF_ERROR(global_init());
  if (!valid_bucket(bucket)) return Error::invalid_input("invalid bucket name");
  if (!valid_region(creds.region)) return Error::invalid_input("invalid region");
  std::shared_ptr<S3Client> c(new S3Client());
  if (creds.endpoint) {
    std::string ep = *creds.endpoint;
    while (!ep.empty() && ep.back() == '/') ep.pop_back();
    if (starts_with(ep, "http://")) {
      if (!creds.allow_http) return Error::invalid_input("plain HTTP endpoint refused: allow_http is not set");
    } else if (!starts_with(ep, "https://")) {
      return Error::invalid_input("endpoint must begin with https:// or http://");
    }
    c->endpoint_ = std::move(ep);
  } else if (bucket.find('.') == std::string::npos) {
    c->endpoint_ = "https://" + bucket + ".s3." + creds.region + ".amazonaws.com";
    c->virtual_host_ = true;
  } else {
    // Dotted names do not match the wildcard certificate of virtual hosts.
    c->endpoint_ = "https://s3." + creds.region + ".amazonaws.com";
  }
  c->bucket_ = std::move(bucket);
  c->allow_http_ = creds.allow_http;
  c->access_key_id_ = creds.access_key_id;
  c->secret_access_key_ = creds.secret_access_key;
  c->sigv4_ = "aws:amz:" + creds.region + ":s3";
  c->timeouts_ = timeouts;
  return std::shared_ptr<const S3Client>(std::move(c));
}

std::string S3Client::object_url(std::string_view key) const {
  std::string url = endpoint_;
  url.push_back('/');
  if (!virtual_host_) {
    append_encoded(bucket_, false, &url);
    url.push_back('/');
  }
  append_encoded(key, true, &url);
  return url;
}

std::string S3Client::redact(std::string text) const {
  for (const std::string* secret : {&secret_access_key_, &access_key_id_}) {
    if (secret->empty()) continue;
    for (size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3)) {
      text.replace(at, secret->size(), "***");
    }
  }
  return text;
}

Result<std::unique_ptr<S3Connection>> S3Connection::open(std::shared_ptr<const S3Client> client) {
  VK_RETURN_IF_ERROR(global_init());
  CURL* h = curl_easy_init();
  if (h == nullptr) return Error::other("cannot create a curl handle");
  return std::unique_ptr<S3Connection>(new S3Connection(std::move(client), h));
}

S3Connection::~S3Connection() { curl_easy_cleanup(curl_); }

S3Result<std::string> S3Connection::get(std::string_view key, uint64_t max_bytes) {
  return perform(key, nullptr, max_bytes, 200);
}

S3Result<std::string> S3Connection::get_range(std::string_view key, uint64_t start, uint64_t len) {
  const std::string range = "Range: bytes=" + std::to_string(start) + "-" + std::to_string(start + len - 1);
  S3Result<std::string> r = perform(key, &range, len, 206);
  if (r.ok() && r->size() != len) {
    return S3Error{S3Error::Stage::kBody, false,
                   "range of " + std::to_string(len) + " bytes answered with " + std::to_string(r->size())};
  }
  return r;
}

S3Result<std::string> S3Connection::perform(std::string_view key, const std::string* range, uint64_t max_bytes,
                                            long want_status) {
  const S3Client& c = *client_;
  curl_easy_reset(curl_);  // keeps the open connection
  const std::string url = c.object_url(key);
  const char* protocols = c.allow_http_ ? "http,https" : "https";
  curl_slist* headers = curl_slist_append(nullptr, kEmptyPayloadHash);
  if (range != nullptr) headers = curl_slist_append(headers, range->c_str());
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink{curl_, max_bytes, want_status, {}, {}, false, false};

  curl_easy_setopt(curl_, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L);  // keys are taken literally
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl_, CURLOPT_AWS_SIGV4, c.sigv4_.c_str());
  curl_easy_setopt(curl_, CURLOPT_USERNAME, c.access_key_id_.c_str());
  curl_easy_setopt(curl_, CURLOPT_PASSWORD, c.secret_access_key_.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, c.timeouts_.connect_ms);
  curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, c.timeouts_.low_speed_seconds);
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(curl_);
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);

  if (rc != CURLE_OK) {
    S3Error e;
    e.stage = status == want_status ? S3Error::Stage::kBody : S3Error::Stage::kRequest;
    if (sink.over_cap) {
      e.text = "body longer than " + std::to_string(max_bytes) + " bytes";
    } else {
      e.text = curl_easy_strerror(rc);
      if (errbuf[0] != '\0') e.text += std::string(": ") + errbuf;
    }
    e.text = c.redact(std::move(e.text));
    return e;
  }
  if (status != want_status) {
    S3Error e;
    e.not_found = status == 404;
    e.text = "HTTP status " + std::to_string(status);
    if (std::string code = error_code(sink.error_body); !code.empty()) e.text += " (" + code + ")";
    return e;
  }
  return std::move(sink.body);
}

}  // namespace velkora::engine
