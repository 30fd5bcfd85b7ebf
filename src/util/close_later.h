// Closing descriptors away from the call that lets go of them.
//
// The last close of a removed file frees its blocks and cached pages: tens
// of milliseconds for a large one, which the call that replaced the file
// need not wait for. Such descriptors go to one thread of their own, which
// closes them at once, in the order given. No more than a few dozen wait
// there: a caller that would pass that waits for the thread first, so a
// program that replaces files in a loop holds a bounded number of them.
#ifndef VELKORA_UTIL_CLOSE_LATER_H_
#define VELKORA_UTIL_CLOSE_LATER_H_

namespace velkora {

// Closes `fd` on the closing thread (here, when no thread can be started).
// A process forked meanwhile closes its copies of those not closed yet.
void close_later(int fd);

// Returns once every descriptor handed to close_later is closed.
void wait_for_closes();

}  // namespace velkora

#endif  // VELKORA_UTIL_CLOSE_LATER_H_
