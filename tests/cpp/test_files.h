// Files for tests: a fresh temporary directory, and whole-file reads and
// writes.
#ifndef VELKORA_TESTS_TEST_FILES_H_
#define VELKORA_TESTS_TEST_FILES_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace velkora::testing {

// A new, empty directory under the system's temporary directory, removed
// with its contents when the object is dropped.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velkora_test.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << tmpl;
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A log's bytes without the stamp frame behind its header (which names the
// directory, dir_stamp.h): the header and the entry frames, as they are
// alike in every directory.
inline std::string without_stamp(const std::string& log) {
  if (log.size() < 16) return log;
  uint32_t len = 0;
  for (int i = 3; i >= 0; --i) len = len << 8 | static_cast<uint8_t>(log[12 + i]);
  const std::string_view payload = std::string_view(log).substr(16, len);
  const bool stamp = payload.size() == len && (payload.starts_with("\xFE") || payload.starts_with(R"({"op":"stamp")"));
  return stamp ? log.substr(0, 8) + log.substr(16 + len) : log;
}

// The records of payloads.bin: its bytes behind the head that names the
// directory (32 bytes, 40 with a salt; a file without that head whole).
inline std::string without_head(const std::string& payloads) {
  if (payloads.starts_with("VLPAYID1") && payloads.size() >= 32) return payloads.substr(32);
  if (payloads.starts_with("VLPAYID2") && payloads.size() >= 40) return payloads.substr(40);
  return payloads;
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out;
  char buf[1 << 16];
  // Block by block: a byte-wise read costs seconds per file under the sanitizers.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, static_cast<size_t>(in.gcount()));
  return out;
}

// Creates or truncates the file and writes `bytes` to it.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace velkora::testing

#endif  // VELKORA_TESTS_TEST_FILES_H_
