/*
 * Describes files by size and checksum, reads a stored list of such descriptions, and holds a
 * directory's files to it. ManifestCheck carries the list: check_files compares sizes without
 * reading contents, while check_bytes, prefix_intact and lists_intact compare checksums, of bytes
 * in memory or read from disk. The checks that touch or name a file resolve it through path_of, so
 * read_pending has to come before them when a commit's temporary files are meant.
 */
#include "core/dir_manifest.h"

#include <algorithm>
#include <cstdio>

#include "storage/file_util.h"
#include "storage/wal_file.h"
#include "util/crc32.h"
#include "util/interrupt.h"
#include "util/json.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;

std::string crc_hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// The explicit length 2 keeps the NUL in the searched set; without it the literal would end at the
// slash.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// `found` is the size the file really has. The wording follows the rule for the name: a growing
// file can only be too short, any other can differ either way.
Error size_mismatch(const fs::path& path, uint64_t found, const engine::Segment& seg,
                    std::string_view authority = "manifest.json") {
  std::string msg = path.string() + ": " + std::to_string(found) + " bytes, but " + std::string(authority) + " lists ";
  if (grows_after_commit(seg.name)) {
    msg += "at least " + std::to_string(seg.size) + "; the file was cut short";
  } else {
    msg += std::to_string(seg.size) + "; the file is damaged or was replaced";
  }
  return Error::invalid_data(std::move(msg));
}

}  // namespace

bool grows_after_commit(std::string_view name) {
  return name == "payloads.bin" || (name.starts_with("vectors_") && name.ends_with(".bin"));
}

bool rebuilt_when_unusable(std::string_view name) {
  return name == "gin.bin" || name == "search.bin" || name == "cells.bin";
}

fs::path pending_path(const fs::path& dir, std::span<const std::string> pending, std::string_view name) {
  const bool renamed = std::find(pending.begin(), pending.end(), name) != pending.end();
  return dir / (std::string(name) + (renamed ? ".tmp" : ""));
}

engine::Segment segment_of(std::string name, std::string_view bytes) {
  return engine::Segment{std::move(name), bytes.size(), engine::listed_sum(bytes), std::nullopt, std::nullopt};
}

Result<engine::Segment> segment_of_file(const fs::path& dir, std::string name) {
  VK_ASSIGN_OR_RETURN(storage::File f, storage::File::open_regular((dir / name).string(), O_RDONLY));
  VK_ASSIGN_OR_RETURN(uint64_t size, f.size());
  // The buffer is at most 1 MiB, so a file of 2.5 MiB is read in steps of 1, 1 and 0.5 MiB. The
  // size is taken once, and bytes appended during the reading are left out of both size and sum.
  std::string buf(std::min<uint64_t>(size, 1 << 20), '\0');
  engine::ListedSum sum;
  for (uint64_t at = 0; at < size;) {
    VK_ASSIGN_OR_RETURN(size_t got, f.pread(buf.data(), std::min<uint64_t>(buf.size(), size - at), at));
    // A read of nothing before `size` means the file got shorter; without this exit `at` would
    // stop advancing and the loop would never end.
    if (got == 0) return Error(ErrorKind::kUnexpectedEof, (dir / name).string() + " shrank while being read");
    sum.add(std::string_view(buf.data(), got));
    at += got;
  }
  return engine::Segment{std::move(name), size, sum.value(), std::nullopt, std::nullopt};
}

Result<std::optional<engine::Manifest>> read_dir_manifest(const fs::path& dir, std::string_view file) {
  const fs::path path = dir / std::string(file);
  auto bytes = storage::read_whole_file(path.string());
  if (!bytes.ok()) {
    Error e = std::move(bytes).error();
    // A missing file is a success holding nothing, which callers must tell apart from an error.
    if (e.kind == ErrorKind::kNotFound) return std::optional<engine::Manifest>();
    if (e.kind != ErrorKind::kInvalidData) e.message = "reading " + path.string() + ": " + e.message;
    return e;
  }
  auto parsed = engine::parse_manifest(*bytes);
  if (!parsed.ok()) return Error::invalid_data(path.string() + ": cannot be parsed: " + parsed.error().text());
  for (const engine::Segment& seg : parsed->segments) {
    // Names from the list are later joined to the directory, so one with a slash, or "..", could
    // lead out of it. One such name refuses the whole list.
    if (!plain_file_name(seg.name)) {
      std::string quoted;
      json::write_string(seg.name, &quoted);
      return Error::invalid_data(path.string() + ": lists " + quoted + ", which is not a file name");
    }
  }
  return std::optional<engine::Manifest>(std::move(parsed).value());
}

