/*
 * Sends signed GET requests to an S3 endpoint through libcurl and turns the outcome into a body or
 * an error text. S3Client holds checked settings that do not change after create; S3Connection
 * adds an easy and a multi handle, which are reused from one request to the next and so serve one
 * at a time. Both get and get_range go through perform, which sets the options, lets run_transfer
 * drive the transfer and reads the result from a Sink. The curl callbacks fill that Sink and note
 * in it why they ended a transfer, since curl's own code does not tell.
 */
#include "engine/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>

#include "util/interrupt.h"

namespace velkora::engine {
namespace {

// SHA-256 of the empty body: every request here is a GET.
constexpr char kEmptyPayloadHash[] =
    "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Error bodies are kept only to find their <Code>.
constexpr size_t kMaxErrorBody = 16 * 1024;

// The result of the single curl_global_init is kept, so a failure is returned again to later
// callers and not retried.
Status global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return Error::other(curl_easy_strerror(rc));
  return {};
}

// The region is spliced into the host name and into the colon-separated signing string, so dots,
// slashes and colons must not get through.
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

// Percent-encodes byte by byte, with upper-case hex digits as S3 signing expects. A key "a b/c"
// becomes "a%20b/c" when slashes are kept; with keep_slash false the slash becomes "%2F". A
// multi-byte UTF-8 character gives one escape for each of its bytes.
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
  // The 6 is the length of "<Code>". At most 64 bytes are taken, and a code with anything but
  // letters, digits and dots is dropped, so that no arbitrary text from the body ends up in an
  // error message.
  std::string code(body.substr(b + 6, std::min<size_t>(e - b - 6, 64)));
  const bool plain = std::all_of(code.begin(), code.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.';
  });
  return plain ? code : std::string();
}

// True for text that would leave its header or be cut short.
bool has_control_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// "61 s", "0.3 s".
std::string seconds_text(long ms) {
  char buf[32];
  if (ms % 1000 == 0) {
    std::snprintf(buf, sizeof buf, "%ld s", ms / 1000);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
  }
  return buf;
}

// State of one request, shared by the three callbacks and read by perform afterwards. It lives on
// perform's stack, so it is valid just for that transfer. The body never grows beyond cap, and the
// flags say which rule ended the transfer.
struct Sink {
  Sink(CURL* c, uint64_t max_bytes, long want, const HttpTimeouts* t)
      : curl(c), cap(max_bytes), want_status(want), timeouts(t), start(std::chrono::steady_clock::now()) {}

  CURL* curl;
  uint64_t cap;
  long want_status;
  const HttpTimeouts* timeouts;
  std::chrono::steady_clock::time_point start;
  std::string body;
  std::string error_body;
  std::string content_range;
  int64_t announced = -1;  // Content-Length of an answer over the cap
  uint64_t deadline_bytes = 0;  // the size the missed deadline was set for
  bool over_cap = false;
  // Set at the first piece of a wanted body, so that the announced length is looked up once.
  bool sized = false;
  bool past_deadline = false;
};

// Only s is lowered, so p has to be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
  }
  return true;
}

// Called by curl once for each header line, the status line included. Returning anything but size
// * n would abort the transfer, so lines of no interest are also reported as consumed.
size_t read_header(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const std::string_view line(data, size * n);
  constexpr std::string_view kName = "content-range:";
  if (starts_with_ci(line, "http/")) {
    s->content_range.clear();  // a new response (after an interim one)
  } else if (starts_with_ci(line, kName)) {
    std::string_view v = line.substr(kName.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    // The value comes from the server and may end up unparsed, so its length is limited; a
    // well-formed byte range is far shorter than 128.
    s->content_range.assign(v.substr(0, 128));
  }
  return size * n;
}

// Returning less than len makes curl end the transfer with a write error. That is used on purpose
// for a body over the cap and for a long error body; perform then tells the two apart by the
// status and over_cap.
size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != s->want_status) {
    // Only the beginning of an unwanted answer is kept, to find its <Code>;
    // a longer one is not read to its end.
    const size_t room = kMaxErrorBody - std::min(kMaxErrorBody, s->error_body.size());
    s->error_body.append(data, std::min(len, room));
    // perform reports the HTTP status even though this abort makes the transfer fail, so stopping
    // here loses nothing but the rest of the error text.
    return len <= room ? len : 0;
  }
  if (!s->sized) {
    s->sized = true;
    curl_off_t announced = -1;
    curl_easy_getinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // An answer that announces too much is refused before a byte is stored. Past this check the
    // announced length is at most cap, which also bounds the reserve below.
    if (announced > 0 && static_cast<uint64_t>(announced) > s->cap) {
      s->over_cap = true;
      s->announced = announced;
      return 0;
    }
    if (announced > 0) s->body.reserve(static_cast<size_t>(announced));
  }
  // Needed even after the check above, because an answer may come without a length. Written as a
  // subtraction so that the sum cannot overflow; body.size() is never above cap, so it does not
  // wrap.
  if (len > s->cap - s->body.size()) {
    s->over_cap = true;
    return 0;  // aborts the transfer
  }
  s->body.append(data, len);
  return len;
}

