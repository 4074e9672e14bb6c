// Actions: the owned Action of the environment interface, the borrowed ActionRef that the non-allocating
// step reads, and ActionBatch, one borrowed action per environment of a batch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::env {

// Discrete (an index) or continuous (a float32 vector).
class Action {
public:
    static Action discrete(std::uint32_t index) { return Action(index); }
    static Action continuous(std::vector<float> values) { return Action(std::move(values)); }

    bool is_discrete() const { return v_.index() == 0; }
    // The index of a discrete action (0 for a continuous one).
    std::uint32_t index() const { return is_discrete() ? std::get<0>(v_) : 0; }
    // The values of a continuous action (empty for a discrete one).
    std::span<const float> values() const {
        if (auto* values = std::get_if<1>(&v_)) return *values;
        return {};
    }

private:
    explicit Action(std::uint32_t index) : v_(std::in_place_index<0>, index) {}
    explicit Action(std::vector<float> values) : v_(std::in_place_index<1>, std::move(values)) {}

    std::variant<std::uint32_t, std::vector<float>> v_;
};

// A view of an action; continuous values are borrowed and must outlive the view. Two words, so it
// travels in registers: a discrete action has no data pointer and keeps its index in the count.
class ActionRef {
public:
    static ActionRef discrete(std::uint32_t index) { return ActionRef(nullptr, index); }
    static ActionRef continuous(std::span<const float> values) {
        // An empty vector's data may be null; a non-null pointer keeps it continuous.
        return ActionRef(values.data() ? values.data() : &kNoValues, values.size());
    }
    ActionRef(const Action& action)
        : ActionRef(action.is_discrete() ? discrete(action.index()) : continuous(action.values())) {}

    bool is_discrete() const { return data_ == nullptr; }
    // The index of a discrete action (0 for a continuous one).
    std::uint32_t index() const { return is_discrete() ? static_cast<std::uint32_t>(count_) : 0; }
    // The values of a continuous action (empty for a discrete one).
    std::span<const float> values() const {
        if (is_discrete()) return {};
        return {data_, count_};
    }

    Action to_action() const {
        if (is_discrete()) return Action::discrete(index());
        return Action::continuous({data_, data_ + count_});
    }

private:
    static constexpr float kNoValues = 0.0f;
    ActionRef(const float* data, std::size_t count) : data_(data), count_(count) {}

    const float* data_;
    std::size_t count_;
};

// One action per environment, borrowed from the caller's storage: discrete indices, continuous rows cut
// from one block, or a sequence of Actions.
class ActionBatch {
public:
    static ActionBatch discrete(std::span<const std::uint32_t> indices) {
        return ActionBatch(Form::Discrete, indices.data(), indices.size(), indices.size(), 0);
    }
    // `rows` actions; action i holds values[i * width, (i + 1) * width), cut short at the end of values
    // (so the last one may be shorter, and actions past the end are empty).
    static ActionBatch continuous(std::span<const float> values, std::size_t rows, std::size_t width) {
        return ActionBatch(Form::Rows, values.data(), values.size(), rows, width);
    }
    static ActionBatch of(std::span<const Action> actions) {
        return ActionBatch(Form::Actions, actions.data(), actions.size(), actions.size(), 0);
    }

    std::size_t size() const { return rows_; }
    // The indices of a discrete batch, one per action; null for the other forms.
    const std::uint32_t* discrete_indices() const {
        return form_ == Form::Discrete ? static_cast<const std::uint32_t*>(data_) : nullptr;
    }

    // Always inlined: batches read one per environment per step, and a call would cost more than the read.
    [[gnu::always_inline]] ActionRef operator[](std::size_t i) const {
        switch (form_) {
            case Form::Discrete: return ActionRef::discrete(static_cast<const std::uint32_t*>(data_)[i]);
            case Form::Rows: {
                // Rows below first_past_end_ start inside the block, so i * width_ neither overflows nor passes len_.
                const std::size_t begin = i < first_past_end_ ? i * width_ : len_;
                return ActionRef::continuous(
                    {static_cast<const float*>(data_) + begin, std::min(width_, len_ - begin)});
            }
            case Form::Actions: break;
        }
        return static_cast<const Action*>(data_)[i];
    }

private:
    enum class Form { Discrete, Rows, Actions };
    ActionBatch(Form form, const void* data, std::size_t len, std::size_t rows, std::size_t width)
        : form_(form),
          data_(data),
          len_(len),
          rows_(rows),
          width_(width),
          first_past_end_(width == 0 ? rows : len / width + 1) {}

    Form form_;
    const void* data_;
    std::size_t len_;    // elements behind data_
    std::size_t rows_;   // actions in the batch
    std::size_t width_;  // values per continuous row
    std::size_t first_past_end_;
};

}  // namespace vesk::env
