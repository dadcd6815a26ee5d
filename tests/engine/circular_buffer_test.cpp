/*
 * Exercises circular_buffer, a ring of frames with a fixed channel count, through its block
 * transfers and its count. Each write_BLOCK or read_BLOCK moves the whole block or nothing and
 * returns the frames moved, so a refused call leaves the count and the caller's array as they
 * were. Blocks are planar, one channel's frames after the other's, and the ring re-blocks them
 * across its wrap point. The frame count given to the constructor can be filled completely.
 */
#include "engine/circular_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/quorvane_exception.h"

namespace {

// A value no test writes, so a slot still holding it shows that a refused or shorter read left it
// alone.
constexpr float kSentinel = -77.0f;

TEST(CircularBuffer, TransfersAreAllOrNothingAndWrapInOrder) {
    circular_buffer ring(1, 4);
    const float first[3] = {1, 2, 3};
    const float more[3] = {4, 5, 6};
    EXPECT_EQ(ring.write_BLOCK(first, 3), 3);
    // The block is refused whole rather than cut to the one frame that fits, and the count stays
    // 3.
    EXPECT_EQ(ring.write_BLOCK(more, 2), 0);  // only one frame free
    EXPECT_EQ(ring.get_count(), 3);

    float out[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    EXPECT_EQ(ring.read_BLOCK(out, 2), 2);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 2.0f);
    EXPECT_EQ(out[2], kSentinel);

    // After the read the oldest frame is in slot 2 and the write position is 3, so frames 4, 5, 6
    // land in slots 3, 0, 1 and the count becomes 1 + 3 = 4.
    EXPECT_EQ(ring.write_BLOCK(more, 3), 3);  // crosses the end of the storage
    EXPECT_EQ(ring.get_count(), 4);
    EXPECT_EQ(ring.read_BLOCK(out, 4), 4);
    const float expected[4] = {3, 4, 5, 6};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], expected[i]) << i;
    EXPECT_EQ(ring.get_count(), 0);
}

TEST(CircularBuffer, FullAndEmptyLimits) {
    circular_buffer ring(1, 5);
    const std::vector<float> block = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(ring.write_BLOCK(block.data(), 6), 0);  // larger than the ring
    EXPECT_EQ(ring.write_BLOCK(block.data(), 5), 5);  // exactly full
    EXPECT_EQ(ring.write_BLOCK(block.data(), 1), 0);

    std::vector<float> out(6, kSentinel);
    // Five frames are held and six are asked for, so the read is refused whole and no slot is
    // written.
    EXPECT_EQ(ring.read_BLOCK(out.data(), 6), 0);
    for (float v : out) EXPECT_EQ(v, kSentinel);  // untouched
    EXPECT_EQ(ring.get_count(), 5);
    EXPECT_EQ(ring.read_BLOCK(out.data(), 5), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], block[i]);
    EXPECT_EQ(ring.read_BLOCK(out.data(), 1), 0);
}

TEST(CircularBuffer, RefusedArgumentsChangeNothing) {
    circular_buffer ring(2, 8);
    const float zeros[4] = {};
    ASSERT_EQ(ring.write_BLOCK(zeros, 2), 2);
    float out[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    // The calls run left to right while the array is built, each against the same two-frame state.
    const struct {
        const char* what;
        int written;
        int read;
    } cases[] = {
        {"null", ring.write_BLOCK(nullptr, 2), ring.read_BLOCK(nullptr, 2)},
        {"zero", ring.write_BLOCK(zeros, 0), ring.read_BLOCK(out, 0)},
        {"negative", ring.write_BLOCK(zeros, -3), ring.read_BLOCK(out, -3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.written, 0) << c.what;
        EXPECT_EQ(c.read, 0) << c.what;
    }
    EXPECT_EQ(ring.get_count(), 2);
    EXPECT_EQ(out[0], kSentinel);
    // The count is intact: exactly six more frames fit.
    const float block[2 * 6] = {};
    // Two of eight frames are used, leaving 6 free, so 7 is one too many.
    EXPECT_EQ(ring.write_BLOCK(block, 7), 0);
    EXPECT_EQ(ring.write_BLOCK(block, 6), 6);
}

TEST(CircularBuffer, TwoChannelBlocksArePlanarAcrossTheWrap) {
    circular_buffer ring(2, 5);
    // Start three frames in, so the next three-frame block wraps.
    const float lead[6] = {0, 0, 0, 0, 0, 0};
    float sink[6];
    ASSERT_EQ(ring.write_BLOCK(lead, 3), 3);
    ASSERT_EQ(ring.read_BLOCK(sink, 3), 3);

    const float block[6] = {1, 2, 3, -1, -2, -3};  // left 1 2 3, right -1 -2 -3
    ASSERT_EQ(ring.write_BLOCK(block, 3), 3);
    float out[4];
    // The lead write and read leave both positions at 3 of 5, so the block went to slots 3, 4, 0.
    // Reading two frames gives left 1 2, then right -1 -2.
    ASSERT_EQ(ring.read_BLOCK(out, 2), 2);  // re-blocked into two frames
    const float first[4] = {1, 2, -1, -2};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], first[i]) << i;
    ASSERT_EQ(ring.read_BLOCK(out, 1), 1);
    EXPECT_EQ(out[0], 3.0f);
    EXPECT_EQ(out[1], -3.0f);
}

TEST(CircularBuffer, NewRingHoldsNothingAndRejectsImpossibleShapes) {
    circular_buffer empty_ring(1, 0);
    const float one = 1.0f;
    EXPECT_EQ(empty_ring.write_BLOCK(&one, 1), 0);

    // A fresh ring is empty even though its storage is zeroed: a delay line
    // is made by writing zeros explicitly.
    circular_buffer ring(1, 4);
    float out = kSentinel;
    EXPECT_EQ(ring.read_BLOCK(&out, 1), 0);
    EXPECT_EQ(out, kSentinel);

    // Zero channels and a negative frame count are refused at construction.
    EXPECT_THROW(circular_buffer(0, 4), quorvane_exception);
    EXPECT_THROW(circular_buffer(1, -1), quorvane_exception);
}

}  // namespace
