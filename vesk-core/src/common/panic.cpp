// Panic reports and the panic entry point.
#include "common/panic.hpp"

#include <cstdio>

#include "common/thread_id.hpp"

namespace vesk {

void write_panic_report(const std::string& msg, const char* file, unsigned line, unsigned column) {
    // One fprintf call so concurrent reports from several threads do not interleave mid-line.
    std::fprintf(stderr,
                 "\nthread '<unnamed>' (%llu) panicked at %s:%u:%u:\n%s\n"
                 "note: native backtraces are not recorded by this build\n",
                 static_cast<unsigned long long>(this_thread_id()), file, line, column, msg.c_str());
    std::fflush(stderr);
}

void panic(std::string msg, std::source_location loc) {
    write_panic_report(msg, loc.file_name(), loc.line(), loc.column());
    throw Panic(std::move(msg));
}

}  // namespace vesk
