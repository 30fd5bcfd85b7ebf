// The payload store of a database opened from an object store: the remote
// payloads.bin read on demand through a block cache.
//
// Opening a remote database takes, in order: RemoteSync::get_manifest
// ("no manifest found on remote" when there is none), the snapshot and the
// other whole objects through RemoteSync::fetch_file, and this store.
#ifndef VELKORA_ENGINE_REMOTE_PAYLOADS_H_
#define VELKORA_ENGINE_REMOTE_PAYLOADS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "engine/manifest.h"
#include "engine/payload_sums.h"
#include "engine/remote.h"
#include "storage/payload_store.h"
#include "util/status.h"

namespace velkora::engine {

// A read-only payload store over the manifest's "payloads.bin" (length 0
// when it lists none). The blocks stay in memory under `cache_budget_bytes`
// (at most 256 MiB with `cache_dir`); with `cache_dir`, blocks pushed out
// of memory go to block files under `<cache_dir>/payloads`, which take up
// to `cache_budget_bytes`. With `sums` (the manifest's payloads.crc) every
// block is checked against them; sums that do not cover exactly the listed
// payloads.bin are refused. The store has an empty field table and every
// switch off. The error of the cache otherwise ("S3 init: {}", "creating
// cache dir: {}"). With `head`, the first bytes of the object (up to
// storage::kMaxStampedHeadLen) are read into it, or the read's error
// ("reading payloads.bin (block 0, ...): ...") is returned.
Result<storage::PayloadStore> open_remote_payloads(const RemoteSync& sync, const Manifest& manifest,
                                                   uint64_t cache_budget_bytes,
                                                   const std::optional<std::string>& cache_dir,
                                                   std::optional<PayloadSums> sums = std::nullopt,
                                                   std::string* head = nullptr);

}  // namespace velkora::engine

#endif  // VELKORA_ENGINE_REMOTE_PAYLOADS_H_
