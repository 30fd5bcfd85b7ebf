// Credentials never leave the process: every text that may reach an
// exception, standard error or a file passes through scrub_credentials,
// which cuts out the key id and the secret of every live S3 client.
#ifndef VELKORA_ENGINE_CREDENTIAL_SCRUB_H_
#define VELKORA_ENGINE_CREDENTIAL_SCRUB_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace velkora::engine {

// `text` with every occurrence of `key_id` and of `secret`, and of their
// prefixes of at least 8 characters, replaced by "***". A credential of
// fewer than 8 characters is not hidden.
std::string scrub(std::string text, std::string_view key_id, std::string_view secret);

// `text` with every credential registered by a live CredentialRegistration
// replaced by "***".
std::string scrub_credentials(std::string text);

// Whether `bytes` holds a credential of a live registration, or the first
// 8 characters of one (credentials shorter than that are not looked for).
bool holds_credential(std::string_view bytes);

// Registers a key id and a secret for scrub_credentials while it lives.
// Thread-safe.
class CredentialRegistration {
 public:
  CredentialRegistration(std::string key_id, std::string secret);
  ~CredentialRegistration();
  CredentialRegistration(const CredentialRegistration&) = delete;
  CredentialRegistration& operator=(const CredentialRegistration&) = delete;

 private:
  uint64_t id_;
};

}  // namespace velkora::engine

#endif  // VELKORA_ENGINE_CREDENTIAL_SCRUB_H_
