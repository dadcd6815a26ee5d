/* A C program built against the installed package alone (pkg-config):
 * one talker and one listener exchange a block through the flat interface,
 * the delay query answers, and a table can be replaced and restored.
 * Exits 0 when every call succeeds and the listener hears the talker. */
#include <math.h>
#include <stdio.h>

#include <quorvane/quorvane.h>
#include <quorvane/quorvane_dfn_weights.h>
#include <quorvane/quorvane_rnnoise_weights.h>

#define CHECK(call)                                                          \
    do {                                                                     \
        qvn_error_code c_ = (call);                                          \
        if (c_ != QVN_ERROR_NONE) {                                          \
            fprintf(stderr, "%s: %s\n", #call, qvn_error_code_to_string(c_)); \
            return 1;                                                        \
        }                                                                    \
    } while (0)

int main(void) {
    qvn_library_configuration config = {48000, 480, 2, false, 3};
    qvn_participant_configuration talker = {48000, 1, QVN_PARTICIPANT_SOURCE_ONLY};
    qvn_participant_configuration listener = {48000, 2, QVN_PARTICIPANT_LISTENER_ONLY};
    static float in[480], out[960], target[1024];
    qvn_error_code code = QVN_ERROR_DATA_NULL;
    double energy = 0.0;
    int block, i, delay = -1;

    qvn_handle h;
    qvn_enable_logging(false);  /* quiet start: no websocket file is named */
    h = qvn_initialize_library(NULL, NULL, &code, config);
    qvn_enable_logging(true);
    if (h == NULL || code != QVN_ERROR_NONE) {
        fprintf(stderr, "qvn_initialize_library: %s\n", qvn_error_code_to_string(code));
        return 1;
    }
    CHECK(qvn_use_rnnoise_model(qvn_get_rnnoise_model()));
    CHECK(qvn_create_room(h, 1));
    CHECK(qvn_add_participant(h, 1, 7, "talker", talker));
    CHECK(qvn_add_participant(h, 1, 8, "listener", listener));
    for (block = 0; block < 10; ++block) {
        for (i = 0; i < 480; ++i) in[i] = 0.25f * (float)sin(0.05 * (block * 480 + i));
        CHECK(qvn_input_audio_float(h, 1, 7, in, 480));
        CHECK(qvn_output_audio_float(h, 1, 8, out));
        for (i = 0; i < 960; ++i) energy += (double)out[i] * out[i];
    }
    /* The defaults delay the talker by the limiter's look-ahead alone. */
    CHECK(qvn_get_processing_delay(h, 1, 7, 8, &delay));
    if (delay != 9) {
        fprintf(stderr, "qvn_get_processing_delay: %d samples\n", delay);
        return 1;
    }
    CHECK(qvn_destroy_library(h));
    /* The tables can be replaced: a misshapen one is refused, a flat
       equaliser target accepted, and the built-in table comes back. */
    qvn_enable_logging(false);
    code = qvn_set_table_override(QVN_TABLE_EQ_TARGET, target, 1, 1000);
    qvn_enable_logging(true);
    if (code != QVN_ERROR_DATA_LENGTH) {
        fprintf(stderr, "qvn_set_table_override: %s\n", qvn_error_code_to_string(code));
        return 1;
    }
    CHECK(qvn_set_table_override(QVN_TABLE_EQ_TARGET, target, 1, 1024));
    CHECK(qvn_set_table_override(QVN_TABLE_EQ_TARGET, NULL, 0, 0));
    /* The weight loader is part of the installed interface: a missing file is
       refused with its own code and the built-in set can always come back. */
    qvn_enable_logging(false);
    code = qvn_load_dfn_weights("/nonexistent/weights.qvnw");
    qvn_enable_logging(true);
    if (code != QVN_ERROR_FILE_NOT_FOUND) {
        fprintf(stderr, "qvn_load_dfn_weights: %s\n", qvn_error_code_to_string(code));
        return 1;
    }
    CHECK(qvn_restore_builtin_dfn_weights());
    if (!(energy > 1.0)) {
        fprintf(stderr, "the listener heard nothing (energy %g)\n", energy);
        return 1;
    }
    printf("quorvane %s from C: ok\n", qvn_get_version());
    return 0;
}
