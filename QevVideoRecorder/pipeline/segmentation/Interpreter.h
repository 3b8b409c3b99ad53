#pragma once

#include "pipeline/segmentation/NeuralOps.h"
#include "pipeline/segmentation/TfliteModel.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct xnn_runtime;  // XNNPACK's

namespace qev::nn {

// Runs one TensorFlow Lite model with one float32 input and one or more float32 outputs. Everything a frame needs
// is prepared at construction: float16 constants converted, weights packed, every shape
// checked against what the operators compute, and the intermediate buffers allocated (shared
// between tensors whose lifetimes do not overlap), so run() allocates nothing.
// The graph runs on XNNPACK (single-threaded, on the caller's thread), with our own kernels for
// the operators this XNNPACK lacks (concatenation); when XNNPACK refuses the graph, all of it
// runs on our kernels. Both give the same values to within float rounding. Not thread-safe: one caller at a time.
class Interpreter {
public:
    enum class Engine {
        Fastest,  // XNNPACK with our kernels for what it lacks; our kernels alone if XNNPACK refuses
        Kernels,  // our own kernels only (the reference XNNPACK's results are checked against)
    };

    // Throws FormatError when the file is damaged or uses something this engine cannot run.
    explicit Interpreter(std::span<const uint8_t> modelBytes, Engine engine = Engine::Fastest);
    ~Interpreter();
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    // True when run() goes through XNNPACK.
    bool usesXnnpack() const { return xnn_ != nullptr; }

    Shape4 inputShape() const { return tensors_[input_].shape; }
    // The model's outputs in the file's order; the one-argument forms give the first.
    int outputCount() const { return int(outputs_.size()); }
    Shape4 outputShape(int index = 0) const { return tensors_[outputs_.at(index)].shape; }
    float* input() { return data(input_); }
    const float* output(int index = 0) const { return view(outputs_.at(index)); }
    void run();

private:
    struct Tensor {
        Shape4 shape;
        size_t count = 0;
        bool computed = false;            // holds values produced while running
        const float* constant = nullptr;  // into constants_ or the model description
        int buffer = -1;
    };
    struct Step {
        OpDesc op;
        int a = -1, b = -1, c = -1;  // input tensors (c: the bias)
        int out = -1;
        int kh = 1, kw = 1;
        std::vector<float> packed;  // packed weights of a convolution
        bool reduce[4] = {false, false, false, false};
        int before[4] = {0, 0, 0, 0};  // padding ahead of the input
        std::vector<int> sources;      // every input of a concatenation
        std::vector<const float*> sourceData;
        std::vector<size_t> inner;  // a concatenation's row length per input
        size_t outer = 1;
    };

    float* data(int tensor) { return buffers_[tensors_[tensor].buffer].data(); }
    const float* view(int tensor) const {
        const Tensor& t = tensors_[tensor];
        return t.constant ? t.constant : buffers_[t.buffer].data();
    }
    void prepare(const OpDesc& op);
    void allocate();
    // Builds XNNPACK runtimes over the prepared steps and buffers: one for each run of steps
    // XNNPACK can express, with our kernels for the steps between (a concatenation). False
    // (nothing kept) when XNNPACK refuses a parameter or would run none of the steps.
    bool buildXnnpack();
    // The runtime of steps [first, end), all of which XNNPACK has nodes for; null when refused.
    ::xnn_runtime* buildXnnpackRun(size_t first, size_t end);
    void runXnnpack();
    void runStep(const Step& step);

    struct Xnnpack;
    struct XnnpackDeleter {
        void operator()(Xnnpack* graph) const;
    };

    ModelDesc model_;
    std::vector<Tensor> tensors_;
    std::vector<std::vector<float>> constants_;
    std::vector<Step> steps_;
    std::vector<std::vector<float>> buffers_;
    std::vector<float> scratch_;
    size_t scratchNeed_ = 0;
    int input_ = -1;
    std::vector<int> outputs_;
    std::unique_ptr<Xnnpack, XnnpackDeleter> xnn_;
};

}  // namespace qev::nn
