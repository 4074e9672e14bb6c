// Huge-page advice for large fresh allocations.
#pragma once

#include <cstddef>

namespace vesk {

// Asks the kernel to back the whole 2 MiB pages inside [p, p + bytes) with huge pages. Fresh memory
// is faulted in a page at a time; for blocks of many megabytes 4 KiB faults cost more than the work
// done on the data. A hint only: nothing changes when the system declines, and small blocks are left alone.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

}  // namespace vesk
