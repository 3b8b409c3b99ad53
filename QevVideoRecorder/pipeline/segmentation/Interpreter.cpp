/*
 * Turns a parsed model into a list of checked steps and runs them on float buffers. The
 * constructor checks the single input, has prepare() build one Step per operator in file order
 * while checking every shape, refuses non-finite constants, then has allocate() place all computed
 * tensors in shared buffers, and only after that builds the XNNPACK stages, whose runtimes bind
 * those buffer pointers. tensors_ is the shared state: each entry holds a shape, a computed flag,
 * a constant pointer or a buffer index. run() then either replays the XNNPACK stages or calls
 * runStep() for every step in order.
 */
#include "pipeline/segmentation/Interpreter.h"

#include "pipeline/segmentation/FlatBufferReader.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace qev::nn {

namespace {

// 256 MB of intermediate values: far above what an on-device model needs.
constexpr size_t kMaxWorkingFloats = size_t(1) << 26;
// XNNPACK's vector code reads up to 16 bytes past the end of the arrays it is given (never
// writes there): every buffer and constant it sees has that much allocated after its data.
constexpr size_t kReadSlack = 16 / sizeof(float);

std::string shapeText(Shape4 s) {
    return std::to_string(s.n) + "x" + std::to_string(s.h) + "x" + std::to_string(s.w) + "x" + std::to_string(s.c);
}

// Shapes of up to four dimensions, aligned to the channel end: [C] is 1x1x1xC.
Shape4 toShape4(const std::vector<int>& shape, const std::string& name) {
    // Tensors of higher rank fail here; toShape4 is the only place a shape becomes four
    // dimensions.
    if (shape.size() > 4) throw FormatError("tensor of more than four dimensions: " + name);
    int dims[4] = {1, 1, 1, 1};
    // Dimensions go to the right-hand end: {3, 8} gives offset 2 and 1x1x3x8, and an empty shape
    // gives 1x1x1x1.
    const size_t offset = 4 - shape.size();
    for (size_t i = 0; i < shape.size(); ++i) dims[offset + i] = shape[i];
    return {dims[0], dims[1], dims[2], dims[3]};
}

void expect(bool condition, const OpDesc& op, const std::string& what) {
    // Every operator error names the operator kind first, so the message says which step of the
    // file failed.
    if (!condition) throw FormatError(std::string(toString(op.kind)) + ": " + what);
}

}  // namespace

// Zero outputs pass this check. More than sixteen do not.
Interpreter::Interpreter(std::span<const uint8_t> modelBytes, Engine engine) : model_(parseTflite(modelBytes)) {
    if (model_.inputs.size() != 1 || model_.outputs.size() > 16)
        throw FormatError("only models with one input and a few outputs are supported");
    tensors_.resize(model_.tensors.size());
    for (size_t i = 0; i < model_.tensors.size(); ++i) {
        const TensorDesc& desc = model_.tensors[i];
        Tensor& t = tensors_[i];
        t.count = desc.elementCount();
        if (desc.constant && desc.type == ElementType::Float32) {
            // Reserving may move the floats, so the pointer is taken only afterwards. The capacity
            // then reaches kReadSlack floats past the data, as XNNPACK's reads need.
            model_.tensors[i].floats.reserve(desc.floats.size() + kReadSlack);
            t.constant = desc.floats.data();
        }
        // Other tensors' shapes are checked when an operator uses them.
        if (desc.shape.size() <= 4) t.shape = toShape4(desc.shape, desc.name);
    }
    input_ = model_.inputs[0];
    outputs_ = model_.outputs;
    const TensorDesc& in = model_.tensors[input_];
    // The input must be a real 4-D float32 value that run() can be given.
    if (in.constant || in.type != ElementType::Float32 || in.shape.size() != 4)
        throw FormatError("unsupported model input");
    // Marking the input computed lets the first operator read it through prepare()'s checks.
    tensors_[input_].computed = true;
    // Operators are prepared in file order, so one that reads a tensor only produced by a later
    // operator fails with "uses a tensor before it is computed".
    for (const OpDesc& op : model_.ops) prepare(op);
    // A weight that is not a number makes every value after it garbage. XNNPACK's clamping turns
    // NaN into a bound instead of passing it on, so the damage would not even show in the output:
    // the file is refused here instead.
    for (size_t i = 0; i < tensors_.size(); ++i) {
        const Tensor& t = tensors_[i];
        // This runs after prepare() so that the float16 weights that Dequantize converted into
        // constants_ are checked too.
        if (t.constant && !std::all_of(t.constant, t.constant + t.count, [](float v) { return std::isfinite(v); }))
            throw FormatError("non-finite constant values in " + model_.tensors[i].name);
    }
    for (int output : outputs_) {
        // An output may be a constant, for example a dequantized weight. buildXnnpack() then
        // declines XNNPACK.
        if (!tensors_[output].computed && !tensors_[output].constant)
            throw FormatError("a model output is never computed");
        if (model_.tensors[output].shape.size() > 4) throw FormatError("a model output of more than four dimensions");
    }
    // Buffers must be placed before buildXnnpack(), which hands their pointers to XNNPACK.
    allocate();
    // With Engine::Kernels, or when buildXnnpack() returns false, xnn_ stays null and run() uses
    // runStep().
    if (engine == Engine::Fastest) buildXnnpack();
}

