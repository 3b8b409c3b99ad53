/*
 * Builds a tiny whisper.cpp model file entirely in memory and hashes byte strings with SHA-1. A
 * Writer appends raw values in the machine's byte order to one growing string. tinyWhisperModel
 * writes the parts in a fixed sequence: the magic number, the hyperparameters, the mel filter
 * bank, the made-up vocabulary, then every tensor. All random values come from the Writer's single
 * seeded generator in the order they are drawn, so the same seed gives the same bytes.
 */
#include "TinyWhisperModel.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace qev::test {

namespace {

constexpr int32_t kVocab = 51865;  // multilingual: language tokens exist
constexpr int32_t kAudioCtx = 1500;
constexpr int32_t kState = 32;
constexpr int32_t kHeads = 2;
constexpr int32_t kTextCtx = 64;  // short decodes: at most 28 tokens per window
constexpr int32_t kMels = 80;
constexpr int32_t kTextTokens = 50257;  // ordinary tokens before the special ones

// `random` is the only source of randomness and is shared by every draw, so adding or reordering a
// tensor call changes every value written after it.
struct Writer {
    std::string out;
    std::mt19937 random;

    void i32(int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
    void f32(float v) { out.append(reinterpret_cast<const char*>(&v), 4); }
    void text(const std::string& s) {
        i32(static_cast<int32_t>(s.size()));
        out += s;
    }
    void f16(float v) {
        const uint16_t h = toHalf(v);
        out.append(reinterpret_cast<const char*>(&h), 2);
    }
    // IEEE half precision, rounded to nearest; the weights here are small and normal.
    static uint16_t toHalf(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        // Example: 1.0f has the exponent field 127, giving 15 here and mantissa 0, so the result
        // is (15 << 10) = 0x3c00.
        const uint32_t sign = (bits >> 16) & 0x8000;
        const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
        uint32_t mantissa = bits & 0x7fffff;
        if (exponent <= 0) return static_cast<uint16_t>(sign);  // too small: zero
        // Values too large for half precision, including infinities and NaN, which have an
        // exponent field of 255, clamp to 0x7bff, the largest finite half (65504).
        if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7bff);
        // 0x1000 is half of bit 13, the lowest bit kept, so the truncation by >> 13 rounds to
        // nearest with ties going up.
        mantissa += 0x1000;  // round
        // A carry out of the 23-bit mantissa means rounding reached the next power of two: the
        // exponent goes up by one and the half's mantissa is zero.
        if (mantissa & 0x800000) return static_cast<uint16_t>(sign | ((exponent + 1) << 10));
        return static_cast<uint16_t>(sign | (exponent << 10) | (mantissa >> 13));
    }
    // One tensor: dims (innermost first), name, then the values; matrices in half precision
    // (the model's weight type), vectors and positions in single precision.
    void tensor(const std::string& name, std::vector<int32_t> dims, const std::function<float(int64_t)>& value,
                bool half = false) {
        // Header order is dimension count, name length, type flag (1 half, 0 single), each
        // dimension, then the name bytes.
        i32(static_cast<int32_t>(dims.size()));
        i32(static_cast<int32_t>(name.size()));
        i32(half ? 1 : 0);
        // The value count is the product of the dimensions; for example, conv1 has 3·80·32 = 7680
        // values, which take 15360 bytes in half precision.
        int64_t n = 1;
        for (int32_t d : dims) {
            i32(d);
            n *= d;
        }
        out += name;
        for (int64_t i = 0; i < n; ++i) half ? f16(value(i)) : f32(value(i));
    }
    std::function<float(int64_t)> normal(float scale) {
        // The element index is ignored; each call draws a fresh value from the shared generator.
        return [this, scale](int64_t) { return std::normal_distribution<float>(0, scale)(random); };
    }
    static std::function<float(int64_t)> constant(float v) {
        return [v](int64_t) { return v; };
    }
};

// A made-up syllable word; about a third start with a blank, so tokens group into words.
std::string token(int32_t i) {
    static const char* const consonants[] = {"b", "d", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z"};
    static const char* const vowels[] = {"a", "e", "i", "o", "u"};
    // Example: i = 0 gives " bab" (blank, b, a, and an extra b because 0 % 7 == 0); i = 13 gives
    // "de" with no blank.
    std::string t = i % 3 == 0 ? " " : "";
    t += consonants[i % 12];
    t += vowels[(i / 12) % 5];
    if (i % 7 == 0) t += consonants[(i / 60) % 12];
    return t;
}

}  // namespace

std::string tinyWhisperModel(uint32_t seed) {
    Writer w;
    w.random.seed(seed);
    w.i32(0x67676d6c);                                                                                         // "ggml"
    // In the whisper.cpp order: vocabulary size, then audio context, width, heads and layers, then
    // the same four for text, then mel count and weight type; the 1s give one layer each, matching
    // the single block written per side.
    for (int32_t v : {kVocab, kAudioCtx, kState, kHeads, 1, kTextCtx, kState, kHeads, 1, kMels, 1}) w.i32(v);  // f16
    // Mel filter bank: n_mel × n_fft, small positive weights.
    w.i32(kMels);
    w.i32(201);
    // 80 × 201 = 16080 single-precision weights, each in [0, 0.02).
    for (int i = 0; i < kMels * 201; ++i) w.f32(std::uniform_real_distribution<float>(0, 0.02f)(w.random));
    w.i32(kTextTokens);
    // Only the ordinary tokens get text; the ids from kTextTokens up to kVocab are the special
    // ones and have no entry.
    for (int32_t i = 0; i < kTextTokens; ++i) w.text(token(i));

    const float wScale = 0.2f;
    w.tensor("encoder.positional_embedding", {kState, kAudioCtx}, w.normal(0.1f));
    w.tensor("encoder.conv1.weight", {3, kMels, kState}, w.normal(wScale), true);
    w.tensor("encoder.conv1.bias", {1, kState}, Writer::constant(0));
    w.tensor("encoder.conv2.weight", {3, kState, kState}, w.normal(wScale), true);
    w.tensor("encoder.conv2.bias", {1, kState}, Writer::constant(0));
    w.tensor("encoder.ln_post.weight", {kState}, Writer::constant(1));
    w.tensor("encoder.ln_post.bias", {kState}, Writer::constant(0));
    // Writes the MLP tensors, then self-attention, then cross-attention only when `cross` is set;
    // the encoder passes false and the decoder passes true.
    auto block = [&](const std::string& prefix, bool cross) {
        auto attention = [&](const std::string& a) {
            w.tensor(prefix + a + "_ln.weight", {kState}, Writer::constant(1));
            w.tensor(prefix + a + "_ln.bias", {kState}, Writer::constant(0));
            w.tensor(prefix + a + ".query.weight", {kState, kState}, w.normal(wScale), true);
            w.tensor(prefix + a + ".query.bias", {kState}, Writer::constant(0));
            w.tensor(prefix + a + ".key.weight", {kState, kState}, w.normal(wScale), true);
            w.tensor(prefix + a + ".value.weight", {kState, kState}, w.normal(wScale), true);
            w.tensor(prefix + a + ".value.bias", {kState}, Writer::constant(0));
            w.tensor(prefix + a + ".out.weight", {kState, kState}, w.normal(wScale), true);
            w.tensor(prefix + a + ".out.bias", {kState}, Writer::constant(0));
        };
        w.tensor(prefix + "mlp_ln.weight", {kState}, Writer::constant(1));
        w.tensor(prefix + "mlp_ln.bias", {kState}, Writer::constant(0));
        w.tensor(prefix + "mlp.0.weight", {kState, 4 * kState}, w.normal(wScale), true);
        w.tensor(prefix + "mlp.0.bias", {4 * kState}, Writer::constant(0));
        w.tensor(prefix + "mlp.2.weight", {4 * kState, kState}, w.normal(wScale), true);
        w.tensor(prefix + "mlp.2.bias", {kState}, Writer::constant(0));
        attention("attn");
        if (cross) attention("cross_attn");
    };
    block("encoder.blocks.0.", false);
    w.tensor("decoder.positional_embedding", {kState, kTextCtx}, w.normal(0.1f));
    // Ordinary tokens get strong random embeddings and the special ones none, so the decoder
    // keeps choosing words instead of ending at once.
    w.tensor(
        "decoder.token_embedding.weight", {kState, kVocab},
        [&](int64_t i) { return i / kState < kTextTokens ? std::normal_distribution<float>(0, 1.0f)(w.random) : 0.0f; },
        true);
    w.tensor("decoder.ln.weight", {kState}, Writer::constant(1));
    w.tensor("decoder.ln.bias", {kState}, Writer::constant(0));
    block("decoder.blocks.0.", true);
    return std::move(w.out);
}

std::string sha1Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest sets `length` to the digest size, 20 bytes for SHA-1, so the result is 40 hex
    // characters.
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char b[3];
        // The buffer of 3 holds two digits and the terminator.
        std::snprintf(b, sizeof b, "%02x", digest[i]);
        hex += b;
    }
    return hex;
}

}  // namespace qev::test
