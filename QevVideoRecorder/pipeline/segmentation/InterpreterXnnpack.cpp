/*
 * Runs the prepared steps through XNNPACK where it can express them. buildXnnpack() cuts steps_
 * into stretches of steps XNNPACK has nodes for, making one runtime per stretch. A concatenation,
 * or a mean over anything but height and width, becomes a stage of its own run by runStep().
 * buildXnnpackRun() defines every tensor crossing a stretch's border as an external value bound to
 * the interpreter's buffer of that tensor, so it must run after allocate(). If any stretch is
 * refused, nothing is kept and every step runs on the kernels. runXnnpack() replays the stages in
 * order.
 */
#include "pipeline/segmentation/Interpreter.h"

#include "platform/SystemLog.h"

#include <xnnpack.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <string>

namespace qev::nn {

// What run() does in order: an XNNPACK runtime for a run of steps, or one step on our kernels.
// A subgraph is only needed to create its runtime; the runtimes keep pointers into the
// interpreter's constants and buffers, which live as long as the interpreter.
struct Interpreter::Xnnpack {
    struct Stage {
        // A stage has either a runtime or, with runtime null, the index of the step runStep()
        // runs.
        xnn_runtime_t runtime = nullptr;
        int step = -1;  // when there is no runtime
    };
    std::vector<Stage> stages;
};

void Interpreter::XnnpackDeleter::operator()(Xnnpack* graph) const {
    // Only the runtimes are kept, so they are all there is to delete besides the struct.
    if (graph)
        for (const Xnnpack::Stage& stage : graph->stages)
            if (stage.runtime) xnn_delete_runtime(stage.runtime);
    delete graph;
}

namespace {

bool xnnpackReady() {
    static std::once_flag once;
    static bool ready = false;
    // XNNPACK is set up once per process, even if several threads construct interpreters, and a
    // failure is logged once.
    std::call_once(once, [] {
        const xnn_status status = xnn_initialize(nullptr);
        ready = status == xnn_status_success;
        // Only a processor without the vector units XNNPACK needs gets here; our kernels run instead.
        if (!ready)
            SystemLog::write("XNNPACK unavailable (status " + std::to_string(int(status)) + "), own kernels used");
    });
    return ready;
}

constexpr float kInfinity = std::numeric_limits<float>::infinity();

struct Range {
    float min = -kInfinity, max = kInfinity;
};

Range rangeOf(Activation activation) {
    switch (activation) {
    // Without a fused activation the output is not clamped at all.
    case Activation::None: return {};
    case Activation::Relu: return {0.f, kInfinity};
    case Activation::Relu6: return {0.f, 6.f};
    case Activation::ReluN1To1: return {-1.f, 1.f};
    }
    // Reached only by a value outside the enumerators.
    return {};
}

// Padding before and after the input along one dimension, as the interpreter's kernels apply it.
struct Pads {
    uint32_t before = 0, after = 0;
};

Pads padsOf(Padding padding, int in, int filter, int stride, int dilation) {
    const Window w = windowFor(padding, in, filter, stride, dilation);
    // Valid padding pads nothing.
    if (padding != Padding::Same) return {};
    const int64_t effective = (int64_t(filter) - 1) * dilation + 1;
    // The padding needed in all, never negative, split with windowFor's part ahead. If in 7,
    // filter 3 and stride 2 give 4 outputs, total is 3*2+3-7 = 2: 1 ahead if windowFor says so,
    // and 1 after.
    const int64_t total = std::max<int64_t>((int64_t(w.out) - 1) * stride + effective - in, 0);
    return {uint32_t(w.padBefore), uint32_t(total - w.padBefore)};
}

// The custom transposed convolution crops `total` output pixels, the first half ahead.
Pads transposedPadsOf(Padding padding, int in, int filter, int stride) {
    const Window w = transposedWindowFor(padding, in, filter, stride);
    // The pixels cropped from the full transposed output. An input of 8 with filter 4, stride 2
    // and 16 outputs crops 14+4-16 = 2.
    const int64_t total = int64_t(stride) * (in - 1) + filter - w.out;
    return {uint32_t(w.padBefore), uint32_t(total - w.padBefore)};
}

class Subgraph {
public:
    explicit Subgraph(uint32_t externalIds) {
        // A failed creation leaves a null graph, which buildXnnpackRun() treats as a refusal.
        if (xnn_create_subgraph(externalIds, 0, &graph_) != xnn_status_success) graph_ = nullptr;
    }
    ~Subgraph() {
        if (graph_) xnn_delete_subgraph(graph_);
    }
    Subgraph(const Subgraph&) = delete;
    Subgraph& operator=(const Subgraph&) = delete;
    xnn_subgraph_t get() const { return graph_; }

private:
    xnn_subgraph_t graph_ = nullptr;
};

// Steps this XNNPACK has no node for; they run on our kernels between XNNPACK's runs.
bool xnnpackLacks(OpKind kind, const bool reduce[4]) {
    // Concatenation always runs on the kernels.
    if (kind == OpKind::Concatenation) return true;
    // Of the means, only the one over height and width (global average pooling).
    return kind == OpKind::Mean && !(!reduce[0] && reduce[1] && reduce[2] && !reduce[3]);
}

}  // namespace

bool Interpreter::buildXnnpack() {
    if (!xnnpackReady()) return false;
    for (int output : outputs_)
        if (tensors_[output].constant || output == input_) return false;
    auto graph = std::unique_ptr<Xnnpack, XnnpackDeleter>(new Xnnpack);
    bool any = false;
    // first is always the start of a stage: a lone lacking step, or the longest stretch of steps
    // XNNPACK can express.
    for (size_t first = 0; first < steps_.size();) {
        if (xnnpackLacks(steps_[first].op.kind, steps_[first].reduce)) {
            graph->stages.push_back({nullptr, int(first)});
            ++first;
            continue;
        }
        size_t end = first;
        while (end < steps_.size() && !xnnpackLacks(steps_[end].op.kind, steps_[end].reduce)) ++end;
        xnn_runtime_t runtime = buildXnnpackRun(first, end);
        // Returning drops graph, whose deleter frees the runtimes already built, so no XNNPACK
        // stage is kept.
        if (!runtime) return false;
        graph->stages.push_back({runtime, -1});
        any = true;
        first = end;
    }
    // When every step lacks a node, or there are no steps, there is no reason to use XNNPACK.
    if (!any) return false;
    xnn_ = std::move(graph);
    return true;
}

xnn_runtime_t Interpreter::buildXnnpackRun(size_t first, size_t end) {
    // The run's inputs from outside it (computed earlier, or the model's input) and the values it
    // computes that later steps or the caller read pass through the interpreter's buffers, with
    // the tensor index as external id; the values inside the run stay XNNPACK's own.
    std::vector<char> external(tensors_.size(), 0);  // 1: read from outside, 2: read outside
    std::vector<char> inside(tensors_.size(), 0);
    // Each tensor a step of this stretch writes.
    for (size_t s = first; s < end; ++s) inside[size_t(steps_[s].out)] = 1;
    auto inputsOf = [](const Step& step) {
        std::vector<int> all = step.sources;
        for (int t : {step.a, step.b, step.c})
            if (t >= 0) all.push_back(t);
        return all;
    };
    for (size_t s = first; s < end; ++s)
        for (int t : inputsOf(steps_[s]))
            if (!inside[size_t(t)] && !tensors_[t].constant) external[size_t(t)] = 1;
    for (size_t s = 0; s < steps_.size(); ++s)
        if (s < first || s >= end)
            for (int t : inputsOf(steps_[s]))
                if (inside[size_t(t)]) external[size_t(t)] = 2;
    for (int output : outputs_)
        if (inside[size_t(output)]) external[size_t(output)] = 2;

    // External ids are tensor indices, so the subgraph reserves one per tensor.
    Subgraph graph(uint32_t(tensors_.size()));
    xnn_subgraph_t g = graph.get();
    if (!g) return nullptr;

    // Values as 4-D NHWC, as the interpreter sees them.
    std::vector<uint32_t> ids(tensors_.size(), XNN_INVALID_VALUE_ID);
    auto define = [&](size_t rank, const size_t* dims, const float* data, uint32_t external, uint32_t flags) {
        uint32_t id = XNN_INVALID_VALUE_ID;
        // A failure becomes the invalid id, which the callers pass on until XNNPACK refuses the
        // node.
        if (xnn_define_tensor_value(g, xnn_datatype_fp32, rank, dims, data, external, flags, &id) != xnn_status_success)
            return XNN_INVALID_VALUE_ID;
        return id;
    };
    auto value = [&](int tensor) -> uint32_t {
        // Each tensor is defined once per subgraph, however many steps use it.
        if (ids[tensor] != XNN_INVALID_VALUE_ID) return ids[tensor];
        const Shape4 s = tensors_[tensor].shape;
        const size_t dims[4] = {size_t(s.n), size_t(s.h), size_t(s.w), size_t(s.c)};
        uint32_t id = XNN_INVALID_VALUE_ID, flags = 0;
        if (external[size_t(tensor)] == 1) id = uint32_t(tensor), flags = XNN_VALUE_FLAG_EXTERNAL_INPUT;
        if (external[size_t(tensor)] == 2) id = uint32_t(tensor), flags = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
        // A constant brings its data as static data. A tensor that is neither constant nor
        // external is internal and XNNPACK keeps it to itself.
        ids[tensor] = define(4, dims, tensors_[tensor].constant, id, flags);
        return ids[tensor];
    };
    // Weights as the file lays them out.
    auto filter = [&](int tensor) {
        const std::vector<int>& shape = model_.tensors[tensor].shape;
        std::array<size_t, 4> dims{};
        // prepare() checked that every filter is 4-D, so the four reads stay in range.
        for (size_t i = 0; i < 4; ++i) dims[i] = size_t(shape[i]);
        return define(4, dims.data(), tensors_[tensor].constant, XNN_INVALID_VALUE_ID, 0);
    };
    auto bias = [&](int tensor) {
        if (tensor < 0) return XNN_INVALID_VALUE_ID;
        const size_t dims[1] = {tensors_[tensor].count};
        return define(1, dims, tensors_[tensor].constant, XNN_INVALID_VALUE_ID, 0);
    };

    for (size_t s = first; s < end; ++s) {
        const Step& step = steps_[s];
        const OpDesc& op = step.op;
        const uint32_t out = value(step.out);
        if (out == XNN_INVALID_VALUE_ID) return nullptr;
        const Shape4 outShape = tensors_[step.out].shape;
        const Range range = rangeOf(op.activation);
        xnn_status status = xnn_status_unsupported_parameter;
        switch (op.kind) {
        case OpKind::Conv2D: {
            const Shape4 in = tensors_[step.a].shape;
            const Pads y = padsOf(op.padding, in.h, step.kh, op.strideH, op.dilationH);
            const Pads x = padsOf(op.padding, in.w, step.kw, op.strideW, op.dilationW);
            // XNNPACK takes padding as top, right, bottom, left, hence the mixed order of y and x.
            // The 1 is a single group.
            status = xnn_define_convolution_2d(
                g, y.before, x.after, y.after, x.before, uint32_t(step.kh), uint32_t(step.kw), uint32_t(op.strideH),
                uint32_t(op.strideW), uint32_t(op.dilationH), uint32_t(op.dilationW), 1, size_t(in.c),
                size_t(outShape.c), range.min, range.max, value(step.a), filter(step.b), bias(step.c), out, 0);
            break;
        }
        case OpKind::DepthwiseConv2D: {
            const Shape4 in = tensors_[step.a].shape;
            const Pads y = padsOf(op.padding, in.h, step.kh, op.strideH, op.dilationH);
            const Pads x = padsOf(op.padding, in.w, step.kw, op.strideW, op.dilationW);
            // The depth multiplier and input channels come from prepare(), which derived the
            // multiplier from the filter.
            status = xnn_define_depthwise_convolution_2d(
                g, y.before, x.after, y.after, x.before, uint32_t(step.kh), uint32_t(step.kw), uint32_t(op.strideH),
                uint32_t(op.strideW), uint32_t(op.dilationH), uint32_t(op.dilationW), uint32_t(op.depthMultiplier),
                size_t(in.c), range.min, range.max, value(step.a), filter(step.b), bias(step.c), out, 0);
            break;
        }
        case OpKind::TransposeConvBias: {
            const Shape4 in = tensors_[step.a].shape;
            const Pads y = transposedPadsOf(op.padding, in.h, step.kh, op.strideH);
            const Pads x = transposedPadsOf(op.padding, in.w, step.kw, op.strideW);
            // No output adjustment, dilation 1 and one group. The crop from transposedPadsOf gives
            // the shape prepare() checked.
            status = xnn_define_deconvolution_2d(g, y.before, x.after, y.after, x.before, 0, 0, uint32_t(step.kh),
                                                 uint32_t(step.kw), uint32_t(op.strideH), uint32_t(op.strideW), 1, 1, 1,
                                                 size_t(in.c), size_t(outShape.c), range.min, range.max, value(step.a),
                                                 filter(step.b), bias(step.c), out, 0);
            break;
        }
        case OpKind::Add:
            // The fused activation's clamp is applied to the sum. Broadcasting was checked in
            // prepare().
            status = xnn_define_add2(g, range.min, range.max, value(step.a), value(step.b), out, 0);
            break;
        case OpKind::Mul:
            status = xnn_define_multiply2(g, range.min, range.max, value(step.a), value(step.b), out, 0);
            break;
        // Relu is a clamp from 0 with no upper bound.
        case OpKind::Relu: status = xnn_define_clamp(g, 0.f, kInfinity, value(step.a), out, 0); break;
        case OpKind::HardSwish: status = xnn_define_hardswish(g, value(step.a), out, 0); break;
        case OpKind::Logistic: status = xnn_define_sigmoid(g, value(step.a), out, 0); break;
        case OpKind::AveragePool2D:
        case OpKind::MaxPool2D: {
            const Shape4 in = tensors_[step.a].shape;
            const Pads y = padsOf(op.padding, in.h, op.filterH, op.strideH, 1);
            const Pads x = padsOf(op.padding, in.w, op.filterW, op.strideW, 1);
            if (op.kind == OpKind::AveragePool2D)
                status = xnn_define_average_pooling_2d(g, y.before, x.after, y.after, x.before, uint32_t(op.filterH),
                                                       uint32_t(op.filterW), uint32_t(op.strideH), uint32_t(op.strideW),
                                                       range.min, range.max, value(step.a), out, 0);
            else
                status = xnn_define_max_pooling_2d(g, y.before, x.after, y.after, x.before, uint32_t(op.filterH),
                                                   uint32_t(op.filterW), uint32_t(op.strideH), uint32_t(op.strideW), 1,
                                                   1, range.min, range.max, value(step.a), out, 0);
            break;
        }
        case OpKind::Pad: {
            const Shape4 in = tensors_[step.a].shape;
            const int ins[4] = {in.n, in.h, in.w, in.c};
            const int outs[4] = {outShape.n, outShape.h, outShape.w, outShape.c};
            size_t before[4], after[4];
            for (int d = 0; d < 4; ++d) {
                before[d] = size_t(step.before[d]);
                // What the output has past the input and its front padding: 1x8x8x3 padded to
                // 1x10x10x3 with 1 in front gives 1 after.
                after[d] = size_t(outs[d] - ins[d] - step.before[d]);
            }
            status = xnn_define_static_constant_pad(g, before, after, 0.f, value(step.a), out, 0);
            break;
        }
        case OpKind::Reshape: {
            // The output gets its four aligned dimensions.
            const size_t dims[4] = {size_t(outShape.n), size_t(outShape.h), size_t(outShape.w), size_t(outShape.c)};
            status = xnn_define_static_reshape(g, 4, dims, value(step.a), out, 0);
            break;
        }
        case OpKind::Mean: {
            // Only the mean over height and width, which is global average pooling.
            const Shape4 in = tensors_[step.a].shape;
            const bool spatial = !step.reduce[0] && step.reduce[1] && step.reduce[2] && !step.reduce[3];
            // Any other mean leaves the status unsupported, which refuses XNNPACK for the whole
            // model. A mean without keepDims and a batch above 1 has a differently aligned output
            // and ends this way.
            if (spatial && outShape == (Shape4{in.n, 1, 1, in.c}))
                status = xnn_define_global_average_pooling_2d(g, -kInfinity, kInfinity, value(step.a), out, 0);
            break;
        }
        case OpKind::ResizeBilinear: {
            // TensorFlow's three sampling grids: corners aligned, pixel centres, and neither.
            const uint32_t flags = op.alignCorners       ? XNN_FLAG_ALIGN_CORNERS
                                   : op.halfPixelCenters ? 0u
                                                         : XNN_FLAG_TENSORFLOW_LEGACY_MODE;
            status = xnn_define_static_resize_bilinear_2d(g, size_t(outShape.h), size_t(outShape.w), value(step.a), out,
                                                          flags);
            break;
        }
        case OpKind::Concatenation:  // this XNNPACK has no concatenation node
        // No step of either kind reaches here: concatenation is split off by xnnpackLacks and
        // Dequantize makes no step.
        case OpKind::Dequantize: break;
        }
        // Returning frees the subgraph, and a null runtime makes buildXnnpack() give up.
        if (status != xnn_status_success) return nullptr;
    }

    xnn_runtime_t runtime = nullptr;
    // No thread pool, so the runtime runs on the caller's thread.
    if (xnn_create_runtime_v2(g, nullptr, 0, &runtime) != xnn_status_success) return nullptr;
    std::vector<xnn_external_value> externals;
    for (size_t t = 0; t < tensors_.size(); ++t)
        if (external[t] && ids[t] != XNN_INVALID_VALUE_ID) externals.push_back({uint32_t(t), data(int(t))});
    if (xnn_setup_runtime(runtime, externals.size(), externals.data()) != xnn_status_success) {
        // A runtime that could not be set up is deleted here, because the caller only receives
        // null.
        xnn_delete_runtime(runtime);
        return nullptr;
    }
    return runtime;
}

void Interpreter::runXnnpack() {
    // Setup succeeded with these buffers and shapes, so invoking cannot fail on parameters.
    for (const Xnnpack::Stage& stage : xnn_->stages) {
        if (stage.runtime)
            xnn_invoke_runtime(stage.runtime);
        else
            runStep(steps_[size_t(stage.step)]);
    }
}

}  // namespace qev::nn
