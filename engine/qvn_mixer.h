// qvn_mixer: the mixer of one listening participant.
//
// It keeps one entry (qvn_source) per other participant of the room, in the
// order they were added. A talker's processed block is stored once, in the
// talker's qvn_block_ring; delivering it queues its sequence number and gain
// in this listener's entry. Each output call takes the oldest queued block of
// every talker and mixes them plainly to stereo or, when the listener's 3D
// control is on and bypass is off, through the listener's binaural renderer
// (mixer_3d).
//
// The renderer and the entries' renderer state exist only once the listener
// has switched 3D on (prepare_spatial, called when the control is set).
//
// Entries marked removed (the talker left) stay in the list until the next
// output call takes them out; every lookup by id skips them, so a talker who
// left and joined again before that call is found in its new entry. The
// output call does not free them: it keeps them as retired, and the next join
// or leave on this mixer frees them on its own thread, so the audio thread
// frees nothing (unless more entries wait than the list holds).
//
// Renderer state is one slab per entry. The output call does not free the
// slab of an entry it deletes but keeps it as a spare, and the next entry
// built takes a spare before allocating (attaching zeroes it, so nothing of
// the earlier talker is heard). A join thus reuses the memory a leave gave
// back instead of carving new heap, and a leave frees nothing large on the
// audio thread. Spares are bounded by the live entries (at least one): removing an
// entry frees, on the caller's thread, the spares the smaller mixer no longer
// needs.
//
// Threading: one mutex guards the entry list, every entry, its queue, the
// spare slabs and the mix buffer; every member below takes it for its whole
// call, except that a talker's deliver appends to its entry's queue without
// it (see qvn_source). Lock order: participant input or output mutex (or the
// room's participant lock, for joins and leaves), then this mutex, then the
// listener's control-state mutex (the renderer reads controls inside it),
// then the logger. Deliveries, output calls, flushes, removals and geometry updates
// allocate nothing; make_entry, add_source and prepare_spatial allocate
// (outside the lock; make_entry and add_source take the lock briefly to take
// a spare slab).
#ifndef QVN_MIXER_H
#define QVN_MIXER_H

#include <atomic>
#include <memory>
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
    // samples per channel of one 48 kHz block. spatial_now: build the
    // renderer at once (prepare_spatial), as a stand-alone mixer does;
    // a participant's mixer passes false and prepares it when 3D is first
    // switched on.
    qvn_mixer(quorvane_flags* flags, quorvane_common_object* common, int block_frames,
              bool spatial_now = true);
    ~qvn_mixer();
    qvn_mixer(const qvn_mixer&) = delete;
    qvn_mixer& operator=(const qvn_mixer&) = delete;

    // Appends an entry for talker id with channels (1 or 2) input channels
    // whose blocks are delivered as copies through input_audio; returns id.
    // The entry is built before the lock is taken. Does not look for an id
    // already present. Throws std::bad_alloc when memory runs out (the mixer
    // is unchanged).
    int add_source(int id, int channels);

    // Builds an entry for talker id that reads the talker's ring (borrowed;
    // it must outlive the entry's queued blocks), with renderer state when
    // 3D has been prepared: a spare slab when there is one (taken under the
    // lock), else a new one (allocated outside it). Throws std::bad_alloc.
    std::unique_ptr<qvn_source> make_entry(int id, qvn_block_ring* ring);
    // Appends an entry from make_entry and returns it (owned by the mixer
    // from now on). Allocates only when 3D was prepared after the entry was
    // built and no spare slab is left (std::bad_alloc, the mixer unchanged).
    qvn_source* insert_entry(std::unique_ptr<qvn_source> entry);

    // Queues a copy of one delivered block of talker id (planar, channels x
    // block_frames floats), scaled by gain unless gain is exactly 1; for
    // entries made by add_source. A full queue drops its oldest block and
    // logs one WARNING per overflow episode (after the lock is released).
    // Returns 1 when id has a live entry with its own copies, else 0.
    int input_audio(int id, const float* block, float gain);

    // Queues block seq of entry's ring with gain, after dropping queued
    // blocks up to expire_seq (blocks the talker overwrites next). entry is
    // a live entry of this mixer (from insert_entry); called by its talker
    // only, which appends without the lock unless the queue is full or holds
    // blocks to drop. A full queue drops its oldest block and logs one
    // WARNING naming talker_id per overflow episode (after the lock is
    // released).
    void deliver(qvn_source* entry, qvn_block_seq seq, float gain, qvn_block_seq expire_seq, int talker_id);
    // deliver's lock-free part alone: appends and returns true when the
    // queue has room and holds no block up to expire_seq; otherwise changes
    // nothing and returns false (then deliver does the rest). Touches only
    // the entry.
    static bool try_deliver(qvn_source* entry, qvn_block_seq seq, float gain, qvn_block_seq expire_seq) {
        return entry->try_push(seq, gain, expire_seq);
    }
    // Drops entry's queued blocks up to expire_seq; true when some remain.
    bool expire(qvn_source* entry, qvn_block_seq expire_seq);

    // Builds the renderer and every entry's renderer state, if not yet done,
    // so that 3D can be switched on; entries added later get theirs when
    // built. Allocates outside the lock. Throws std::bad_alloc when memory
    // runs out (what was already built stays).
    void prepare_spatial();
    bool spatial_prepared() const { return spatial_ready.load(std::memory_order_acquire); }

    // Writes one planar stereo block (2 x block_frames floats) into out and
    // returns block_frames, or zeroes out and returns 0 when there is nothing
    // to hear: no talker delivered a block and, in 3D mode, the renderer has
    // no tail left ringing. Reads the listener's 3D and bypass controls before
    // taking the lock. Takes out the entries marked removed, keeping their
    // renderer slabs as spares (up to the bound) and the entries as retired.
    int output_audio(float* out);

    // Delay of talker id's audio through this mixer, in samples at 48 kHz, as
    // the listener's controls now stand: the 3D renderer's
    // (mixer_3d::get_delay) when output_audio would render in 3D, else 0 (the
    // plain mix adds none). 0 when id has no live entry. Reads the controls
    // before taking the lock, as output_audio does; allocates (off the audio
    // path).
    int get_delay(int id);

    // Drops every queued block of talker id (no live entry: nothing happens).
    void flush_source(int id);
    // Drops every queued block of every talker, under one hold of the lock.
    void flush_all_sources();

    // Marks the live entry of talker id removed; it stops being heard at once
    // and is taken out at the next output call. Frees (outside the lock) the
    // entries retired since the last join or leave and the spare slabs beyond
    // the bound the smaller mixer keeps. False when id has no live entry.
    bool remove_source(int id);

    // Where the listener hears talker id: azimuth and elevation in degrees,
    // distance in distance units; all three are written in one hold of the
    // lock and the entry is marked changed. A negative distance keeps the
    // entry's distances. False when id has no live entry.
    bool set_source_geometry(int id, int azimuth, int elevation, int distance);
    // Reads the three values back (distance = near + far part). False, with
    // nothing written, when id has no live entry.
    bool get_source_geometry(int id, int* azimuth, int* elevation, int* distance);
    // The same with the near part of the distance, the part the 3D renderer
    // chooses its responses by.
    bool get_source_near_geometry(int id, int* azimuth, int* elevation, int* near_distance);

    // Entries in the list, including those marked removed and not yet deleted.
    int source_count();
    // Renderer slabs kept for later entries.
    int spare_slab_count();
    // Entries taken out by an output call and not yet freed.
    int retired_entry_count();
    // Blocks waiting in talker id's queue (0 when id has no live entry).
    int queued_blocks(int id);

    int get_block_frames() const { return block_frames; }

