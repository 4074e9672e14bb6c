// set_num_threads and get_num_threads, and VESK_NUM_THREADS.
#include "src/common/thread_budget.hpp"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/pool.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"

namespace vesk::py {
namespace {
inline namespace thread_budget_binding {

// Any int through __index__; every value below 1 is a ValueError, however far below.
std::size_t thread_count(PyObject* o) {
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) throw PyError::fetch();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw PyError::fetch();
    if (overflow > 0) throw overflow_error("n is too large");
    if (overflow < 0 || n < 1) throw value_error("n must be >= 1");
    return static_cast<std::size_t>(n);
}

constexpr Decl kSet{"set_num_threads", "n",
                    "Bound the threads that run the module's parallel work (VecEnv, the batched GAE and V-trace,\n"
                    "the KL and group-advantage batches, the buffers' gathers, the collectors and the policies)\n"
                    "to n >= 1: the calling thread and at most n - 1 pool workers, which calls made at the same\n"
                    "time from several threads share. Applies from the next call on. A bound above the CPUs\n"
                    "this process may run on starts no more threads than there are CPUs. In a process forked\n"
                    "after the module was loaded, parallel work runs on the calling thread whatever the bound."};
Ref set_num_threads(const Args<kSet>& a) {
    pool::set_thread_bound(a.convert(0, thread_count));
    return none();
}

constexpr Decl kGet{"get_num_threads", "",
                    "The bound on the threads that run the module's parallel work: the last set_num_threads(n),\n"
                    "else VESK_NUM_THREADS as read at import, else the CPUs this process may run on (its\n"
                    "affinity mask). 1 in a process forked after the module was loaded, where parallel work runs\n"
                    "on the calling thread."};
Ref get_num_threads(const Args<kGet>&) { return to_py(static_cast<std::uint64_t>(pool::thread_bound())); }

// The variable's value as a Python literal would show it, bytes outside printable ASCII escaped, so that
// the message is valid UTF-8 whatever the environment holds.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        }
    }
    return out + "'";
}

}  // namespace thread_budget_binding
}  // namespace

// A bad value fails the import rather than being ignored: the variable exists to keep several processes
// from each running as wide as the machine, and a typo that silently did so would go unnoticed in a
// worker's log. The value is read as Python's int() reads a decimal (blanks around it, a sign, leading
// zeros, single underscores between digits), so that whatever a Python launcher would take for a number
// is one here; a blank value means unset, as a shell's `VAR= cmd` intends. The range is set_num_threads'.
void apply_thread_budget_from_environment() {
    const char* raw = std::getenv("VESK_NUM_THREADS");
    if (!raw) return;
    Ref text = Ref::steal(check_api(PyUnicode_DecodeFSDefault(raw)));  // as os.environ decodes it
    Ref stripped = Ref::steal(check_api(PyObject_CallMethod(text.get(), "strip", nullptr)));
    if (PyUnicode_GetLength(stripped.get()) == 0) return;
    Ref number = Ref::steal(PyLong_FromUnicodeObject(text.get(), 10));
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw PyError::fetch();
        PyErr_Clear();
    }
    int overflow = 0;
    const long long n = number ? PyLong_AsLongLongAndOverflow(number.get(), &overflow) : 0;
    if (!number || overflow < 0 || (overflow == 0 && n < 1)) {
        throw value_error("VESK_NUM_THREADS must be a whole number >= 1, got " + quoted(raw));
    }
    if (overflow > 0) {
        throw value_error("VESK_NUM_THREADS must be at most " + std::to_string(LLONG_MAX) + ", got " + quoted(raw));
    }
    pool::set_thread_bound(static_cast<std::size_t>(n));
}

VESK_REGISTER_FUNCTION(set_num_threads);
VESK_REGISTER_FUNCTION(get_num_threads);

}  // namespace vesk::py
