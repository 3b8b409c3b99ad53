#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace qev::nn {

// A model file is outside input: every offset read from it is checked against the file's
// bounds before use, and a bad one throws FormatError instead of reading past the end.
struct FormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class FlatVector;

// One table of a FlatBuffer. Fields are addressed by their index in the schema.
class FlatTable {
public:
    FlatTable() = default;
    FlatTable(std::span<const uint8_t> bytes, size_t position);

    bool valid() const { return !bytes_.empty(); }
    bool has(int field) const { return fieldOffset(field) != 0; }

    template <class T>
    T scalar(int field, T fallback) const {
        static_assert(std::is_arithmetic_v<T>);
        const size_t offset = fieldOffset(field);
        if (offset == 0) return fallback;
        return read<T>(position_ + offset);
    }
    // Absent fields give an invalid table / an empty vector / an empty string.
    FlatTable table(int field) const;
    FlatVector vector(int field) const;
    std::string_view string(int field) const;

private:
    friend class FlatVector;
    size_t fieldOffset(int field) const;
    size_t follow(size_t at) const;  // the target of the 32-bit offset stored at `at`
    template <class T>
    T read(size_t at) const {
        check(at, sizeof(T));
        T value;
        std::memcpy(&value, bytes_.data() + at, sizeof(T));
        return value;
    }
    void check(size_t at, size_t length) const;

    std::span<const uint8_t> bytes_;
    size_t position_ = 0;
    size_t vtable_ = 0;
    size_t vtableSize_ = 0;
};

// A vector of scalars or of tables. The file does not record the element size: at<T>() and
// table() check each element they read against the end of the file.
class FlatVector {
public:
    FlatVector() = default;
    FlatVector(std::span<const uint8_t> bytes, size_t position);

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    template <class T>
    T at(size_t index) const {
        static_assert(std::is_arithmetic_v<T>);
        const size_t at = start_ + index * sizeof(T);
        if (index >= count_ || at + sizeof(T) > bytes_.size()) throw FormatError("vector index out of range");
        T value;
        std::memcpy(&value, bytes_.data() + at, sizeof(T));
        return value;
    }
    FlatTable table(size_t index) const;
    // The elements of a byte vector.
    std::span<const uint8_t> bytes() const { return bytes_.subspan(start_, count_); }

private:
    std::span<const uint8_t> bytes_;
    size_t start_ = 0;
    size_t count_ = 0;
};

// The root table of a FlatBuffer; throws FormatError when the buffer cannot hold one.
FlatTable flatRoot(std::span<const uint8_t> bytes);

}  // namespace qev::nn