// Wraps the snapshot's list in a Manifest so that the same checks serve both sources. The flag set
// at the end makes present() false, changes the name given in refusals and drops the log check.
ManifestCheck ManifestCheck::of_snapshot(fs::path dir, const storage::DirStamp& stamp,
                                         std::vector<engine::Segment> files) {
  engine::Manifest m;
  m.version = kManifestVersion;
  m.generation = stamp.generation;
  m.identity = stamp.identity;
  m.salt = stamp.salt;
  m.segments = std::move(files);
  ManifestCheck check(std::move(dir), std::move(m));
  check.of_snapshot_ = true;
  return check;
}

fs::path ManifestCheck::path_of(std::string_view name) const { return pending_path(dir_, pending_, name); }

// Null both without a manifest and for an unlisted name. The result points into manifest_, so it
// lasts no longer than that list.
const engine::Segment* ManifestCheck::find(std::string_view name) const {
  return manifest_ ? manifest_->find(name) : nullptr;
}

Status ManifestCheck::check_files(std::string_view log) const {
  if (!manifest_) return {};
  for (const engine::Segment& seg : manifest_->segments) {
    // A missing or damaged file of this kind must not refuse the opening, since it can be made
    // again.
    if (rebuilt_when_unusable(seg.name)) continue;
    const fs::path path = path_of(seg.name);
    auto size = storage::regular_file_size(path.string());
    if (!size.ok()) {
      Error e = std::move(size).error();
      if (e.kind == ErrorKind::kNotFound) {
        return Error::invalid_data(path.string() + " is missing; " + std::string(authority()) + " lists it with " +
                                   std::to_string(seg.size) + " bytes");
      }
      if (e.kind != ErrorKind::kInvalidData) e.message = "reading " + path.string() + ": " + e.message;
      return e;
    }
    // With 100 bytes listed, a payloads.bin of 120 passes and one of 80 fails; a file that does
    // not grow fails at both sizes.
    if (grows_after_commit(seg.name) ? *size < seg.size : *size != seg.size) {
      return size_mismatch(path, *size, seg, authority());
    }
  }
  if (of_snapshot_) return {};
  return check_log(log);
}

Status ManifestCheck::check_log(std::string_view name) const {
  const fs::path path = path_of(name);
  const std::string lost = "; the writes made after the compaction are not in it";
  auto size = storage::regular_file_size(path.string());
  if (!size.ok()) {
    Error e = std::move(size).error();
    if (e.kind == ErrorKind::kNotFound) {
      return Error::invalid_data(path.string() + " is missing, but the directory was compacted (manifest.json), "
                                 "which starts a log" + lost);
    }
    if (e.kind != ErrorKind::kInvalidData) e.message = "reading " + path.string() + ": " + e.message;
    return e;
  }
  if (*size < storage::wal::kHeaderLen) {
    return Error::invalid_data(path.string() + ": " + std::to_string(*size) +
                               " bytes, shorter than the header every compaction writes" + lost);
  }
  VK_ASSIGN_OR_RETURN(storage::File f, storage::File::open_regular(path.string(), O_RDONLY));
  char magic[4];
  VK_ASSIGN_OR_RETURN(size_t got, f.pread(magic, sizeof magic, 0));
  // Only the bytes really read are compared, so a short read fails both comparisons instead of
  // looking at unset bytes.
  const std::string_view head(magic, got);
  if (head != "VLWB" && head != "VLWJ") {
    return Error::invalid_data(path.string() + ": the header is damaged (neither \"VLWB\" nor \"VLWJ\")");
  }
  return {};
}

