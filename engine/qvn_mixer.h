// qvn_mixer: the mixer of one listening participant.
//
// It keeps one entry (qvn_source) per other participant of the room, in the
// order they were added. A talker's processed block is queued on delivery;
// each output call takes the oldest queued block of every talker and mixes
// them plainly to stereo or, when the listener's 3D control is on and bypass
// is off, through the listener's binaural renderer (mixer_3d).
//
// Entries marked removed (the talker left) stay in the list until the next
// output call deletes them; every lookup by id skips them, so a talker who
// left and joined again before that call is found in its new entry.
//
// Threading: one mutex guards the entry list, every entry, its queue and the
// mix buffer; every member below takes it for its whole call. Lock order:
// participant input or output mutex, then this mutex, then the listener's
// control-state mutex (the renderer reads controls inside it), then the
// logger. Deliveries, output calls, flushes, removals and geometry updates
// allocate nothing; add_source allocates (outside the lock).
#ifndef QVN_MIXER_H
#define QVN_MIXER_H

#include <mutex>
#include <vector>

#include "engine/quorvane_common_object.h"
#include "engine/qvn_source.h"

class quorvane_flags;
class mixer_3d;

class qvn_mixer {
public:
    // flags: the listener's control state; common: the library's sizes and
    // shared spectra (both borrowed, must outlive the mixer). block_frames:
    // samples per channel of one 48 kHz block. Builds the renderer.
    qvn_mixer(quorvane_flags* flags, quorvane_common_object* common, int block_frames);
    ~qvn_mixer();
    qvn_mixer(const qvn_mixer&) = delete;
    qvn_mixer& operator=(const qvn_mixer&) = delete;

    // Appends an entry for talker id with channels (1 or 2) input channels;
    // returns id. The entry, with its whole queue pool, is built before the
    // lock is taken. Does not look for an id already present. Throws
    // std::bad_alloc when memory runs out (the mixer is unchanged).
    int add_source(int id, int channels);

    // Queues a copy of one delivered block of talker id (planar, channels x
    // block_frames floats), scaled by gain unless gain is exactly 1. A full
    // queue drops its oldest block and logs one WARNING per overflow episode
    // (after the lock is released). Returns 1 when id has a live entry, else 0.
    int input_audio(int id, const float* block, float gain);

    // Writes one planar stereo block (2 x block_frames floats) into out and
    // returns block_frames, or zeroes out and returns 0 when there is nothing
    // to hear: no talker delivered a block and, in 3D mode, the renderer has
    // no tail left ringing. Reads the listener's 3D and bypass controls before
    // taking the lock. Deletes the entries marked removed.
    int output_audio(float* out);

    // Drops every queued block of talker id (no live entry: nothing happens).
    void flush_source(int id);
    // Drops every queued block of every talker, under one hold of the lock.
    void flush_all_sources();

    // Marks the live entry of talker id removed; it stops being heard at once
    // and is deleted at the next output call. False when id has no live entry.
    bool remove_source(int id);

    // Where the listener hears talker id: azimuth and elevation in degrees,
    // distance in distance units; all three are written in one hold of the
    // lock and the entry is marked changed. A negative distance keeps the
    // entry's distances. False when id has no live entry.
    bool set_source_geometry(int id, int azimuth, int elevation, int distance);
    // Reads the three values back (distance = near + far part). False, with
    // nothing written, when id has no live entry.
    bool get_source_geometry(int id, int* azimuth, int* elevation, int* distance);

    // Entries in the list, including those marked removed and not yet deleted.
    int source_count();
    // Blocks waiting in talker id's queue (0 when id has no live entry).
    int queued_blocks(int id);

    int get_block_frames() const { return block_frames; }

private:
    // The first entry with id that is not marked removed, or null. Caller
    // holds mutex.
    qvn_source* find_source(int id) const;
    // Adds one entry's channel blocks to mix_buffer. Caller holds mutex.
    void copy_source_to_outbuf(qvn_source* source);

    int block_frames;
    quorvane_common_object* common;  // borrowed
    quorvane_flags* flags;           // borrowed: the listener's controls
    mixer_3d* renderer;              // owned
    std::vector<qvn_source*> sources;  // owned entries, insertion order; guarded by mutex
    std::mutex mutex;
    float* mix_buffer;  // 2 x block_frames, planar stereo; guarded by mutex
};

#endif  // QVN_MIXER_H
