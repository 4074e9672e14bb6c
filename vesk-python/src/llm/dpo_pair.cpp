// DPOPair: a preference pair holding copies of three token arrays.
#include "llm/dpo_pair.hpp"

#include "frame/entries.hpp"
#include "frame/registry.hpp"

namespace vesk::py {

using llm::DpoPair;

template <>
const ClassSpec Class<DpoPair>::spec;

namespace {

constexpr FnDesc kNew{"DPOPair", "__new__", {"prompt_tokens", "chosen_tokens", "rejected_tokens"}, 3};
DpoPair construct(const Args& a) {
    auto prompt = a.array<std::uint32_t>(0);
    auto chosen = a.array<std::uint32_t>(1);
    auto rejected = a.array<std::uint32_t>(2);
    auto prompt_view = prompt.view();
    auto chosen_view = chosen.view();
    auto rejected_view = rejected.view();
    return DpoPair(prompt_view, chosen_view, rejected_view);
}

Ref chosen_len(PyObject* self) { return to_py(std::uint64_t{Shared<DpoPair>(self)->chosen_len()}); }
Ref rejected_len(PyObject* self) { return to_py(std::uint64_t{Shared<DpoPair>(self)->rejected_len()}); }

PyMethodDef kMethods[] = {
    method_noargs<chosen_len>("chosen_len", "chosen_len($self)\n--\n\n"),
    method_noargs<rejected_len>("rejected_len", "rejected_len($self)\n--\n\n"),
    kEndMethods,
};

}  // namespace

template <>
const ClassSpec Class<DpoPair>::spec{
    "DPOPair",
    "(prompt_tokens, chosen_tokens, rejected_tokens)",
    "A DPO preference pair.",
    &new_entry<DpoPair, construct, kNew>,
    kMethods,
};

VESK_REGISTER_CLASS(DpoPair);

}  // namespace vesk::py
