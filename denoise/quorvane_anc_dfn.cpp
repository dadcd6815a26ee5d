// The dry FIFO starts with as many zeros as the wet path's latency, so dry
// and wet leave aligned sample for sample: a wet/dry mix of a signal the
// network passes unchanged gives that signal back without notches.
#include "denoise/quorvane_anc_dfn.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "denoise/dfn_model.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_vector_math.h"

namespace {

constexpr int HALF = quorvane_anc_dfn::FRAME / 2;
constexpr int FIFO_SIZE = 2048;
constexpr int MAX_BLOCK = 1024;
// Runs silenced after a (re)start: the network's first two spectra are zero.
constexpr int SILENT_RUNS = 2;
// Dither: +-2^-18 or 0 at four positions of every block, so digital silence
// never reaches the network as exact zeros.
constexpr float DITHER_STEP = 3.8146973e-6f;
constexpr int DITHER_POSITIONS[4] = {12, 140, 268, 396};

// Whole pieces (480, 960) go straight through; other blocks wait for a
// piece in the FIFOs, which only they need.
bool uses_fifos(int frames) noexcept { return frames % quorvane_anc_dfn::FRAME != 0; }

int fifo_capacity(int frames) noexcept { return uses_fifos(frames) ? FIFO_SIZE : 0; }

// The dry FIFO holds the delay between a write and the read that follows it:
// delay + one block, exactly.
int dry_capacity(int frames) noexcept {
    if (frames < 1 || frames > MAX_BLOCK) return 0;
    return quorvane_anc_dfn::NETWORK_LATENCY + (uses_fifos(frames) ? frames : 0) + frames;
}

// The zeros that start the dry FIFO: the longest delay, 720 + 1024 samples.
constexpr float ZEROS[quorvane_anc_dfn::NETWORK_LATENCY + MAX_BLOCK] = {};

void zero_non_finite(float* x, int n) noexcept {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) x[i] = 0.0f;
}

}  // namespace

quorvane_anc_dfn::quorvane_anc_dfn(int /*sample_rate*/, int num_channels, int frames)
    : channels(num_channels),
      block_frames(frames),
      input_fifo(1, fifo_capacity(frames)),
      output_fifo(1, fifo_capacity(frames)),
      dry_fifo(1, dry_capacity(frames)) {
    if (channels != 1 && channels != 2)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_NUM_CHANNELS,
                                 "Deep-filtering noise suppression: %i channels, must be 1 or 2", channels);
    if (block_frames < 1 || block_frames > MAX_BLOCK)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_LENGTH,
                                 "Deep-filtering noise suppression: block of %i samples, must be 1 to %i",
                                 block_frames, MAX_BLOCK);
    model = std::make_unique<dfn_model>();
    storage = qvn_buffer(qvn_malloc_32f(6 * FRAME));
    if (!storage)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_DATA_LENGTH, "Deep-filtering noise suppression: out of memory");
    qvn_zero(storage.get(), 6 * FRAME);
    frame_a = storage.get();
    tail = frame_a + FRAME;
    output_a = frame_a + 2 * FRAME;
    output_b = frame_a + 3 * FRAME;
    previous = frame_a + 4 * FRAME;
    work = frame_a + 5 * FRAME;

    // Whole frames straight through; anything else waits one block in the FIFOs.
    delay = NETWORK_LATENCY + (uses_fifos(block_frames) ? block_frames : 0);
    dry_fifo.write_BLOCK(ZEROS, delay);
}

quorvane_anc_dfn::~quorvane_anc_dfn() = default;

void quorvane_anc_dfn::restart() noexcept {
    model->reset();
    run_counter = 0;
    qvn_zero(tail, HALF);
    qvn_zero(previous, FRAME);
}

void quorvane_anc_dfn::reset() noexcept {
    restart();
    qvn_zero(storage.get(), 6 * FRAME);
    dither_state = 2;
    was_enabled = true;
    for (circular_buffer* fifo : {&input_fifo, &output_fifo, &dry_fifo}) {
        while (fifo->get_count() > 0) fifo->read_BLOCK(work, std::min(fifo->get_count(), FRAME));
    }
    dry_fifo.write_BLOCK(ZEROS, delay);
}

void quorvane_anc_dfn::process(float* in, float* out, float* dry, bool enable) noexcept {
    const int n = block_frames;
    zero_non_finite(in, n);
    // A pass that starts again after blocks without the network must not
    // overlap-add what it held before the pause.
    if (enable && !was_enabled) restart();
    was_enabled = enable;

    dry_fifo.write_BLOCK(in, n);
    if (dry_fifo.read_BLOCK(dry, n) != n) qvn_zero(dry, n);

    if (!uses_fifos(n)) {
        for (int start = 0; start < n; start += FRAME) {
            if (enable) {
                cancel_audio(in + start, out + start);
            } else if (out != in) {
                qvn_copy(in + start, out + start, FRAME);
            }
        }
    } else {
        input_fifo.write_BLOCK(in, n);
        while (input_fifo.read_BLOCK(work, FRAME) == FRAME) {
            if (enable) cancel_audio(work, work);
            output_fifo.write_BLOCK(work, FRAME);
        }
        // Before the first piece has come out (the first call) the FIFO holds
        // less than a block: that block is silence, not the raw input.
        if (output_fifo.read_BLOCK(out, n) != n) qvn_zero(out, n);
    }
    if (channels == 2) std::memcpy(out + n, out, sizeof(float) * static_cast<size_t>(n));
}

void quorvane_anc_dfn::cancel_audio(float* x, float* y) noexcept {
    for (int position : DITHER_POSITIONS) {
        dither_state = (3 * dither_state + 20) % 256;
        x[position] += static_cast<float>(dither_state % 3 - 1) * DITHER_STEP;
    }
    // Frame A: the second half of the previous piece, then the first half of this one.
    qvn_copy(previous + HALF, frame_a, HALF);
    qvn_copy(x, frame_a + HALF, HALF);

    // The two runs as one pair: the network reads its state-free weights
    // once for both frames.
    model->begin_pair(frame_a, x);
    float* outputs[2] = {output_a, output_b};
    bool pair_abandoned = false;
    for (int i = 0; i < 2; ++i) {
        // Saturating: only "still within the first runs" matters.
        if (run_counter <= SILENT_RUNS) ++run_counter;
        if (pair_abandoned)
            model->process(x, outputs[i]);
        else
            model->run_pair_hop(i, outputs[i]);
        if (!qvn_all_finite(outputs[i], FRAME) || !model->state_is_finite()) {
            // One bad frame must not silence the talker for good. The second
            // frame's features were taken before the reset: it runs afresh.
            model->reset();
            pair_abandoned = true;
            qvn_zero(outputs[i], FRAME);
        }
        if (run_counter <= SILENT_RUNS) qvn_zero(outputs[i], FRAME);
    }
    // x may be y: keep the piece before anything is written.
    qvn_copy(x, previous, FRAME);

    for (int i = 0; i < HALF; ++i) y[i] = tail[i] + output_a[i];
    qvn_copy(output_b + HALF, tail, HALF);
    for (int i = 0; i < HALF; ++i) y[HALF + i] = output_a[HALF + i] + output_b[i];
    for (int i = 0; i < FRAME; ++i) y[i] = y[i] > 1.0f ? 1.0f : (y[i] < -1.0f ? -1.0f : y[i]);
}