Interpreter::~Interpreter() = default;

void Interpreter::prepare(const OpDesc& op) {
    auto tensorIn = [&](size_t i) {
        // An input index past the list or negative counts as missing.
        expect(i < op.inputs.size() && op.inputs[i] >= 0, op, "missing input");
        const int index = op.inputs[i];
        const Tensor& t = tensors_[index];
        // Inputs must come from an earlier step, the model input or a constant, which keeps steps_
        // in an order that can run.
        expect(t.computed || t.constant, op, "uses a tensor before it is computed");
        expect(model_.tensors[index].type == ElementType::Float32, op, "input is not float32");
        expect(model_.tensors[index].shape.size() <= 4, op, "input of more than four dimensions");
        return index;
    };
    auto constantIn = [&](size_t i) {
        const int index = tensorIn(i);
        expect(tensors_[index].constant != nullptr, op, "weights must be constant");
        return index;
    };
    auto optionalBias = [&](size_t i, int channels) {
        // An absent bias, either past the inputs or a negative index, gives -1, which runStep()
        // turns into a null pointer.
        if (i >= op.inputs.size() || op.inputs[i] < 0) return -1;
        const int index = constantIn(i);
        expect(int(tensors_[index].count) == channels, op, "bias of the wrong size");
        return index;
    };
    expect(op.outputs.size() == 1, op, "expects one output");
    const int outIndex = op.outputs[0];
    const TensorDesc& outDesc = model_.tensors[outIndex];
    // Each tensor may be written by one operator only, so allocate()'s lifetimes and the buffers
    // they give are unambiguous.
    expect(!outDesc.constant && !tensors_[outIndex].computed, op, "output is not a fresh tensor");
    expect(outDesc.type == ElementType::Float32, op, "output is not float32");
    // The file's declared shape, which every operator's computed shape must match at the end.
    const Shape4 declared = toShape4(outDesc.shape, outDesc.name);

    // Dequantize adds no step: its output becomes a new constant that later operators use like any
    // weight, so it costs nothing at run time.
    if (op.kind == OpKind::Dequantize) {
        expect(op.inputs.size() == 1, op, "expects one input");
        const int source = op.inputs[0];
        expect(source >= 0 && model_.tensors[source].constant, op, "only constant weights can be converted");
        const TensorDesc& from = model_.tensors[source];
        expect(from.elementCount() == outDesc.elementCount(), op, "size mismatch");
        std::vector<float> converted(from.elementCount());
        if (from.type == ElementType::Float16) {
            for (size_t i = 0; i < converted.size(); ++i) converted[i] = halfToFloat(from.halves[i]);
        } else {
            expect(from.type == ElementType::Float32, op, "unsupported source type");
            converted = from.floats;
        }
        // Slack for XNNPACK's reads. Moving the vector into constants_ keeps its storage, so the
        // pointer taken next stays valid when constants_ grows.
        converted.reserve(converted.size() + kReadSlack);
        constants_.push_back(std::move(converted));
        tensors_[outIndex].constant = constants_.back().data();
        tensors_[outIndex].shape = declared;
        return;
    }

    Step step;
    step.op = op;
    step.out = outIndex;
    Shape4 computed;
    switch (op.kind) {
    case OpKind::Conv2D:
    case OpKind::TransposeConvBias: {
        step.a = tensorIn(0);
        step.b = constantIn(1);
        const Shape4 in = tensors_[step.a].shape;
        const std::vector<int>& f = model_.tensors[step.b].shape;
        expect(model_.tensors[step.a].shape.size() == 4 && f.size() == 4, op, "expects 4-D input and filter");
        // The filter is laid out [cout, kh, kw, cin]: 32x3x3x16 gives 32 output channels, a 3x3
        // window and needs an input of 16 channels.
        const int cout = f[0];
        step.kh = f[1];
        step.kw = f[2];
        expect(f[3] == in.c, op, "filter depth differs from the input's channels");
        step.c = optionalBias(2, cout);
        const float* filter = tensors_[step.b].constant;
        if (op.kind == OpKind::Conv2D) {
            const Window wy = windowFor(op.padding, in.h, step.kh, op.strideH, op.dilationH);
            const Window wx = windowFor(op.padding, in.w, step.kw, op.strideW, op.dilationW);
            computed = {in.n, wy.out, wx.out, cout};
            // Each output channel's kh*kw*cin weights form one row, 144 in the example above.
            step.packed = packWeights(filter, cout, step.kh * step.kw * in.c);
            // Steps run one at a time, so one scratch array sized for the largest need serves
            // every convolution.
            scratchNeed_ =
                std::max(scratchNeed_, conv2dScratch(computed, step.kh, step.kw, in.c, op.strideW, op.strideH));
        } else {
            expect(step.c >= 0, op, "needs a bias");
            const Window wy = transposedWindowFor(op.padding, in.h, step.kh, op.strideH);
            const Window wx = transposedWindowFor(op.padding, in.w, step.kw, op.strideW);
            computed = {in.n, wy.out, wx.out, cout};
            step.packed = packTransposedWeights(filter, cout, step.kh, step.kw, in.c);
            // Room for every input pixel's kh*kw*cout contributions: a 16x16 input, a 2x2 kernel
            // and 8 channels need 16*16*4*8 = 8192 floats.
            scratchNeed_ = std::max(scratchNeed_, size_t(in.h) * in.w * step.kh * step.kw * cout);
        }
        break;
    }
    case OpKind::DepthwiseConv2D: {
        step.a = tensorIn(0);
        step.b = constantIn(1);
        const Shape4 in = tensors_[step.a].shape;
        const std::vector<int>& f = model_.tensors[step.b].shape;
        // Depthwise filters are [1, kh, kw, cout].
        expect(model_.tensors[step.a].shape.size() == 4 && f.size() == 4 && f[0] == 1, op,
               "expects 4-D input and filter");
        const int cout = f[3];
        expect(cout % in.c == 0, op, "filter channels are not a multiple of the input's");
        // Newer files may leave the multiplier out; the filter tells it.
        step.op.depthMultiplier = cout / in.c;
        step.kh = f[1];
        step.kw = f[2];
        step.c = optionalBias(2, cout);
        const Window wy = windowFor(op.padding, in.h, step.kh, op.strideH, op.dilationH);
        const Window wx = windowFor(op.padding, in.w, step.kw, op.strideW, op.dilationW);
        computed = {in.n, wy.out, wx.out, cout};
        break;
    }
    case OpKind::Add:
    case OpKind::Mul: {
        step.a = tensorIn(0);
        step.b = tensorIn(1);
        const Shape4 x = tensors_[step.a].shape, y = tensors_[step.b].shape;
        // Each dimension must match or be 1, and the larger wins: 1x8x8x16 with 1x1x1x16 gives
        // 1x8x8x16, while 8 against 4 throws.
        auto joint = [&](int p, int q) {
            expect(p == q || p == 1 || q == 1, op,
                   "shapes cannot be broadcast: " + shapeText(x) + " and " + shapeText(y));
            return std::max(p, q);
        };
        computed = {joint(x.n, y.n), joint(x.h, y.h), joint(x.w, y.w), joint(x.c, y.c)};
        break;
    }
    case OpKind::Relu:
    case OpKind::HardSwish:
    case OpKind::Logistic:
        step.a = tensorIn(0);
        computed = tensors_[step.a].shape;
        break;
    case OpKind::AveragePool2D:
    case OpKind::MaxPool2D: {
        step.a = tensorIn(0);
        const Shape4 in = tensors_[step.a].shape;
        // Pooling has no dilation, so it passes 1.
        const Window wy = windowFor(op.padding, in.h, op.filterH, op.strideH, 1);
        const Window wx = windowFor(op.padding, in.w, op.filterW, op.strideW, 1);
        computed = {in.n, wy.out, wx.out, in.c};
        break;
    }
    case OpKind::Pad: {
        step.a = tensorIn(0);
        expect(op.inputs.size() == 2 && op.inputs[1] >= 0, op, "needs paddings");
        const TensorDesc& paddings = model_.tensors[op.inputs[1]];
        const size_t rank = model_.tensors[step.a].shape.size();
        // The paddings hold a (before, after) pair per dimension of the input's own rank.
        expect(paddings.constant && paddings.type == ElementType::Int32 && paddings.ints.size() == rank * 2, op,
               "paddings must be constant int32, two per dimension");
        const Shape4 in = tensors_[step.a].shape;
        int dims[4] = {in.n, in.h, in.w, in.c};
        for (size_t d = 0; d < rank; ++d) {
            const int64_t ahead = paddings.ints[2 * d], after = paddings.ints[2 * d + 1];
            expect(ahead >= 0 && after >= 0, op, "negative padding");
            // Pairs are aligned to the channel end like shapes. With rank 4,
            // [[0,0],[1,1],[1,1],[0,0]] on 1x8x8x3 gives 1x10x10x3 and before {0,1,1,0}.
            const size_t at = 4 - rank + d;
            // The sum is taken in 64 bits and bounded before it is narrowed to int.
            const int64_t size = int64_t(dims[at]) + ahead + after;
            expect(size <= kMaxDimension, op, "padded tensor too large");
            step.before[at] = int(ahead);
            dims[at] = int(size);
        }
        computed = {dims[0], dims[1], dims[2], dims[3]};
        break;
    }
    case OpKind::Reshape: {
        step.a = tensorIn(0);
        // The new shape is the file's declared output; a shape input, when there, says the same.
        expect(tensors_[step.a].count == outDesc.elementCount(), op, "changes the number of values");
        computed = declared;
        break;
    }
    case OpKind::Concatenation: {
        expect(!op.inputs.empty(), op, "needs inputs");
        const int rank = int(outDesc.shape.size());
        expect(rank >= 1, op, "output without dimensions");
        const int axis = op.axis < 0 ? op.axis + rank : op.axis;
        expect(axis >= 0 && axis < rank, op, "axis out of range");
        // at is the axis's position among the four aligned dimensions.
        const int at = 4 - rank + axis;
        int dims[4] = {0, 0, 0, 0};
        int64_t joined = 0;
        for (size_t i = 0; i < op.inputs.size(); ++i) {
            const int index = tensorIn(i);
            expect(int(model_.tensors[index].shape.size()) == rank, op, "inputs of different ranks");
            const Shape4 s = tensors_[index].shape;
            const int sd[4] = {s.n, s.h, s.w, s.c};
            for (int d = 0; d < 4; ++d)
                if (d != at) {
                    // The first input sets the other dimensions and every later one must equal
                    // them. The 0 start values are never compared.
                    expect(i == 0 || sd[d] == dims[d], op, "inputs differ outside the axis");
                    dims[d] = sd[d];
                }
            joined += sd[at];
            size_t inner = 1;
            // inner is the length of the contiguous run one input adds per outer index, and outer
            // counts those runs. For example, joining 1x8x8x3 and 1x8x8x5 on the last axis gives
            // inner 3 and 5, outer 64 and 8 channels.
            for (int d = at; d < 4; ++d) inner *= size_t(sd[d]);
            step.sources.push_back(index);
            step.inner.push_back(inner);
        }
        expect(joined <= kMaxDimension, op, "joined tensor too large");
        dims[at] = int(joined);
        for (int d = 0; d < at; ++d) step.outer *= size_t(dims[d]);
        expect(op.activation == Activation::None, op, "fused activation is not supported");
        computed = {dims[0], dims[1], dims[2], dims[3]};
        break;
    }
    case OpKind::Mean: {
        step.a = tensorIn(0);
        expect(op.inputs.size() == 2 && op.inputs[1] >= 0, op, "needs axes");
        const TensorDesc& axes = model_.tensors[op.inputs[1]];
        expect(axes.constant && axes.type == ElementType::Int32, op, "axes must be constant int32");
        const int rank = int(model_.tensors[step.a].shape.size());
        for (int32_t axis : axes.ints) {
            // Negative axes count from the end, so -1 is the last dimension.
            if (axis < 0) axis += rank;
            expect(axis >= 0 && axis < rank, op, "axis out of range");
            // Listing an axis twice only sets the same flag again.
            step.reduce[4 - rank + axis] = true;
        }
        const Shape4 in = tensors_[step.a].shape;
        // Reduced dimensions become 1: averaging 1x8x8x16 over axes 1 and 2 gives 1x1x1x16.
        computed = {step.reduce[0] ? 1 : in.n, step.reduce[1] ? 1 : in.h, step.reduce[2] ? 1 : in.w,
                    step.reduce[3] ? 1 : in.c};
        if (!op.keepDims) {
            // Dropping the reduced dimensions leaves the values in the same order.
            expect(computed.count() == declared.count(), op, "output of the wrong size");
            // A declared shape of [1, 16] aligns to 1x1x1x16, which holds the same values in the
            // same order.
            computed = declared;
        }
        break;
    }
    case OpKind::ResizeBilinear: {
        step.a = tensorIn(0);
        expect(op.inputs.size() == 2 && op.inputs[1] >= 0, op, "needs a size");
        const TensorDesc& size = model_.tensors[op.inputs[1]];
        expect(size.constant && size.type == ElementType::Int32 && size.ints.size() == 2, op,
               "size must be two constant int32");
        // The size is (height, width), each from 1 to 65536.
        expect(size.ints[0] > 0 && size.ints[1] > 0 && size.ints[0] <= 1 << 16 && size.ints[1] <= 1 << 16, op,
               "bad size");
        expect(!(op.alignCorners && op.halfPixelCenters), op, "align_corners and half_pixel_centers together");
        const Shape4 in = tensors_[step.a].shape;
        // Only height and width change.
        computed = {in.n, size.ints[0], size.ints[1], in.c};
        break;
    }
    // Never reached, since Dequantize returns above. It keeps the switch covering every kind.
    case OpKind::Dequantize: break;
    }
    expect(computed == declared, op,
           "computes " + shapeText(computed) + " but the file declares " + shapeText(declared));
    // Later operators read this checked shape, and allocate() sizes the buffers by count.
    tensors_[outIndex].shape = computed;
    tensors_[outIndex].computed = true;
    steps_.push_back(std::move(step));
}

