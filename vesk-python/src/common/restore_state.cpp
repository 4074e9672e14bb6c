// _restore: a new object of any saved class, rebuilt from its state alone; what the module's pickles call.
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"

namespace vesk::py {
namespace {
inline namespace restore_state_binding {

constexpr Decl kRestore{"_restore", "state",
                        "A new object rebuilt from ``state`` (as ``state_dict()`` gives it), of the class\n"
                        "its ``__class__`` key names. Pickles of the module's objects call it."};
Ref restore(const Args<kRestore>& a) { return restore_from_state(a.raw(0)); }

}  // namespace restore_state_binding
}  // namespace

VESK_REGISTER_FUNCTION(restore);

}  // namespace vesk::py
