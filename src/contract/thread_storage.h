// Thread-local storage of a module loaded at run time (this engine, the C++ runtime) is given to
// a thread when the thread first touches it; if memory has run out by then, the C library ends
// the whole process ("cannot allocate memory for thread-local data"). Threads the engine starts
// touch it while memory is still there.
#pragma once

namespace kw {

// Gives the calling thread its storage of this engine and of the C++ runtime's exception state
// (an out-of-memory throw in a thread that never threw would otherwise need memory for it).
void warm_thread_storage();

}  // namespace kw
