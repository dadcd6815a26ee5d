/* Demo: creates a library instance, prints its version, configuration and
 * room layouts, and destroys it. */
#include <stdio.h>

#include "engine/quorvane.h"

int main(void) {
    /* Positional values, read back below as 48000 Hz, 480 frames, 2 channels, planar (false) and
       spatial quality 3. */
    qvn_library_configuration config = {48000, 480, 2, false, 3};
    qvn_error_code code = QVN_ERROR_NONE;
    /* On failure the handle is null and code holds the reason printed below. */
    qvn_handle handle = qvn_initialize_library(NULL, NULL, &code, config);
    if (!handle) {
        fprintf(stderr, "initialisation failed: %s\n", qvn_error_code_to_string(code));
        return 1;
    }
    qvn_library_configuration got = qvn_get_library_configuration(handle);
    printf("Quorvane %s\n", qvn_get_version());
    printf("output: %d Hz, %d frames, %d channels, %s, spatial quality %d\n",
           got.output_sampling_rate, got.output_number_frames, got.output_number_channels,
           got.interleaved ? "interleaved" : "planar", got.spatial_quality);
    printf("room layouts: %s\n", qvn_get_json_all_room_layouts(handle));
    /* A failed teardown also makes the exit status 1. */
    return qvn_destroy_library(handle) == QVN_ERROR_NONE ? 0 : 1;
}
