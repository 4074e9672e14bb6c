// The functions that the module's pickles call: _restore rebuilds an object from its state alone, _construct
// calls a class of the module (for objects that their constructor's arguments rebuild).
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

constexpr Decl kConstruct{"_construct", "name, args",
                          "A new object of the module's class ``name``, called with ``args`` (a tuple).\n"
                          "Pickles of objects that their constructor rebuilds call it."};
Ref construct(const Args<kConstruct>& a) { return construct_by_name(a.raw(0), a.raw(1)); }

}  // namespace restore_state_binding
}  // namespace

VESK_REGISTER_FUNCTION(restore);
VESK_REGISTER_FUNCTION(construct);

}  // namespace vesk::py
