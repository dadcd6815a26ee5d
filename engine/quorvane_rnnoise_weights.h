/* The low-level noise suppressor: which one talkers get, and replacing the
 * trained one's weights at run time.
 *
 * Two low-level suppressors exist: a hand-tuned signal-processing one and a
 * trained recurrent network (22 bands, pitch features, band gains and voice
 * activity). The build chooses the default; qvn_use_rnnoise_model changes it
 * for talkers added afterwards (talkers already in a room keep theirs).
 * qvn_use_rnnoise_model_on_thread makes a choice for the talkers that one
 * thread adds, so several threads can each build talkers with their own
 * suppressor without one thread's choice reaching another's talkers.
 *
 * The trained one's weights are built in; a weight file (format:
 * data/quorvane_weights_format.md in the source tree, model "rnnoise") can
 * take their place. A file is accepted only whole, and only when the network
 * built on it keeps a talker's level on a short built-in probe (as for
 * qvn_load_dfn_weights): a refused file is logged at ERROR with the reason
 * and the set in use stays in use.
 *
 * Threading: any thread, not the audio thread (reads files, allocates). C11
 * and C++. */
#ifndef QUORVANE_RNNOISE_WEIGHTS_H
#define QUORVANE_RNNOISE_WEIGHTS_H

#include <stddef.h>

#include "quorvane.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QVN_RNNOISE_MODEL_HAND_TUNED 0
#define QVN_RNNOISE_MODEL_TRAINED 1
/* For qvn_use_rnnoise_model_on_thread: no choice of the thread's own. */
#define QVN_RNNOISE_MODEL_PROCESS_WIDE (-1)

/* Selects the low-level suppressor of talkers added from now on.
 * QVN_ERROR_NONE, or QVN_ERROR_INVALID_VALUE for another value (the choice
 * stays). */
QVN_API qvn_error_code qvn_use_rnnoise_model(int model);

/* The process-wide choice: the low-level suppressor talkers added now get
 * from a thread without a choice of its own. */
QVN_API int qvn_get_rnnoise_model(void);

/* Selects the low-level suppressor of talkers that the calling thread adds
 * from now on (qvn_add_participant builds the talker on the calling thread),
 * ahead of the process-wide choice; QVN_RNNOISE_MODEL_PROCESS_WIDE makes the
 * thread follow the process-wide choice again. Other threads and talkers
 * already built are not affected. QVN_ERROR_NONE, or QVN_ERROR_INVALID_VALUE
 * for another value (the thread's choice stays). */
QVN_API qvn_error_code qvn_use_rnnoise_model_on_thread(int model);

/* The calling thread's own choice, or QVN_RNNOISE_MODEL_PROCESS_WIDE. */
QVN_API int qvn_get_rnnoise_model_on_thread(void);

/* Installs the weight file at path for the trained suppressor. Codes as
 * qvn_load_dfn_weights (quorvane_dfn_weights.h). */
QVN_API qvn_error_code qvn_load_rnnoise_weights(const char* path);

/* The same for a file image of size bytes in memory (copied). */
QVN_API qvn_error_code qvn_load_rnnoise_weights_from_memory(const void* data, size_t size);

/* Makes the built-in set the one in use again. Always QVN_ERROR_NONE. */
QVN_API qvn_error_code qvn_restore_builtin_rnnoise_weights(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_RNNOISE_WEIGHTS_H */