// Ends the request once its deadline has passed: the deadline of the
// announced length when it is known and smaller than the cap.
int check_deadline(void* user, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<Sink*>(user);
  uint64_t bytes = s->cap;
  // dltotal is 0 until curl knows the length, and until then the cap sets the deadline. With a cap
  // of 64 MiB and 2 MB announced, the time allowed shrinks to that for 2 MB.
  if (dltotal > 0 && static_cast<uint64_t>(dltotal) < bytes) bytes = static_cast<uint64_t>(dltotal);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s->start);
  if (elapsed.count() < s->timeouts->deadline_ms(bytes)) return 0;
  s->past_deadline = true;
  s->deadline_bytes = bytes;
  // A nonzero return makes curl abort. The byte count is saved first so that the message can name
  // the deadline that was really applied.
  return 1;
}

std::string deadline_text(const HttpTimeouts& t, uint64_t bytes) {
  const std::string rate =
      t.deadline_bytes_per_second == 1'000'000 ? "MB" : std::to_string(t.deadline_bytes_per_second) + " bytes";
  return "no complete answer within the deadline of " + seconds_text(t.deadline_ms(bytes)) + " (" +
         seconds_text(t.deadline_floor_ms) + " plus 1 s per " + rate + " of the " + std::to_string(bytes) +
         " bytes expected)";
}

// "bytes <first>-<last>/<total or *>"; false when it is not that.
bool parse_content_range(std::string_view v, uint64_t* first, uint64_t* last, std::optional<uint64_t>* total) {
  auto number = [&v](uint64_t* out) {
    const char* b = v.data();
    auto [p, ec] = std::from_chars(b, b + v.size(), *out);
    if (ec != std::errc() || p == b) return false;
    v.remove_prefix(static_cast<size_t>(p - b));
    return true;
  };
  auto literal = [&v](std::string_view lit) {
    if (v.substr(0, lit.size()) != lit) return false;
    v.remove_prefix(lit.size());
    return true;
  };
  if (!literal("bytes ") || !number(first) || !literal("-") || !number(last) || !literal("/")) return false;
  if (v == "*") {
    total->reset();
    return true;
  }
  uint64_t t = 0;
  if (!number(&t) || !v.empty()) return false;
  *total = t;
  return true;
}

