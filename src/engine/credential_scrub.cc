#include "engine/credential_scrub.h"

#include <mutex>
#include <utility>

#include "absl/container/flat_hash_map.h"

namespace velkora::engine {
namespace {

constexpr std::string_view kMask = "***";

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

void replace_all(std::string* text, std::string_view what) {
  if (what.empty()) return;
  for (size_t at = text->find(what); at != std::string::npos; at = text->find(what, at + kMask.size())) {
    text->replace(at, what.size(), kMask);
  }
}

}  // namespace

std::string scrub(std::string text, std::string_view key_id, std::string_view secret) {
  // The longer first, so that one holding the other is cut whole.
  if (key_id.size() > secret.size()) std::swap(key_id, secret);
  replace_all(&text, secret);
  replace_all(&text, key_id);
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
      if (!c->empty() && bytes.find(*c) != std::string_view::npos) return true;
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
