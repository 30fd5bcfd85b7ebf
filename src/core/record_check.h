// The check of the payload records read from an object whose blocks
// nothing checks (compacted by a build that wrote no payloads.crc): a
// record must decode to a JSON object and, when it names the key it was
// stored under (a compaction writes that behind each binary document), name
// the node's, so that bytes from another place of the file are never
// answered as a row. A record without that key (a text record) must not
// carry, as its `_id`, the key of another node of the database.
#ifndef VELKORA_CORE_RECORD_CHECK_H_
#define VELKORA_CORE_RECORD_CHECK_H_

#include "storage/payload_store.h"

namespace velkora::core {

class CoreDB;
class ManifestCheck;

// The records of every node of `db` and their check. A record is refused
// when it cannot be decoded, is no JSON object, or names another key than
// the node's ("holds that of '<key>'"). The error is invalid data
// naming payloads.bin, the block, the record's bytes and the node's key. `db` must outlive the
// check, and its nodes must not change.
storage::RecordCheck remote_record_check(const CoreDB& db);

// The check of payloads.bin at opening when its first bytes are not those
// the manifest lists (damaged, or put back from another copy): the
// records the nodes of `db` locate in the 64 KiB blocks that differ from
// payloads.crc (every block when payloads.crc cannot tell) are read. One
// is refused when nothing tells that it is the record the generation
// wrote (a text record), or when it names another key than its node's
// (or none, in a file whose records name theirs); a binary record that
// fails its checksum is damaged and reads as none. The error is invalid
// data naming payloads.bin, the block, the record's bytes and the node's
// key.
Status check_changed_records(const CoreDB& db, const ManifestCheck& listed);

}  // namespace velkora::core

#endif  // VELKORA_CORE_RECORD_CHECK_H_
