// circular_buffer: a first-in, first-out ring of planar float frames for one
// or more channels, used to re-block audio between components whose block
// lengths differ.
//
// Transfers are all or nothing: write_BLOCK and read_BLOCK move all n frames
// or none. Stored frames are never overwritten before they are read. Blocks
// are planar: in a block of n frames, channel c occupies elements
// c*n .. c*n + n - 1.
//
// Threading: no lock inside; one thread at a time per ring. Construction
// allocates; transfers allocate nothing, never log and never throw.
#ifndef CIRCULAR_BUFFER_H
#define CIRCULAR_BUFFER_H

class circular_buffer {
public:
    // num_channels >= 1 and size >= 0 (capacity in frames per channel; 0 makes
    // a ring that refuses every transfer). The ring starts empty, its storage
    // zeroed. Invalid sizes throw quorvane_exception (QVN_ERROR_DATA_LENGTH).
    circular_buffer(int num_channels, int size);
    ~circular_buffer();
    circular_buffer(const circular_buffer&) = delete;
    circular_buffer& operator=(const circular_buffer&) = delete;

    // Appends the n frames of the planar block data (num_channels * n floats).
    // Returns n, or 0 and changes nothing when data is null, n < 1 or fewer
    // than n frames are free.
    int write_BLOCK(const float* data, int n) noexcept;
    // Removes the n oldest frames into the planar block out
    // (num_channels * n floats). Returns n, or 0 and changes nothing (out
    // untouched) when out is null, n < 1 or fewer than n frames are stored.
    int read_BLOCK(float* out, int n) noexcept;

    int get_count() const noexcept { return count; }        // frames stored
    int get_size() const noexcept { return size; }          // capacity in frames
    int get_num_channels() const noexcept { return num_channels; }

private:
    void release() noexcept;

    float** channels = nullptr;  // num_channels arrays of size floats
    int read_index = 0;          // position of the oldest stored frame
    int write_index = 0;         // position where the next frame goes
    int size = 0;
    int count = 0;
    int num_channels = 0;
};

#endif  // CIRCULAR_BUFFER_H
