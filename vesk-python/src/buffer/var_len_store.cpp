// VarLenStore: variable-length uint32 token sequences.
#include <cstdint>

#include "buffer/varlen.hpp"
#include "frame/entries.hpp"
#include "frame/registry.hpp"

namespace vesk::py {

template <>
const ClassSpec Class<buffer::VarLenStore>::spec;

namespace {

using Self = buffer::VarLenStore;

constexpr FnDesc kNew{"VarLenStore", "__new__"};
Self construct(const Args&) { return Self{}; }

constexpr FnDesc kPush{"VarLenStore", "push", {"seq"}, 1};
Ref push(const Args& a) {
    Exclusive<Self> self(a.self());
    auto seq = a.array<std::uint32_t>(0);
    self->push(seq.view());
    return none();
}

constexpr FnDesc kGet{"VarLenStore", "get", {"index"}, 1};
Ref get(const Args& a) {
    Shared<Self> self(a.self());
    std::uint64_t index = a.usize(0);
    auto seq = self->get(index);
    if (!seq) throw runtime_error("index out of range");
    return to_array(std::move(*seq));
}

Ref num_sequences(PyObject* self) { return to_py(std::uint64_t{Shared<Self>(self)->num_sequences()}); }

Ref total_elements(PyObject* self) { return to_py(std::uint64_t{Shared<Self>(self)->total_elements()}); }

PyMethodDef kMethods[] = {
    method<push, kPush>("push", "push($self, seq)\n--\n\n"),
    method_noargs<num_sequences>("num_sequences", "num_sequences($self)\n--\n\n"),
    method_noargs<total_elements>("total_elements", "total_elements($self)\n--\n\n"),
    method<get, kGet>("get", "get($self, index)\n--\n\n"),
    kEndMethods,
};

}  // namespace

template <>
const ClassSpec Class<buffer::VarLenStore>::spec{
    "VarLenStore",
    "()",
    "Variable-length sequence storage for NLP / LLM token sequences.",
    &new_entry<buffer::VarLenStore, construct, kNew>,
    kMethods,
};

VESK_REGISTER_CLASS(buffer::VarLenStore);

}  // namespace vesk::py
