/*
 * Writes and recognises the fixed header in front of a snapshot record, and words the refusal for
 * a format that is too new.
 */
#include "core/snapshot_format.h"

#include "util/coding.h"

namespace velkora::core {
namespace {
// The explicit length keeps the two trailing zero bytes; without it the view would end after six
// characters.
constexpr std::string_view kMagic("VLSNAP\0\0", 8);
}  // namespace

std::pair<uint32_t, size_t> snapshot_probe(std::string_view first_bytes) {
  // The size is tested first so the version at bytes 8 to 11 can be read.
  if (first_bytes.size() >= kSnapshotHeaderLen && first_bytes.substr(0, 8) == kMagic) {
    return {load_u32(first_bytes.data() + 8), kSnapshotHeaderLen};
  }
  return {1, 0};
}

std::string snapshot_header_bytes(uint32_t version) {
  std::string out(kMagic);
  put_u32(&out, version);
  put_u32(&out, 0);
  return out;
}

std::string newer_format_msg(std::string_view kind, uint32_t found, uint32_t supported) {
  std::string out = "this database was written by a newer velkora (";
  out += kind;
  out += " format v" + std::to_string(found) + "; this build supports up to v" + std::to_string(supported) +
         "). Your data is intact — this is a version check, not corruption.\n"
         "  → Upgrade velkora to the version that wrote it, then open normally.\n"
         "  → Or open it with that newer velkora and run `velkora migrate <db>` to rewrite it in a format "
         "this build can read.";
  return out;
}

}  // namespace velkora::core
