#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qev::nn {

// The parts of a TensorFlow Lite model file that inference needs, read from the FlatBuffer
// into plain structs: tensors with their shapes and constant data, and the operators in
// execution order. Only the first subgraph is read.

// The largest tensor dimension, stride, dilation or window a model may have: far above what an
// on-device model needs, small enough that sizes built from them fit an int.
inline constexpr int kMaxDimension = 1 << 16;

enum class Padding { Same, Valid };
enum class Activation { None, Relu, Relu6, ReluN1To1 };

enum class OpKind {
    Add,
    AveragePool2D,
    Concatenation,
    Conv2D,
    DepthwiseConv2D,
    Dequantize,
    HardSwish,
    Logistic,
    MaxPool2D,
    Mean,
    Mul,
    Pad,
    Relu,
    Reshape,
    ResizeBilinear,
    TransposeConvBias,  // the custom "Convolution2DTransposeBias"
};

const char* toString(OpKind kind);

enum class ElementType { Float32, Float16, Int32, Other };

struct TensorDesc {
    std::string name;
    std::vector<int> shape;
    ElementType type = ElementType::Float32;
    // Constant data from the file, converted: float32 and float16 to floats, int32 to ints.
    bool constant = false;
    std::vector<float> floats;
    std::vector<int32_t> ints;
    std::vector<uint16_t> halves;  // float16 data before DEQUANTIZE turns it into floats

    size_t elementCount() const;
};

struct OpDesc {
    OpKind kind = OpKind::Add;
    std::vector<int> inputs;  // tensor indices; -1 for an optional input left out
    std::vector<int> outputs;
    Padding padding = Padding::Valid;
    int strideW = 1, strideH = 1;
    int dilationW = 1, dilationH = 1;
    int filterW = 1, filterH = 1;  // pooling
    int depthMultiplier = 1;
    Activation activation = Activation::None;
    int axis = 0;  // concatenation, as in the file (may be negative)
    bool keepDims = false;
    bool alignCorners = false;
    bool halfPixelCenters = false;
};

struct ModelDesc {
    std::vector<TensorDesc> tensors;
    std::vector<OpDesc> ops;
    std::vector<int> inputs;
    std::vector<int> outputs;
};

// Parses a model held in memory. Throws FormatError (FlatBufferReader.h) for a truncated or
// forged file and for an operator this engine does not run.
ModelDesc parseTflite(std::span<const uint8_t> bytes);

std::vector<uint8_t> readWholeFile(const std::filesystem::path& file);

}  // namespace qev::nn
