// Whether the process runs under a cap on its memory that the allocator meets as a refusal.
#pragma once

namespace kw::runtime {

// True while an address-space or data-segment limit is set. Under one, work is kept on the
// calling thread where it could move to another: a thread that has not yet used another
// library's thread-locals needs memory for them at that first use, and the C library ends the
// process, rather than failing the call, when it cannot get it.
bool memory_capped();

}  // namespace kw::runtime
