// A heap copy of exactly the given bytes, so that the sanitizer reports any
// read past them.
#ifndef VELKORA_TESTS_EXACT_BYTES_H_
#define VELKORA_TESTS_EXACT_BYTES_H_

#include <cstring>
#include <memory>
#include <string_view>

namespace velkora::testing {

class ExactBytes {
 public:
  explicit ExactBytes(std::string_view s) : n_(s.size()), p_(new char[s.size() == 0 ? 1 : s.size()]) {
    if (n_ > 0) std::memcpy(p_.get(), s.data(), n_);
  }
  std::string_view view() const { return {p_.get(), n_}; }

 private:
  size_t n_;
  std::unique_ptr<char[]> p_;
};

}  // namespace velkora::testing

#endif  // VELKORA_TESTS_EXACT_BYTES_H_
