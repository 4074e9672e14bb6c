// DpoPair: one preference example, the token ids of a prompt and of its chosen and rejected completions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/state.hpp"

namespace vesk::llm {

// Owns copies of its three token sequences and never changes after construction.
class DpoPair {
public:
    DpoPair(std::span<const std::uint32_t> prompt, std::span<const std::uint32_t> chosen,
            std::span<const std::uint32_t> rejected)
        : prompt_tokens_(prompt.begin(), prompt.end()),
          chosen_tokens_(chosen.begin(), chosen.end()),
          rejected_tokens_(rejected.begin(), rejected.end()) {}

    std::size_t chosen_len() const { return chosen_tokens_.size(); }
    std::size_t rejected_len() const { return rejected_tokens_.size(); }

    // Saved state (common/state.hpp): "prompt_tokens", "chosen_tokens" and "rejected_tokens", uint32 arrays
    // of any length, empty ones included, as the constructor takes them.
    static constexpr std::int64_t kStateVersion = 1;
    void save_config(state::Writer&) const {}
    void save_state(state::Writer& w) const;
    static DpoPair load_state(state::Reader& r);

private:
    std::vector<std::uint32_t> prompt_tokens_;
    std::vector<std::uint32_t> chosen_tokens_;
    std::vector<std::uint32_t> rejected_tokens_;
};

}  // namespace vesk::llm