// Runs the transfer set up on `easy` to its end; sets *stopped when a stop
// from outside ended it first.
CURLcode run_transfer(CURLM* multi, CURL* easy, bool* stopped) {
  // The longest wait for the network between two looks for a stop.
  constexpr int kWaitMs = 50;
  // From here on the easy handle belongs to the multi handle, and the ways out of the loop all
  // lead to the removal at the end.
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      // curl_multi_perform reports only trouble with the multi handle itself; the result of the
      // transfer arrives as a message, which has to be read before the handle is removed.
      while (const CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) rc = msg->data.result;
      }
      break;
    }
    if (interrupt::poll(interrupt::kStride)) {
      *stopped = true;
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Returns early when the network has something to do. The short limit keeps a silent server
    // from delaying the next look for a stop by more than about 50 ms.
    if (curl_multi_poll(multi, nullptr, 0, kWaitMs, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  // Without this the next request could not add the same handle again, and the destructor would
  // clean up a handle still in use.
  curl_multi_remove_handle(multi, easy);
  return rc;
}

}  // namespace

S3Credentials S3Credentials::make(std::string access_key_id, std::string secret_access_key, std::string region) {
  S3Credentials c;
  c.access_key_id = std::move(access_key_id);
  c.secret_access_key = std::move(secret_access_key);
  c.region = std::move(region);
  return c;
}

// Callable on a temporary or a moved object only, so it chains straight after make without copying
// the secrets.
S3Credentials S3Credentials::with_endpoint(std::string endpoint) && {
  this->endpoint = std::move(endpoint);
  return std::move(*this);
}

long HttpTimeouts::deadline_ms(uint64_t bytes) const {
  const uint64_t rate = std::max<uint64_t>(deadline_bytes_per_second, 1);
  // Whole units and remainder are scaled apart, which keeps the fraction without multiplying the
  // full byte count by 1000. At 1000000 bytes per second, 1500000 bytes give 1000 + 500 = 1500 ms
  // on top of the floor.
  const uint64_t extra = bytes / rate * 1000 + bytes % rate * 1000 / rate;
  // Limits the extra time to what still fits in a long after the floor is added.
  const uint64_t room = static_cast<uint64_t>(std::numeric_limits<long>::max() - deadline_floor_ms);
  return deadline_floor_ms + static_cast<long>(std::min(extra, room));
}

// Checks the settings before building anything from them, because they end up in headers, the host
// name and the signing string. The errors name the setting at fault but not its value, which may
// be a secret.
Result<std::shared_ptr<const S3Client>> S3Client::create(std::string bucket, const S3Credentials& creds,
                                                         HttpTimeouts timeouts) {
  VK_RETURN_IF_ERROR(global_init());
  const std::pair<const char*, std::string_view> settings[] = {
      {"access key id", creds.access_key_id},
      {"secret access key", creds.secret_access_key},
      {"region", creds.region},
      {"endpoint", creds.endpoint ? std::string_view(*creds.endpoint) : std::string_view()},
  };
  for (const auto& [what, value] : settings) {
    if (has_control_break(value)) return Error::invalid_input(std::string(what) + " holds CR, LF or NUL");
  }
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
  // Moved only now, since the host name above is made from it.
  c->bucket_ = std::move(bucket);
  c->allow_http_ = creds.allow_http;
  c->access_key_id_ = creds.access_key_id;
  c->secret_access_key_ = creds.secret_access_key;
  c->sigv4_ = "aws:amz:" + creds.region + ":s3";
  c->timeouts_ = timeouts;
  c->registration_ = std::make_unique<CredentialRegistration>(creds.access_key_id, creds.secret_access_key);
  return std::shared_ptr<const S3Client>(std::move(c));
}

// Key "p/x" in bucket "data" ends in "/p/x" with a virtual host and in "/data/p/x" otherwise,
// custom endpoints included.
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
  return scrub(std::move(text), access_key_id_, secret_access_key_);
}

// The connection takes over both handles and frees them in its destructor; until it exists, a
// failure has to free what was already made.
Result<std::unique_ptr<S3Connection>> S3Connection::open(std::shared_ptr<const S3Client> client) {
  VK_RETURN_IF_ERROR(global_init());
  CURL* h = curl_easy_init();
  if (h == nullptr) return Error::other("cannot create a curl handle");
  CURLM* m = curl_multi_init();
  if (m == nullptr) {
    curl_easy_cleanup(h);
    return Error::other("cannot create a curl handle");
  }
  return std::unique_ptr<S3Connection>(new S3Connection(std::move(client), h, m));
}

S3Connection::~S3Connection() {
  curl_easy_cleanup(curl_);
  curl_multi_cleanup(multi_);
}

S3Result<std::string> S3Connection::get(std::string_view key, uint64_t max_bytes) {
  // Only a 200 counts as the whole object.
  S3Result<Answer> r = perform(key, nullptr, max_bytes, 200);
  if (!r.ok()) return std::move(r).error();
  return std::move(r->body);
}

// Accepts a body only if length, first and last byte and, where given, the object's total size
// agree with the request. len must be at least 1, as last is inclusive: start 65536 and len 65536
// ask for "bytes=65536-131071".
S3Result<std::string> S3Connection::get_range(std::string_view key, uint64_t start, uint64_t len,
                                              uint64_t object_size) {
  const uint64_t last = start + len - 1;
  const std::string range = "Range: bytes=" + std::to_string(start) + "-" + std::to_string(last);
  // A server that ignores the Range header answers 200, which fails here as an unwanted status and
  // is not taken for the block.
  S3Result<Answer> r = perform(key, &range, len, 206);
  if (!r.ok()) return std::move(r).error();
  auto fail = [](std::string text) { return S3Error{S3Error::Stage::kBody, false, std::move(text)}; };
  if (r->body.size() != len) {
    return fail("range of " + std::to_string(len) + " bytes answered with " + std::to_string(r->body.size()));
  }
  // Without it nothing tells which bytes came.
  if (r->content_range.empty()) return fail("the answer has no Content-Range");
  uint64_t first = 0, end = 0;
  std::optional<uint64_t> total;
  if (!parse_content_range(r->content_range, &first, &end, &total)) {
    return fail("unreadable Content-Range in the answer");
  }
  if (first != start || end != last) {
    return fail("answered bytes " + std::to_string(first) + "-" + std::to_string(end) + " where " +
                std::to_string(start) + "-" + std::to_string(last) + " were asked for");
  }
  // A different total means that the object is not the one the caller knows, even if the range
  // itself fits. A total given as "*" cannot be compared and passes.
  if (total && *total != object_size) {
    return fail("the object is " + std::to_string(*total) + " bytes where " + std::to_string(object_size) +
                " were expected");
  }
  return std::move(r->body);
}