Status ManifestCheck::check_bytes(std::string_view name, std::string_view bytes,
                                  const std::atomic<bool>* cancel) const {
  const engine::Segment* seg = find(name);
  if (seg == nullptr) return {};
  const fs::path path = path_of(name);
  // The size must match exactly even for a file that grows after commit; prefix_intact is the
  // check for those.
  if (bytes.size() != seg->size) return size_mismatch(path, bytes.size(), *seg, authority());
  // In steps of a few milliseconds, so that a cancel is seen soon.
  constexpr size_t kStep = size_t{4} << 20;
  engine::ListedSum sum;
  // substr cuts the last step to what is left: 10 MiB are summed as 4, 4 and 2 MiB.
  for (size_t at = 0; at < bytes.size(); at += kStep) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return interrupt::error();
    sum.add(bytes.substr(at, kStep));
  }
  if (!sum.matches(seg->crc32)) {
    return Error::invalid_data(path.string() + ": CRC-32 " + crc_hex(sum.value()) + ", but " +
                               std::string(authority()) +
                               " lists " + crc_hex(seg->crc32) + "; the file is damaged or was put back from "
                               "another copy");
  }
  return {};
}

// Has three outcomes: false means only that the checksum differs, while a file too short for its
// listed size is an error, like a failed read or a cancel.
Result<bool> ManifestCheck::prefix_intact(std::string_view name, const std::atomic<bool>* cancel) const {
  const engine::Segment* seg = find(name);
  if (seg == nullptr) return true;
  const fs::path path = path_of(name);
  // Puts the path in front unless the message already starts with it, so that it is not named
  // twice.
  auto named = [&](Error e) {
    if (!e.message.starts_with(path.string())) e.message = "reading " + path.string() + ": " + e.message;
    return e;
  };
  Result<storage::File> file = storage::File::open_regular(path.string(), O_RDONLY);
  if (!file.ok()) return named(std::move(file).error());
  std::string buf(std::min<uint64_t>(seg->size, uint64_t{1} << 20), '\0');
  engine::ListedSum sum;
  for (uint64_t at = 0; at < seg->size;) {
    if ((cancel != nullptr && cancel->load(std::memory_order_relaxed)) || interrupt::poll(interrupt::kStride)) {
      return interrupt::error();
    }
    // Never reads past the listed size, as later appends are not covered by the checksum: with 1.5
    // MiB listed and 3 MiB on disk, the reads take 1 and 0.5 MiB.
    Result<size_t> got = file->pread(buf.data(), std::min<uint64_t>(buf.size(), seg->size - at), at);
    if (!got.ok()) return named(std::move(got).error());
    // The file ended early, so `at` is the number of bytes it has.
    if (*got == 0) return size_mismatch(path, at, *seg, authority());
    sum.add(std::string_view(buf.data(), *got));
    at += *got;
  }
  return sum.matches(seg->crc32);
}

Status ManifestCheck::check_prefix(std::string_view name, const std::atomic<bool>* cancel) const {
  VK_ASSIGN_OR_RETURN(const bool intact, prefix_intact(name, cancel));
  if (intact) return {};
  // Not null here: for an unlisted name prefix_intact gives true, and the function has already
  // returned.
  const engine::Segment* seg = find(name);
  return Error::invalid_data(path_of(name).string() + ": the first " + std::to_string(seg->size) +
                             " bytes, which " + std::string(authority()) + " lists, are not those it lists (CRC-32 " +
                             crc_hex(seg->crc32) + "); the file is damaged or was put back from another copy, the "
                             "directory was left as it is");
}

// Unlike the checks above, an unlisted name or an absent manifest gives false, because here the
// answer vouches for the bytes. The size is compared first, which spares the checksum when it
// differs.
bool ManifestCheck::lists_intact(std::string_view name, std::string_view bytes) const {
  const engine::Segment* seg = find(name);
  return seg != nullptr && bytes.size() == seg->size && engine::sum_matches(bytes, seg->crc32);
}

}  // namespace velkora::core
