// Test helper: one library instance with rooms and participants built through
// the C interface, and small signal helpers.
#ifndef QVN_TEST_CONFERENCE_H
#define QVN_TEST_CONFERENCE_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/quorvane.h"

namespace qvn_test {

// Default participant configuration that join uses when none is given.
constexpr qvn_participant_configuration MONO_48K{48000, 1, QVN_PARTICIPANT_REGULAR};

// A file in /tmp holding text, removed with the object.
class temp_file {
public:
    // mkstemp creates the file and rewrites the X's in name with its unique suffix; the descriptor
    // is closed at once and the text is then written by reopening that path.
    explicit temp_file(const std::string& text) {
        char name[] = "/tmp/qvn_test_XXXXXX";
        const int fd = mkstemp(name);
        ::close(fd);
        path = name;
        std::ofstream(path) << text;
    }
    ~temp_file() { std::remove(path.c_str()); }
    // The pointer stays valid only while this object lives.
    const char* c_str() const { return path.c_str(); }

private:
    std::string path;
};

// Owns one library handle and destroys it once; copying is deleted, so no second destroy can
// happen.
class conference {
public:
    explicit conference(qvn_library_configuration config = {48000, 480, 2, false, 1},
                        const char* layout_path = nullptr) {
        // Logging is off only around initialization and is switched back on afterwards, whatever
        // it was before.
        qvn_enable_logging(false);
        qvn_error_code code = QVN_ERROR_NONE;
        handle = qvn_initialize_library(layout_path, nullptr, &code, config);
        qvn_enable_logging(true);
        // A failed initialization is reported with its error text, but the test goes on with a
        // null handle, which the destructor skips.
        EXPECT_NE(handle, nullptr) << qvn_error_code_to_string(code);
    }
    ~conference() {
        if (handle) qvn_destroy_library(handle);
    }
    conference(const conference&) = delete;
    conference& operator=(const conference&) = delete;

    // A failing ASSERT here returns only from this helper, so the calling test keeps running after
    // the failure is recorded.
    void room(int id) { ASSERT_EQ(qvn_create_room(handle, id), QVN_ERROR_NONE); }
    void join(int room_id, int id, qvn_participant_configuration config = MONO_48K, const char* name = "p") {
        ASSERT_EQ(qvn_add_participant(handle, room_id, id, name, config), QVN_ERROR_NONE);
    }
    void set(int room_id, int id, qvn_audio_control control, int value) {
        ASSERT_EQ(qvn_set_participant_state(handle, room_id, id, control, value), QVN_ERROR_NONE);
    }

    qvn_handle handle = nullptr;
};

// A closed layout with the given seats around the origin.
inline std::string closed_layout_document(int seats, bool stacking = false, int stack_delta = 50) {
    std::string list;
    // Seats sit at x = 100, 200, ... in order, so 3 seats give 100, 200 and 300; zero seats give
    // an empty list.
    for (int i = 0; i < seats; ++i) {
        if (i) list += ",";
        list += "{\"x\": " + std::to_string(100 * (i + 1)) + ", \"y\": 0, \"z\": 0}";
    }
    return std::string("{\"default\": \"closed\", \"room_list\": {") +
           "\"closed\": {\"id\": 2, \"desc\": \"c\", \"allowParticipantStacking\": " + (stacking ? "true" : "false") +
           ", \"stackDelta\": " + std::to_string(stack_delta) +
           ", \"openRoom\": false, \"centerPoint\": {\"x\": 0, \"y\": 0, \"z\": 0}, \"seats\": [" + list + "]}," +
           "\"open\": {\"id\": 3, \"desc\": \"o\", \"allowParticipantStacking\": true, \"openRoom\": true, "
           "\"centerPoint\": {\"x\": 0, \"y\": 0, \"z\": 0}, \"seats\": [{\"x\": 0, \"y\": 0, \"z\": 100}], "
           "\"defaultStates\": {\"QVN_CONTROL_MASTER_GAIN\": 50}}}}";
}

// Passing start as the number of frames already made continues the phase, so two 480-frame calls
// (start 0, then 480) match one 960-frame call.
inline std::vector<float> sine(int frames, double frequency, double rate, float amplitude, int start = 0) {
    std::vector<float> x(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        x[static_cast<size_t>(i)] =
            amplitude * static_cast<float>(std::sin(2.0 * M_PI * frequency * (start + i) / rate));
    return x;
}

}  // namespace qvn_test

#endif  // QVN_TEST_CONFERENCE_H
