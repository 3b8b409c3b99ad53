/*
 * Reads FlatBuffers-layout data in place, checking offsets against the span and throwing
 * FormatError instead of reading outside it. flatRoot follows the leading offset to the root
 * table. FlatTable finds fields through its vtable and follows reference fields to tables, vectors
 * and strings. FlatVector reads the element count and resolves table elements. Nothing owns the
 * bytes, so they must outlive every table and vector.
 */
#include "pipeline/segmentation/FlatBufferReader.h"

namespace qev::nn {

namespace {

template <class T>
T readAt(std::span<const uint8_t> bytes, size_t at) {
    // The bound is written as a subtraction so that at + sizeof(T) cannot overflow; memcpy allows
    // unaligned reads.
    if (at > bytes.size() || bytes.size() - at < sizeof(T)) throw FormatError("offset outside the file");
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof(T));
    return value;
}

}  // namespace

FlatTable::FlatTable(std::span<const uint8_t> bytes, size_t position) : bytes_(bytes), position_(position) {
    const int32_t back = readAt<int32_t>(bytes, position);
    // The vtable lies at position minus the signed back offset: position 20 with back 12 gives a
    // vtable at 8.
    const int64_t vtable = int64_t(position) - int64_t(back);
    if (vtable < 0 || size_t(vtable) >= bytes.size()) throw FormatError("table layout outside the file");
    vtable_ = size_t(vtable);
    vtableSize_ = readAt<uint16_t>(bytes, vtable_);
    // The vtable's first two uint16 values are its own size and the table's size; the vtable size
    // must be even and at least 4.
    const size_t tableSize = readAt<uint16_t>(bytes, vtable_ + 2);
    if (vtableSize_ < 4 || vtableSize_ % 2 != 0) throw FormatError("malformed table layout");
    check(vtable_, vtableSize_);
    // A table is at least its 4-byte back offset, even when it records a smaller size.
    check(position_, tableSize < 4 ? 4 : tableSize);
}

void FlatTable::check(size_t at, size_t length) const {
    if (at > bytes_.size() || bytes_.size() - at < length) throw FormatError("field outside the file");
}

// Field n's slot is at 4 + 2n: field 2 reads bytes 8–9, so it needs a vtable size of at least 10.
// A slot past the vtable, or a stored 0, means the field is absent and gives 0.
size_t FlatTable::fieldOffset(int field) const {
    if (!valid() || field < 0) return 0;
    const size_t slot = 4 + 2 * size_t(field);
    if (slot + 2 > vtableSize_) return 0;
    return readAt<uint16_t>(bytes_, vtable_ + slot);
}

// The unsigned offset counts forward from its own position; 0 is rejected.
size_t FlatTable::follow(size_t at) const {
    const uint32_t offset = read<uint32_t>(at);
    const size_t target = at + offset;
    if (offset == 0 || target >= bytes_.size()) throw FormatError("reference outside the file");
    return target;
}

FlatTable FlatTable::table(int field) const {
    const size_t offset = fieldOffset(field);
    if (offset == 0) return {};
    return FlatTable(bytes_, follow(position_ + offset));
}

FlatVector FlatTable::vector(int field) const {
    const size_t offset = fieldOffset(field);
    if (offset == 0) return {};
    return FlatVector(bytes_, follow(position_ + offset));
}

std::string_view FlatTable::string(int field) const {
    const size_t offset = fieldOffset(field);
    if (offset == 0) return {};
    const size_t at = follow(position_ + offset);
    const uint32_t length = readAt<uint32_t>(bytes_, at);
    // The length excludes any terminator, and the view covers exactly `length` bytes after the
    // length field.
    if (bytes_.size() - at - 4 < length) throw FormatError("string outside the file");
    return {reinterpret_cast<const char*>(bytes_.data() + at + 4), length};
}

FlatVector::FlatVector(std::span<const uint8_t> bytes, size_t position) : bytes_(bytes), start_(position + 4) {
    // The count check treats every element as at least one byte, so it is only a lower bound.
    count_ = readAt<uint32_t>(bytes, position);
    // Every element is at least one byte long.
    if (bytes.size() - start_ < count_) throw FormatError("vector outside the file");
}

FlatTable FlatVector::table(size_t index) const {
    if (index >= count_) throw FormatError("vector index out of range");
    // Each element is a uint32 offset counted from its own slot.
    const size_t at = start_ + index * 4;  // tables are held by 32-bit offsets
    const uint32_t offset = readAt<uint32_t>(bytes_, at);
    const size_t target = at + offset;
    if (offset == 0 || target >= bytes_.size()) throw FormatError("reference outside the file");
    return FlatTable(bytes_, target);
}

// The first four bytes hold the root table's offset, which is 0 or past the end when the data is
// not valid.
FlatTable flatRoot(std::span<const uint8_t> bytes) {
    const uint32_t root = readAt<uint32_t>(bytes, 0);
    if (root == 0 || root >= bytes.size()) throw FormatError("no root table");
    return FlatTable(bytes, root);
}

}  // namespace qev::nn