void Interpreter::allocate() {
    // The last step that reads each computed tensor; the output is read after the last step.
    std::vector<int> lastUse(tensors_.size(), -1);
    // Constants are listed too. With no buffer, they are skipped when buffers are freed.
    auto inputsOf = [](const Step& step) {
        std::vector<int> all = step.sources;
        for (int t : {step.a, step.b, step.c})
            if (t >= 0) all.push_back(t);
        return all;
    };
    for (size_t s = 0; s < steps_.size(); ++s)
        for (int t : inputsOf(steps_[s])) lastUse[t] = int(s);
    // Outputs get a last use after every step, so their buffers are never reused.
    for (int output : outputs_) lastUse[output] = int(steps_.size());
    // The input's entry is never left at -1, even when no step reads it.
    lastUse[input_] = std::max(lastUse[input_], 0);

    // The scratch alone may already exceed the limit before any buffer is counted.
    if (scratchNeed_ > kMaxWorkingFloats) throw FormatError("the model needs too much memory");
    size_t total = scratchNeed_;
    std::vector<int> free;
    auto take = [&](int tensor) {
        const size_t need = tensors_[tensor].count;
        int best = -1;
        // Best fit: the smallest free buffer that holds the tensor plus the read slack.
        for (int b : free)
            if (buffers_[b].size() >= need + kReadSlack && (best < 0 || buffers_[b].size() < buffers_[best].size()))
                best = b;
        if (best < 0) {
            total += need;
            // total counts the scratch and each new buffer's values, without the slack.
            if (total > kMaxWorkingFloats) throw FormatError("the model needs too much memory");
            buffers_.emplace_back(need + kReadSlack, 0.f);
            best = int(buffers_.size()) - 1;
        } else {
            free.erase(std::find(free.begin(), free.end(), best));
        }
        tensors_[tensor].buffer = best;
    };
    // The input gets its buffer first, so its pointer from input() is fixed before any step's
    // output is placed.
    take(input_);
    scratch_.assign(scratchNeed_, 0.f);
    for (size_t s = 0; s < steps_.size(); ++s) {
        // The output is placed before this step's inputs are released, so a step never writes into
        // a buffer it is still reading.
        take(steps_[s].out);
        // A tensor read twice, as in x*x, must not add its buffer to free twice.
        for (int t : inputsOf(steps_[s]))
            if (lastUse[t] == int(s) && tensors_[t].buffer >= 0 &&
                std::find(free.begin(), free.end(), tensors_[t].buffer) == free.end())
                free.push_back(tensors_[t].buffer);
        // An output nothing reads goes straight back to the free list.
        if (lastUse[steps_[s].out] < 0) free.push_back(tensors_[steps_[s].out].buffer);
    }
    // Buffers are placed now, so a concatenation's input pointers can be worked out once.
    for (Step& step : steps_)
        for (int t : step.sources) step.sourceData.push_back(view(t));
}

