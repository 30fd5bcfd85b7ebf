// Test failure output for log entries: the kind and the binary form in hex.
#pragma once

#include <ostream>

#include "storage/wal_entry.h"

namespace velkora::storage::wal {

inline void PrintTo(const WalEntry& e, std::ostream* os) {
  static const char* kHex = "0123456789abcdef";
  *os << "WalEntry(kind " << static_cast<int>(e.kind()) << ", ";
  for (unsigned char c : binary_encode(e)) *os << kHex[c >> 4] << kHex[c & 15];
  *os << ")";
}

}  // namespace velkora::storage::wal
