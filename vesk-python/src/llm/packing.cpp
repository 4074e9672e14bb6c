// pack_sequences: first-fit-decreasing packing into a list of dicts of arrays.
#include "llm/packing.hpp"

#include "src/frame/dict.hpp"
#include "src/frame/entries.hpp"
#include "src/frame/registry.hpp"

namespace vesk::py {
namespace {
// Named after the file as well: see "One name per file" in src/frame/decl.hpp.
inline namespace packing_binding {

constexpr Decl kPack{"pack_sequences", "sequences, max_length",
                     "Pack variable-length sequences into fixed-size bins (first-fit-decreasing).\n\n"
                     "Args:\n"
                     "    sequences: list of 1-D uint32 numpy arrays\n"
                     "    max_length: maximum bin length\n\n"
                     "Returns:\n"
                     "    list of dicts, each with keys: input_ids, attention_mask, position_ids, sequence_starts"};
Ref pack_sequences(const Args<kPack>& a) {
    auto sequences = a.arrays<std::uint32_t>(0);
    std::uint64_t max_length = a.usize(1);
    // Every array's contiguity is checked, in list order, before any length is compared.
    std::vector<std::span<const std::uint32_t>> views;
    views.reserve(sequences.size());
    for (const auto& s : sequences) views.push_back(s.view());
    std::vector<llm::PackedBin> bins = unwrap(llm::pack_first_fit_decreasing(views, max_length));

    Ref list = Ref::steal(check_api(PyList_New(static_cast<Py_ssize_t>(bins.size()))));
    for (std::size_t b = 0; b < bins.size(); ++b) {
        Dict d;
        d.set("input_ids", to_array(std::move(bins[b].input_ids)))
            .set("attention_mask", to_array(std::move(bins[b].attention_mask)))
            .set("position_ids", to_array(std::move(bins[b].position_ids)))
            .set("sequence_starts", to_array(std::move(bins[b].sequence_starts)));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(b), d.finish().release());
    }
    return list;
}

}  // namespace packing_binding
}  // namespace

VESK_REGISTER_FUNCTION(pack_sequences);

}  // namespace vesk::py