S3Result<S3Connection::Answer> S3Connection::perform(std::string_view key, const std::string* range,
                                                     uint64_t max_bytes, long want_status) {
  const S3Client& c = *client_;
  // The reset clears the options of the previous request, so whatever a request relies on must be
  // set again below.
  curl_easy_reset(curl_);  // keeps the open connection
  const std::string url = c.object_url(key);
  const char* protocols = c.allow_http_ ? "http,https" : "https";
  curl_slist* headers = curl_slist_append(nullptr, kEmptyPayloadHash);
  if (range != nullptr) headers = curl_slist_append(headers, range->c_str());
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink(curl_, max_bytes, want_status, &c.timeouts_);

  curl_easy_setopt(curl_, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, protocols);
  // A redirect is not followed; it comes back as an unwanted status.
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L);  // keys are taken literally
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl_, CURLOPT_AWS_SIGV4, c.sigv4_.c_str());
  // With CURLOPT_AWS_SIGV4 set, curl takes the user name and password as the access key id and
  // secret key for the signature.
  curl_easy_setopt(curl_, CURLOPT_USERNAME, c.access_key_id_.c_str());
  curl_easy_setopt(curl_, CURLOPT_PASSWORD, c.secret_access_key_.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, c.timeouts_.connect_ms);
  // Ends a transfer that stays below 1 byte per second for low_speed_seconds; a slow but steady
  // one is left to the deadline.
  curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, c.timeouts_.low_speed_seconds);
  // curl does not call the progress function while NOPROGRESS is on, and the deadline depends on
  // that call.
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, check_deadline);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &sink);

  bool stopped = false;
  const CURLcode rc = run_transfer(multi_, curl_, &stopped);
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  // The handle outlives the list and errbuf, so it must let go of both before the list is freed
  // and the function returns. The text already in errbuf can still be read below.
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);

  // Comes first, so that a stop is reported as such whatever status had arrived by then.
  if (stopped) return S3Error{S3Error::Stage::kRequest, false, interrupt::error().message};
  const bool wanted = status == want_status;
  // A curl failure is the cause when the wanted body broke off, the deadline passed or no status
  // came at all. Otherwise the status says more: a 403 whose long body was cut off by write_body
  // is reported as a 403.
  if (rc != CURLE_OK && (wanted || sink.past_deadline || status == 0)) {
    S3Error e;
    e.stage = wanted ? S3Error::Stage::kBody : S3Error::Stage::kRequest;
    if (sink.past_deadline) {
      e.text = deadline_text(c.timeouts_, sink.deadline_bytes);
    } else if (sink.over_cap) {
      e.text = "body longer than " + std::to_string(max_bytes) + " bytes";
      if (sink.announced >= 0) e.text += " (" + std::to_string(sink.announced) + " announced)";
    } else {
      e.text = curl_easy_strerror(rc);
      if (errbuf[0] != '\0') e.text += std::string(": ") + errbuf;
    }
    e.text = c.redact(std::move(e.text));
    return e;
  }
  if (!wanted) {
    // Also when the transfer failed: the status is the answer.
    S3Error e;
    e.not_found = status == 404;
    e.text = "HTTP status " + std::to_string(status);
    if (std::string code = error_code(sink.error_body); !code.empty()) e.text += " (" + code + ")";
    // Explains a status that would look like success, as in "HTTP status 200 where 206 was
    // expected".
    if (status / 100 == 2) e.text += " where " + std::to_string(want_status) + " was expected";
    e.text = c.redact(std::move(e.text));
    return e;
  }
  return Answer{std::move(sink.body), std::move(sink.content_range)};
}

}  // namespace velkora::engine
