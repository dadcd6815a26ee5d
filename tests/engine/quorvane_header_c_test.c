/* Compiled as C11: the public header must be valid C and usable from C. */
#include <stddef.h>

#include "engine/quorvane.h"
#include "engine/quorvane_dfn_weights.h"

/* Returns 0 when initialise, configuration read-back and destroy all succeed. Otherwise it returns
   1, 2 or 3 for the first step that failed, so the C++ test can report which. */
int qvn_c_caller_lifecycle(void) {
    /* The second field is the one read back as `output_number_frames`. */
    qvn_library_configuration config = {48000, 480, 2, false, 3};
    qvn_error_code code = QVN_ERROR_DATA_NULL;
    qvn_event_manager_t events = {0};
    qvn_seat seat = {0, {1, 2, 3}, {4, 5}};
    qvn_handle handle;
    (void)events;
    (void)seat;
    /* Logging is off only around initialisation. */
    qvn_enable_logging(false);
    handle = qvn_initialize_library(NULL, NULL, &code, config);
    qvn_enable_logging(true);
    /* Both a null handle and a code other than `QVN_ERROR_NONE` count as failure. */
    if (handle == NULL || code != QVN_ERROR_NONE) return 1;
    if (qvn_get_library_configuration(handle).output_number_frames != 480) return 2;
    if (qvn_destroy_library(handle) != QVN_ERROR_NONE) return 3;
    return 0;
}
