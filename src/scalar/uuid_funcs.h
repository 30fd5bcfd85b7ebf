// UUID generation for the scalar SQL functions and for UUID column defaults.
#ifndef VELKORA_SCALAR_UUID_FUNCS_H_
#define VELKORA_SCALAR_UUID_FUNCS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velkora::scalar {

// A new random (version 4) UUID as lower-case hyphenated text.
std::string uuid_v4();

// The name-based SHA-1 (version 5) UUID of the UTF-8 bytes of `name` in the
// namespace whose hyphenated 36-character UUID text is `ns`; a namespace text
// that is not a UUID selects the DNS namespace
// (6ba7b810-9dad-11d1-80b4-00c04fd430c8). Lower-case hyphenated text.
std::string uuid_v5(std::string_view ns, std::string_view name);

// Installs the source of the 16 random bytes of uuid_v4 (tests); the version
// and variant bits are set over them. An empty function restores the
// operating system's randomness.
void set_uuid_random_for_testing(std::function<void(uint8_t out[16])> source);

}  // namespace velkora::scalar

#endif  // VELKORA_SCALAR_UUID_FUNCS_H_
