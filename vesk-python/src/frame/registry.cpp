// The table of registered classes and functions, and its check against the registration order.
#include "src/frame/registry.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/panic.hpp"

namespace vesk::py {
namespace {
// A function-local static is built on first call, so the table already exists when a static
// initialiser in any other file registers through add_registration.
std::vector<Registration>& table() {
    static std::vector<Registration> t;
    return t;
}

bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
}  // namespace

// Returns true only so the registration macros can store the result in a static bool, which makes
// the push run during static initialisation.
bool add_registration(const Registration& r) {
    table().push_back(r);
    return true;
}

std::span<const Registration> registrations() { return table(); }

// Names are compared by text, not by pointer, and each is checked against every earlier one. For
// order {"A","B","C"} and registrations of C and A, the result is &A then &C: B is skipped without
// complaint.
std::vector<const Registration*> in_order(std::span<const Registration> registered,
                                          std::span<const char* const> order) {
    for (std::size_t i = 0; i < registered.size(); ++i) {
        const char* name = registered[i].name;
        for (std::size_t j = 0; j < i; ++j)
            if (same(registered[j].name, name)) panic(std::string("'") + name + "' is registered twice");
        if (std::none_of(order.begin(), order.end(), [&](const char* o) { return same(o, name); }))
            panic(std::string("'") + name + "' is registered but missing from the registration order");
    }
    // The pointers point into `registered`, so they stay valid only while that storage does.
    std::vector<const Registration*> ordered;
    for (const char* name : order) {
        for (const Registration& r : registered)
            if (same(r.name, name)) ordered.push_back(&r);
    }
    return ordered;
}

}  // namespace vesk::py
