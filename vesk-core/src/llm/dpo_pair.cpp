// The saved state of a preference pair: its three token sequences.
#include "llm/dpo_pair.hpp"

namespace vesk::llm {

namespace {

// The length comes from the saved array's own 1-d shape, so a zero-length array reads back as an
// empty sequence.
std::vector<std::uint32_t> read_tokens(state::Reader& r, const char* key) {
    return r.std_vector<std::uint32_t>(key, r.shape<std::uint32_t>(key, 1));
}

}  // namespace

// The keys match those load_state reads, and empty sequences are written as zero-length arrays.
void DpoPair::save_state(state::Writer& w) const {
    w.values<std::uint32_t>("prompt_tokens", prompt_tokens_);
    w.values<std::uint32_t>("chosen_tokens", chosen_tokens_);
    w.values<std::uint32_t>("rejected_tokens", rejected_tokens_);
}

DpoPair DpoPair::load_state(state::Reader& r) {
    const std::vector<std::uint32_t> prompt = read_tokens(r, "prompt_tokens");
    const std::vector<std::uint32_t> chosen = read_tokens(r, "chosen_tokens");
    const std::vector<std::uint32_t> rejected = read_tokens(r, "rejected_tokens");
    // The constructor takes spans, so the three vectors read here are copied into the new pair.
    return DpoPair(prompt, chosen, rejected);
}

}  // namespace vesk::llm
