// How many threads the services may use for one large piece of work, and the
// progress reports of such work.
#ifndef ZK_WORKERS_H
#define ZK_WORKERS_H

#include <cstdint>

namespace zk {

// The count zkHostSetWorkerThreads set, else ZORV_THREADS (1 to 16), else
// the processors this process may run on (its affinity, where the system
// says), at least 1, at most 16.
unsigned workerThreads();

// Passes a progress step to the handler set with zkHostSetProgress, if any.
void reportProgress(const char* what, int64_t done, int64_t total);

}  // namespace zk

#endif