private:
    // Whether a block goes through the renderer, from the 3D and bypass
    // controls: the one rule output_audio and get_delay share. Caller holds
    // the lock.
    bool renders_spatially(bool spatial_control, bool bypass) const { return spatial_control && !bypass && renderer; }
    // The first entry with id that is not marked removed, or null. Caller
    // holds mutex.
    qvn_source* find_source(int id) const;
    // Adds one entry's channel blocks, scaled by its block gain, to the
    // planar stereo block mix (the left half only when left_only). Caller
    // holds mutex.
    void copy_source_to_outbuf(const qvn_source* source, float* mix, bool left_only);
    qvn_buffer new_spatial_slab() const;
    // A spare slab (taken under the lock) or, when none is left, a new one
    // (allocated outside it). Throws std::bad_alloc.
    qvn_buffer take_spatial_slab();
    // Most spare slabs a mixer with live entries keeps: one per live entry,
    // at least one, within the room reserved for them. Caller holds mutex.
    std::size_t spare_slab_limit(std::size_t live) const;
    // Frees, outside the lock, the entries the output calls retired.
    void delete_retired();
    void warn_overflow(int talker_id) const;

    int block_frames;
    quorvane_common_object* common;  // borrowed
    quorvane_flags* flags;           // borrowed: the listener's controls
    std::unique_ptr<mixer_3d> renderer;  // built by prepare_spatial; guarded by mutex
    std::atomic<bool> spatial_ready{false};  // renderer and entries' state exist
    std::vector<qvn_source*> sources;  // owned entries, insertion order; guarded by mutex
    std::size_t removed_entries = 0;   // entries marked removed and not yet deleted; guarded by mutex
    // Slabs of deleted entries, ready for the next entry built; capacity
    // reserved by prepare_spatial, so keeping one never allocates. Guarded
    // by mutex.
    std::vector<qvn_buffer> spare_slabs;
    // Entries the output calls took out, freed by the next join or leave;
    // capacity QVN_MIXER_SOURCE_CAPACITY reserved at construction. Guarded by
    // mutex.
    std::vector<qvn_source*> retired;
    std::mutex mutex;
    qvn_buffer mix_buffer;  // 2 x block_frames, planar stereo: the renderer's output; guarded by mutex
};

#endif  // QVN_MIXER_H
