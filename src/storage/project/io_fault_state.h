// Whether the calling thread has an I/O fault hook (see file_io.h): work that would go to
// another thread stays on this one while it has, so the hook sees every step of it.
#pragma once

namespace kw::storage {

bool io_fault_hook_installed();

}  // namespace kw::storage
