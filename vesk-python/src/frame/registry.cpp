// The table of registered classes and functions.
#include "frame/registry.hpp"

#include <cstring>
#include <vector>

#include "common/panic.hpp"

namespace vesk::py {
namespace {
std::vector<Registration>& table() {
    static std::vector<Registration> t;
    return t;
}
}  // namespace

bool add_registration(const Registration& r) {
    table().push_back(r);
    return true;
}

const Registration* find_registration(const char* name) {
    const Registration* found = nullptr;
    for (const auto& r : table()) {
        if (std::strcmp(r.name, name) == 0) {
            if (found) panic(std::string("registered twice: ") + name);
            found = &r;
        }
    }
    return found;
}

}  // namespace vesk::py
