// The aligned image of a weight file: how a built-in set is embedded so the
// networks can read its tables where they lie, without a copy.
//
// An image is the weight file (data/quorvane_weights_format.md) with zero
// bytes inserted before and after the values of every table, so that each
// table's values start and end on a multiple of QVN_WEIGHT_IMAGE_ALIGN
// bytes counted from the start of the image. Everything else, the checksum
// included, is the file's own bytes in the file's order; removing the zeros
// gives the file back byte for byte. Placed at a 64-byte boundary in memory,
// an image holds every table 64-byte aligned and followed by zeros up to the
// next boundary, as a set copied into aligned storage does.
//
// These walk the container only (header, names, shapes, value lengths); they
// check no model, value or checksum: quorvane_weight_set::parse_image does.
// Header only, so the build's weight tool uses it without the engine.
//
// Threading: pure functions of their arguments; they allocate (the output
// vector).
#ifndef QUORVANE_WEIGHT_IMAGE_H
#define QUORVANE_WEIGHT_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr std::size_t QVN_WEIGHT_IMAGE_ALIGN = 64;  // bytes

namespace quorvane_weight_image_detail {

// Calls piece(offset, length, values) for every stretch of the file's own
// bytes in data, in order, values telling a table's values from the bytes
// between them. alignment 1 walks a file, QVN_WEIGHT_IMAGE_ALIGN an image,
// whose zeros around the values are skipped. False when the container is cut
// short, has bytes after its checksum or an image's padding is not zero.
template <typename Piece>
bool walk(const unsigned char* data, std::size_t size, std::size_t alignment, Piece piece) {
    std::size_t pos = 0, start = 0;
    auto u32 = [&](std::uint32_t* v) {
        if (size - pos < 4) return false;
        *v = static_cast<std::uint32_t>(data[pos]) | static_cast<std::uint32_t>(data[pos + 1]) << 8 |
             static_cast<std::uint32_t>(data[pos + 2]) << 16 | static_cast<std::uint32_t>(data[pos + 3]) << 24;
        pos += 4;
        return true;
    };
    auto skip = [&](std::uint64_t n) {
        if (size - pos < n) return false;
        pos += static_cast<std::size_t>(n);
        return true;
    };
    auto zeros = [&]() {
        const std::size_t n = (alignment - pos % alignment) % alignment;
        if (size - pos < n) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (data[pos + i] != 0) return false;
        pos += n;
        return true;
    };
    std::uint32_t v = 0, tables = 0;
    if (data == nullptr || alignment == 0 || !skip(8) || !u32(&v) || !skip(v) || !u32(&tables)) return false;
    for (std::uint32_t t = 0; t < tables; ++t) {
        std::uint32_t rank = 0;
        if (!u32(&v) || !skip(v) || !u32(&rank) || rank > 4) return false;
        std::uint64_t values = 1;
        for (std::uint32_t d = 0; d < rank; ++d) {
            if (!u32(&v)) return false;
            values *= v;
            if (values > size) return false;
        }
        piece(start, pos - start, false);
        if (!zeros()) return false;
        start = pos;
        if (!skip(values * 4)) return false;
        piece(start, pos - start, true);
        if (!zeros()) return false;
        start = pos;
    }
    if (!skip(4) || pos != size) return false;
    piece(start, pos - start, false);
    return true;
}

inline void pad(std::vector<unsigned char>& out) {
    out.resize((out.size() + QVN_WEIGHT_IMAGE_ALIGN - 1) / QVN_WEIGHT_IMAGE_ALIGN * QVN_WEIGHT_IMAGE_ALIGN, 0);
}

}  // namespace quorvane_weight_image_detail

// The aligned image of the weight file `file`; false (image untouched) when
// its container is malformed.
inline bool quorvane_weight_image_of_file(const unsigned char* file, std::size_t size,
                                          std::vector<unsigned char>* image) {
    std::vector<unsigned char> out;
    out.reserve(size + size / 8);
    const bool ok = quorvane_weight_image_detail::walk(file, size, 1, [&](std::size_t at, std::size_t n, bool values) {
        if (values) quorvane_weight_image_detail::pad(out);
        out.insert(out.end(), file + at, file + at + n);
        if (values) quorvane_weight_image_detail::pad(out);
    });
    if (ok) *image = std::move(out);
    return ok;
}

// The weight file an image holds; false (file untouched) when the image is
// malformed.
inline bool quorvane_weight_file_of_image(const unsigned char* image, std::size_t size,
                                          std::vector<unsigned char>* file) {
    std::vector<unsigned char> out;
    out.reserve(size);
    const bool ok = quorvane_weight_image_detail::walk(
        image, size, QVN_WEIGHT_IMAGE_ALIGN,
        [&](std::size_t at, std::size_t n, bool) { out.insert(out.end(), image + at, image + at + n); });
    if (ok) *file = std::move(out);
    return ok;
}

#endif  // QUORVANE_WEIGHT_IMAGE_H
