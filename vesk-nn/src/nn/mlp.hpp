// The MLP engine: dense layers with an activation after every layer but the last, an inference forward
// pass, and a training pass that keeps every layer's output for an explicit backward pass.
//
// A layer's weight is kept twice: input-major [in][out], which the forward kernel reads and the optimisers
// update, and its transpose [out][in], which the backward pass reads. Every write goes through a method
// that keeps the two equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vesk::nn {

// dst[c][r] = src[r][c] for a rows x cols src.
void transpose(const float* src, std::size_t rows, std::size_t cols, float* dst);

enum class Activation : std::uint8_t { Relu = 0, Tanh = 1 };

class Dense {
public:
    Dense(std::size_t in, std::size_t out);

    std::size_t in() const { return in_; }
    std::size_t out() const { return out_; }
    std::span<const float> weight() const { return w_; }      // [in][out]
    std::span<const float> weight_t() const { return w_t_; }  // [out][in]
    std::span<const float> bias() const { return b_; }

    // Write access to the input-major weight; sync_transposed() must follow before the next pass.
    std::span<float> weight_mut() { return w_; }
    std::span<float> bias_mut() { return b_; }
    void sync_transposed();
    // Sets the weight from [out][in] values.
    void set_weight_t(std::span<const float> out_in);

private:
    std::size_t in_, out_;
    std::vector<float> w_;
    std::vector<float> w_t_;
    std::vector<float> b_;
};

class Mlp {
public:
    // widths = [input, hidden..., output]; at least two entries.
    Mlp(std::span<const std::size_t> widths, Activation activation);

    std::size_t num_layers() const { return layers_.size(); }
    std::size_t input_width() const { return layers_.front().in(); }
    std::size_t output_width() const { return layers_.back().out(); }
    Activation activation() const { return activation_; }
    const Dense& layer(std::size_t i) const { return layers_[i]; }
    Dense& layer(std::size_t i) { return layers_[i]; }

    // Floats of a gradient vector: per layer its weight [in][out], then its bias.
    std::size_t parameter_count() const { return parameter_count_; }
    // Floats of scratch that forward() needs per row.
    std::size_t scratch_per_row() const { return 2 * max_hidden_; }

    // out [rows][output] from x [rows][input]; scratch holds rows * scratch_per_row() floats.
    void forward(const float* x, std::size_t rows, float* out, float* scratch) const;

    // Buffers of one training pass over up to `rows` rows, reused between passes.
    struct Trace {
        std::vector<float> outputs;         // each layer's output, activated except the last
        std::vector<std::size_t> offsets;   // start of layer i's output in `outputs`
        std::vector<float> back_a, back_b;  // the gradient flowing down, alternating
        const float* output() const { return outputs.data() + offsets.back(); }
    };
    void forward_train(const float* x, std::size_t rows, Trace& trace) const;
    // Gradient of sum(d_out * output) for the rows of the last forward_train, written (not added) into
    // grad [parameter_count()]. Each element is summed over the rows in order.
    void backward(const float* x, std::size_t rows, Trace& trace, const float* d_out, float* grad) const;

private:
    void activate(float* v, std::size_t n) const;
    std::vector<Dense> layers_;
    Activation activation_;
    std::vector<std::size_t> grad_offset_;  // start of each layer's weight in a gradient vector
    std::size_t parameter_count_ = 0;
    std::size_t max_hidden_ = 0;
};

}  // namespace vesk::nn
