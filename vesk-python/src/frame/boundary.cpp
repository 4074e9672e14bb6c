// Conversion of a caught C++ exception into the pending Python exception.
#include "src/frame/boundary.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vesk::py::detail {

namespace {

VESK_CATCHES_FORCED_UNWIND void convert_current_exception() {
    try {
        throw;
    } catch (PyError& e) {
        e.restore();
    } catch (const Panic& p) {
        raise_native_panic(p.message());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        // An unexpected C++ exception is a broken invariant like any panic; its report is written here
        // because its throw site wrote none.
        write_panic_report(e.what(), __FILE__, __LINE__, 0);
        raise_native_panic(e.what());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        const std::string fixed = "native code panicked";  // a payload that is not a text
        write_panic_report(fixed, __FILE__, __LINE__, 0);
        raise_native_panic(fixed);
    }
}

}  // namespace

VESK_CATCHES_FORCED_UNWIND void set_error_from_current_exception() {
    try {
        convert_current_exception();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        std::fputs("uncaught panic at ffi boundary\n", stderr);
        std::abort();
    }
}

}  // namespace vesk::py::detail
