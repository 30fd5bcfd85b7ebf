/*
 * Opens the remote payloads.bin as a payload store that reads through a block cache. The manifest
 * gives the object's size, optional sums must cover exactly that size, and the cache gets its
 * sums, budgets and directory before its first read and before the store takes it over.
 */
#include "engine/remote_payloads.h"

#include <algorithm>

#include "engine/block_cache.h"

namespace velkora::engine {

Result<storage::PayloadStore> open_remote_payloads(const RemoteSync& sync, const Manifest& manifest,
                                                   uint64_t cache_budget_bytes,
                                                   const std::optional<std::string>& cache_dir,
                                                   std::optional<PayloadSums> sums, std::string* head) {
  // These values stay when the manifest lists no payloads.bin; sums then pass only if they cover 0
  // bytes.
  Segment payloads{"payloads.bin", 0, 0, std::nullopt, std::nullopt};
  if (const Segment* s = manifest.find("payloads.bin")) payloads = *s;
  if (sums && sums->covered() != payloads.size) {
    std::string msg(kPayloadSumsFile);
    msg += " covers " + std::to_string(sums->covered()) + " bytes of payloads.bin, but the manifest lists ";
    msg += std::to_string(payloads.size);
    return Error::invalid_data(std::move(msg));
  }
  // With a budget of 1 GiB and a directory, disk gets 1 GiB and memory at most kDefaultRamBudget;
  // without a directory, memory gets the 1 GiB and disk 0.
  const uint64_t disk_budget = cache_dir ? cache_budget_bytes : 0;
  VK_ASSIGN_OR_RETURN(std::unique_ptr<BlockCache> cache,
                      BlockCache::create(sync.store(), sync.prefix(), payloads, manifest.created_unix, disk_budget));
  // The budget bounds memory either way; with a directory, blocks pushed
  // out of memory go to its files.
  if (sums) cache->set_sums(std::move(*sums));
  cache->set_ram_budget(cache_dir ? std::min(cache_budget_bytes, BlockCache::kDefaultRamBudget) : cache_budget_bytes);
  if (cache_dir) VK_RETURN_IF_ERROR(cache->with_cache_dir(*cache_dir + "/payloads"));
  // Read last, so that the sums and the directory are already in place for this first read.
  if (head != nullptr) {
    const auto len = static_cast<uint32_t>(std::min<uint64_t>(payloads.size, storage::kMaxStampedHeadLen));
    VK_ASSIGN_OR_RETURN(*head, cache->read(0, len));
  }
  return storage::PayloadStore::remote(std::move(cache));
}

}  // namespace velkora::engine
