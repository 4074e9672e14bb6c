// VarLenStore: variable-length uint32 token sequences.
#include <cstdint>

#include "buffer/varlen.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"

namespace vesk::py {

// Declared here and defined at the end of the file, after kMethods, which the definition points
// to.
template <>
const ClassSpec Class<buffer::VarLenStore>::spec;

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace var_len_store_binding {

using Self = buffer::VarLenStore;

constexpr Decl kNew{"__new__"};
// The declaration names no parameters, so any argument given to the constructor is refused by the
// parser as too many.
Self construct(const Args<kNew>&) { return Self{}; }

constexpr Decl kPush{"push", "seq"};
Ref push(const Args<kPush>& a) {
    // Held exclusively from before the sequence converts until it has been appended.
    Exclusive<Self> self(a.self());
    auto seq = a.array<std::uint32_t>(0);
    self->push(seq.view());
    return none();
}

constexpr Decl kNumSequences{"num_sequences"};
Ref num_sequences(const Args<kNumSequences>& a) {
    // A shared hold is enough for a read; the count is widened to uint64 for to_py.
    return to_py(std::uint64_t{Shared<Self>(a.self())->num_sequences()});
}

constexpr Decl kTotalElements{"total_elements"};
Ref total_elements(const Args<kTotalElements>& a) {
    return to_py(std::uint64_t{Shared<Self>(a.self())->total_elements()});
}

constexpr Decl kGet{"get", "index"};
Ref get(const Args<kGet>& a) {
    Shared<Self> self(a.self());
    std::uint64_t index = a.usize(0);
    // get gives an empty optional for an index past the stored sequences, which becomes a
    // RuntimeError, not an IndexError.
    auto seq = self->get(index);
    if (!seq) throw runtime_error("index out of range");
    // The sequence is moved into the returned array.
    return to_array(std::move(*seq));
}

PyMethodDef kMethods[] = {
    method<push>(), method<num_sequences>(), method<total_elements>(), method<get>(), kEndMethods,
};

}  // namespace var_len_store_binding
}  // namespace

// saved_state makes the store pickle as its state, which _restore rebuilds.
template <>
const ClassSpec Class<buffer::VarLenStore>::spec{
    .name = "VarLenStore",
    .doc = "Variable-length sequence storage for NLP / LLM token sequences.",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .state = saved_state<buffer::VarLenStore>(),
};

VESK_REGISTER_CLASS(buffer::VarLenStore);

}  // namespace vesk::py
