// DPOPair: a preference pair holding copies of three token arrays.
#include "llm/dpo_pair.hpp"

#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"
#include "src/frame/state.hpp"

namespace vesk::py {

using llm::DpoPair;

// This explicit specialisation is declared ahead of its definition below because
// saved_state<DpoPair>() instantiates save_entries and load_record, which read
// Class<DpoPair>::spec.name, and a specialisation must be declared before any use that would
// instantiate it.
template <>
const ClassSpec Class<DpoPair>::spec;

namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace dpo_pair_binding {

constexpr Decl kNew{"__new__", "prompt_tokens, chosen_tokens, rejected_tokens"};
DpoPair construct(const Args<kNew>& a) {
    auto prompt = a.array<std::uint32_t>(0);
    auto chosen = a.array<std::uint32_t>(1);
    auto rejected = a.array<std::uint32_t>(2);
    // The views point into the three converted argument arrays, which stay alive until construct
    // returns.
    auto prompt_view = prompt.view();
    auto chosen_view = chosen.view();
    auto rejected_view = rejected.view();
    return DpoPair(prompt_view, chosen_view, rejected_view);
}

constexpr Decl kChosenLen{"chosen_len"};
// The braces make the widening a compile-time check: chosen_len() of a type that narrows into
// std::uint64_t would not compile. The Shared temporary lasts to the end of the full expression,
// so it spans the call.
Ref chosen_len(const Args<kChosenLen>& a) { return to_py(std::uint64_t{Shared<DpoPair>(a.self())->chosen_len()}); }

constexpr Decl kRejectedLen{"rejected_len"};
Ref rejected_len(const Args<kRejectedLen>& a) {
    return to_py(std::uint64_t{Shared<DpoPair>(a.self())->rejected_len()});
}

PyMethodDef kMethods[] = {
    method<chosen_len>(),
    method<rejected_len>(),
    kEndMethods,
};

}  // namespace dpo_pair_binding
}  // namespace

template <>
const ClassSpec Class<DpoPair>::spec{
    .name = "DPOPair",
    .doc = "A DPO preference pair.",
    .constructor = constructor<construct>(),
    .methods = kMethods,
    .state = saved_state<DpoPair>(),
};

// DPOPair must also be listed in kRegistrationOrder in module.cpp.
VESK_REGISTER_CLASS(DpoPair);

}  // namespace vesk::py
