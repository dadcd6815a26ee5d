/* Single-channel noise suppressor with voice-activity and pitch estimates,
 * behind a small C interface.
 *
 * Two suppressors stand behind it: the trained recurrent network of
 * denoise/qvn_rnnoise_denoiser.h (22 bands, pitch features, band gains and
 * voice activity; weights from data/quorvane_weights.h) and the hand-tuned
 * one described below. rnnoise_create makes the one that
 * quorvane_rnnoise_trained() names (the build's default, changed by
 * qvn_use_rnnoise_model), the hand-tuned one when the trained one's weights
 * are unusable. Both share the frame, range, latency, pitch and threading
 * rules below.
 *
 * The hand-tuned suppressor works on frames of 480 samples at 48 kHz (10 ms) whose values are in the
 * 16-bit sample range (about -32768 .. 32767; nothing is clipped).
 *
 * Design (classic DSP, no trained model; there are no weights):
 *   - analysis/synthesis with a 960-sample sine (square-root Hann) window,
 *     50 % overlap and a 1024-point FFT; with unit gains the output is the
 *     input delayed by exactly one frame (480 samples);
 *   - 26 bands from 0 to 24 kHz; per band a noise floor: the minimum of the
 *     smoothed band energy over the last 1.5 to 1.75 s, doubled (a minimum
 *     lies below the mean of the noise it tracks); speech pauses far more
 *     often than that, so the floor never follows it, while noise that
 *     changes is followed within the window and falls at once; frames that
 *     look voiced do not enter the minimum, so sustained vowels are kept (a
 *     stretch with no unvoiced frame carries the floor forward, rising by
 *     0.9 dB per second);
 *   - Wiener gains from a decision-directed a-priori SNR, limited in how fast
 *     they fall back after speech, floored at -20 dB, interpolated between
 *     band centres onto the FFT bins;
 *   - voice probability 0..1 from harmonicity (normalised autocorrelation at
 *     the pitch lag), spectral flatness below 4 kHz and the frame's SNR over
 *     the noise floor, zero for near-silent frames;
 *   - pitch period by normalised autocorrelation on a 12 kHz decimated copy,
 *     refined at 48 kHz and corrected towards the shortest period that
 *     correlates nearly as well (no period doubling).
 *
 * Non-finite input samples are treated as 0 and magnitudes are held within
 * 1e7 (about 50 dB above 16-bit full scale), so no input can poison the
 * state; a state that still went non-finite resets itself (that frame's
 * output is silent).
 *
 * Threading: one state is used by one thread at a time. rnnoise_create and
 * rnnoise_destroy allocate and free; rnnoise_process_frame and
 * rnnoise_get_pitch allocate nothing, take no lock and never log.
 */
#ifndef QUORVANE_DENOISE_STATE_H
#define QUORVANE_DENOISE_STATE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qvn_denoise_state DenoiseState;

/* Samples per frame (10 ms at 48 kHz). */
#define QVN_DENOISE_FRAME_SIZE 480

/* model: reserved, pass NULL (any value is ignored; the suppressor is chosen
 * as above). Returns a new state, or NULL when memory cannot be had. */
DenoiseState* rnnoise_create(const void* model);

/* Frees st; NULL is allowed. */
void rnnoise_destroy(DenoiseState* st);

/* Denoises the 480 samples of in into out (in and out may be the same array)
 * and returns the frame's voice probability in [0, 1]. The output trails the
 * input by one frame. Returns 0 and does nothing when any pointer is NULL. */
float rnnoise_process_frame(DenoiseState* st, float* out, const float* in);

/* Pitch period, in samples at 48 kHz, found for the last processed frame:
 * 60 .. 768 after any frame, 0 before the first one or for a NULL state. */
int rnnoise_get_pitch(const DenoiseState* st);

/* Returns st to the state it had when created (silent history, initial noise
 * floor, unit gains, no pitch). NULL is allowed. Allocates nothing. */
void rnnoise_reset(DenoiseState* st);

/* 1 when st runs the trained suppressor, 0 for the hand-tuned one or NULL. */
int rnnoise_is_trained(const DenoiseState* st);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_DENOISE_STATE_H */
