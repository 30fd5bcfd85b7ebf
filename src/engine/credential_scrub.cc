#include "engine/credential_scrub.h"

#include <mutex>
#include <utility>

#include "absl/container/flat_hash_map.h"

namespace velkora::engine {
namespace {

constexpr std::string_view kMask = "***";
constexpr size_t kMinHidden = 8;

struct LiveCredentials {
  std::mutex mu;
  uint64_t next_id = 1;
  absl::flat_hash_map<uint64_t, std::pair<std::string, std::string>> by_id;
};

// Never destroyed: registrations may outlive static destruction.
LiveCredentials& live() {
  static auto* l = new LiveCredentials();
  return *l;
}

// Length of the run of `text` from `at` that equals a prefix of `cred`.
size_t prefix_run(std::string_view text, size_t at, std::string_view cred) {
  size_t n = 0;
  while (at + n < text.size() && n < cred.size() && text[at + n] == cred[n]) ++n;
  return n;
}

// Cuts every occurrence of `cred`, or of a prefix of it of at least
// kMinHidden characters (a cut-off copy), out of `text`. Shorter
// credentials are left alone: a few letters hidden inside other words
// would maim messages and hide nothing.
void mask_credential(std::string* text, std::string_view cred) {
  if (cred.size() < kMinHidden) return;
  const std::string_view head = cred.substr(0, kMinHidden);
  std::string out;
  size_t copied = 0;
  for (size_t at = text->find(head); at != std::string::npos; at = text->find(head, at)) {
    const size_t run = prefix_run(*text, at, cred);
    out.append(*text, copied, at - copied);
    out.append(kMask);
    at += run;
    copied = at;
  }
  if (copied == 0) return;
  out.append(*text, copied, std::string::npos);
  *text = std::move(out);
}

}  // namespace

std::string scrub(std::string text, std::string_view key_id, std::string_view secret) {
  // The longer first, so that one holding the other is cut whole.
  if (key_id.size() > secret.size()) std::swap(key_id, secret);
  mask_credential(&text, secret);
  mask_credential(&text, key_id);
  return text;
}

std::string scrub_credentials(std::string text) {
  LiveCredentials& l = live();
  std::lock_guard<std::mutex> lock(l.mu);
  for (const auto& [id, cred] : l.by_id) text = scrub(std::move(text), cred.first, cred.second);
  return text;
}

bool holds_credential(std::string_view bytes) {
  LiveCredentials& l = live();
  std::lock_guard<std::mutex> lock(l.mu);
  for (const auto& [id, cred] : l.by_id) {
    for (const std::string* c : {&cred.first, &cred.second}) {
      if (c->size() >= kMinHidden && bytes.find(std::string_view(*c).substr(0, kMinHidden)) != std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
}

CredentialRegistration::CredentialRegistration(std::string key_id, std::string secret) {
  LiveCredentials& l = live();
  std::lock_guard<std::mutex> lock(l.mu);
  id_ = l.next_id++;
  l.by_id.emplace(id_, std::make_pair(std::move(key_id), std::move(secret)));
}

CredentialRegistration::~CredentialRegistration() {
  LiveCredentials& l = live();
  std::lock_guard<std::mutex> lock(l.mu);
  l.by_id.erase(id_);
}

}  // namespace velkora::engine
