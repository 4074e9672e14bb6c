// Dense layers, the forward passes and the backward pass of the MLP engine.
#include "nn/mlp.hpp"

#include <algorithm>

#include "common/panic.hpp"
#include "nn/kernels.hpp"
#include "nn/tanh.hpp"

namespace vesk::nn {

// Tile by tile: a plain loop over a wide layer writes one value per cache line and page, and takes several
// times as long as the copy it is.
void transpose(const float* src, std::size_t rows, std::size_t cols, float* dst) {
    // Fixed 32 x 32 tiles, cut short at the edges by r_end and c_end. For example, 70 rows give
    // tiles starting at 0, 32 and 64, and the last tile holds 6 rows.
    constexpr std::size_t kTile = 32;
    for (std::size_t r0 = 0; r0 < rows; r0 += kTile) {
        const std::size_t r_end = std::min(rows, r0 + kTile);
        for (std::size_t c0 = 0; c0 < cols; c0 += kTile) {
            const std::size_t c_end = std::min(cols, c0 + kTile);
            for (std::size_t r = r0; r < r_end; ++r)
                for (std::size_t c = c0; c < c_end; ++c) dst[c * rows + r] = src[r * cols + c];
        }
    }
}

// w_ is [in][out] and feeds forward's matmul. w_t_ is [out][in] and feeds backward and the flat
// layout. The two must be kept equal up to transposition.
Dense::Dense(std::size_t in, std::size_t out) : in_(in), out_(out), w_(in * out), w_t_(in * out), b_(out) {}

// Rebuilds w_t_ from w_; it must follow any write to w_, or backward and flatten_weights see the
// old weights.
void Dense::sync_transposed() { transpose(w_.data(), in_, out_, w_t_.data()); }

void Dense::set_weight_t(std::span<const float> out_in) {
    std::copy(out_in.begin(), out_in.end(), w_t_.begin());
    transpose(w_t_.data(), out_, in_, w_.data());
}

Mlp::Mlp(std::span<const std::size_t> widths, Activation activation) : activation_(activation) {
    if (widths.size() < 2) panic("an MLP needs an input and an output width");
    for (std::size_t i = 0; i + 1 < widths.size(); ++i) {
        layers_.emplace_back(widths[i], widths[i + 1]);
        grad_offset_.push_back(parameter_count_);
        // The gradient vector has one block per layer: the weight, then the bias. For example,
        // widths {4, 8, 2} give offsets 0 and 40 and a total of 58. max_hidden_ ends at 8, because
        // only widths strictly between input and output count.
        parameter_count_ += widths[i] * widths[i + 1] + widths[i + 1];
        if (i + 2 < widths.size()) max_hidden_ = std::max(max_hidden_, widths[i + 1]);
    }
}

void Mlp::activate(float* v, std::size_t n) const {
    if (activation_ == Activation::Tanh) {
        tanh_inplace(v, n);
    } else {
        // Every non-Tanh activation takes this branch. NaN fails v < 0 and passes through
        // unchanged.
        for (std::size_t i = 0; i < n; ++i) v[i] = v[i] < 0.0f ? 0.0f : v[i];
    }
}

void Mlp::forward(const float* x, std::size_t rows, float* out, float* scratch) const {
    const float* in = x;
    // The two buffers of rows * max_hidden_ each alternate by layer parity, so a layer never reads
    // and writes the same storage; scratch must hold at least twice that.
    float* bufs[2] = {scratch, scratch + rows * max_hidden_};
    for (std::size_t l = 0; l < layers_.size(); ++l) {
        const Dense& d = layers_[l];
        bool last = l + 1 == layers_.size();
        // The last layer writes straight into out and is not activated.
        float* y = last ? out : bufs[l % 2];
        matmul(in, rows, d.in(), d.weight().data(), d.out(), d.bias().data(), y);
        if (!last) activate(y, rows * d.out());
        in = y;
    }
}

void Mlp::forward_train(const float* x, std::size_t rows, Trace& trace) const {
    trace.offsets.resize(layers_.size());
    std::size_t total = 0;
    for (std::size_t l = 0; l < layers_.size(); ++l) {
        trace.offsets[l] = total;
        total += rows * layers_[l].out();
    }
    // outputs only grows, and each layer's slice starts at its offset. Backward reads its inputs
    // from these slices.
    if (trace.outputs.size() < total) trace.outputs.resize(total);
    const float* in = x;
    for (std::size_t l = 0; l < layers_.size(); ++l) {
        const Dense& d = layers_[l];
        float* y = trace.outputs.data() + trace.offsets[l];
        matmul(in, rows, d.in(), d.weight().data(), d.out(), d.bias().data(), y);
        // Activation is applied in place, so the trace holds activated outputs, which backward
        // uses for the derivative.
        if (l + 1 < layers_.size()) activate(y, rows * d.out());
        in = y;
    }
}

void Mlp::backward(const float* x, std::size_t rows, Trace& trace, const float* d_out, float* grad) const {
    std::size_t need = rows * std::max<std::size_t>(max_hidden_, 1);
    if (trace.back_a.size() < need) trace.back_a.resize(need);
    if (trace.back_b.size() < need) trace.back_b.resize(need);

    const float* d = d_out;
    for (std::size_t l = layers_.size(); l-- > 0;) {
        const Dense& layer = layers_[l];
        const float* input = l == 0 ? x : trace.outputs.data() + trace.offsets[l - 1];
        // The weight gradient comes out [in][out] from outer_sum, and the bias gradient [out]
        // follows it.
        float* gw = grad + grad_offset_[l];  // the bias follows the weight
        outer_sum(input, rows, layer.in(), d, layer.out(), gw);
        column_sum(d, rows, layer.out(), gw + layer.in() * layer.out());
        // Layer 0 needs no gradient with respect to x, so the buffers are not touched for it.
        if (l == 0) break;
        // The buffer alternates by parity, so `d` (read) and `down` (written) never share storage.
        float* down = (l % 2) ? trace.back_a.data() : trace.back_b.data();
        // Multiplying by weight_t carries the gradient to the layer's input, so w_t_ must be in
        // sync with w_.
        matmul(d, rows, layer.out(), layer.weight_t().data(), layer.in(), nullptr, down);
        std::size_t n = rows * layer.in();
        if (activation_ == Activation::Tanh) {
            tanh_backward(down, input, n);
        } else {
            // input is the previous layer's ReLU output, which is positive exactly when its
            // pre-activation was.
            for (std::size_t i = 0; i < n; ++i) down[i] = input[i] > 0.0f ? down[i] : 0.0f;
        }
        d = down;
    }
}

}  // namespace vesk::nn