void Interpreter::run() {
    if (xnn_) {
        runXnnpack();
        return;
    }
    for (const Step& step : steps_) runStep(step);
}

void Interpreter::runStep(const Step& step) {
    const OpDesc& op = step.op;
    const Shape4 outShape = tensors_[step.out].shape;
    float* out = data(step.out);
    // A null bias means the step has none.
    const float* bias = step.c >= 0 ? view(step.c) : nullptr;
    switch (op.kind) {
    case OpKind::Conv2D:
        conv2d(view(step.a), tensors_[step.a].shape, step.packed.data(), step.kh, step.kw, bias, op, out, outShape,
               scratch_.data());
        break;
    case OpKind::TransposeConvBias:
        transposeConvBias(view(step.a), tensors_[step.a].shape, step.packed.data(), step.kh, step.kw, bias, op, out,
                          outShape, scratch_.data());
        break;
    case OpKind::DepthwiseConv2D:
        depthwiseConv2d(view(step.a), tensors_[step.a].shape, view(step.b), step.kh, step.kw, bias, op, out, outShape);
        break;
    case OpKind::Add:
    case OpKind::Mul:
        binary(op.kind == OpKind::Add ? Binary::Add : Binary::Mul, view(step.a), tensors_[step.a].shape, view(step.b),
               tensors_[step.b].shape, op.activation, out, outShape);
        break;
    case OpKind::Relu: unary(Unary::Relu, view(step.a), outShape.count(), out); break;
    case OpKind::HardSwish: unary(Unary::HardSwish, view(step.a), outShape.count(), out); break;
    case OpKind::Logistic: unary(Unary::Logistic, view(step.a), outShape.count(), out); break;
    case OpKind::AveragePool2D: averagePool2d(view(step.a), tensors_[step.a].shape, op, out, outShape); break;
    case OpKind::MaxPool2D: maxPool2d(view(step.a), tensors_[step.a].shape, op, out, outShape); break;
    case OpKind::Pad: pad(view(step.a), tensors_[step.a].shape, step.before, out, outShape); break;
    // Input and output always have different buffers, because the output was placed before the
    // input was freed, so this copy is needed.
    case OpKind::Reshape: std::copy_n(view(step.a), outShape.count(), out); break;
    case OpKind::Concatenation:
        // The source pointers were fixed in allocate().
        concatenate(step.sourceData.data(), step.inner.data(), int(step.sourceData.size()), step.outer, out);
        break;
    case OpKind::Mean: mean(view(step.a), tensors_[step.a].shape, step.reduce, out); break;
    case OpKind::ResizeBilinear:
        resizeBilinear(view(step.a), tensors_[step.a].shape, op.alignCorners, op.halfPixelCenters, out, outShape);
        break;
    // Never reached, since Dequantize makes no step.
    case OpKind::Dequantize: break;
    }
}

}  // namespace qev::nn
