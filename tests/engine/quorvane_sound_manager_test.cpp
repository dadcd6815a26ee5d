/*
 * Tests for library initialisation through the flat interface and for the quorvane_sound_manager
 * behind a handle. They cover the order in which configuration checks refuse bad settings and the
 * FFT and filter sizes derived from accepted settings. They also cover how the strict and tolerant
 * initialisers treat room-layout and websocket files that are missing, malformed, too deep, too
 * large or not regular files, and how instances share and release HRTF spectra. init picks the
 * initialiser, manager casts the opaque handle back to reach internal state, and log_capture
 * records each logged line so a case can compare exact text and level. Handles are destroyed at
 * the end of each case, so counts of live spectra return to their start.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "effects/quorvane_mixer_3d.h"
#include "effects/qvn_hrtf_spectra.h"
#include "engine/quorvane.h"
#include "engine/quorvane_json_document.h"
#include "engine/quorvane_room_layout.h"
#include "engine/quorvane_sound_manager.h"
#include "tests/support/conference.h"
#include "tests/support/log_capture.h"
#include "tests/support/small_stack.h"
#include "websocket/qvn_websocket_server.h"

namespace {

using qvn_test::nested_arrays;
using qvn_test::temp_file;

// Field order is sampling rate, frames per output call, channels, interleaved, then spatial
// quality: here 48 kHz, 480 frames (10 ms), stereo, not interleaved, quality 3.
constexpr qvn_library_configuration GOOD{48000, 480, 2, false, 3};

// The compact dump of the built-in layout, keys in sorted order, that each fallback is expected to
// return byte for byte.
const char* FALLBACK_DUMP =
    R"({"default":"fallback_layout","room_list":{"fallback_layout":{"allowParticipantStacking":true,)"
    R"("centerPoint":{"x":0,"y":0,"z":0},"desc":"This is the fallback room layout when your custom room layout )"
    R"(file is missing or corrupted","id":1,"openRoom":true,"seats":[{"x":0,"y":0,"z":0}]}}})";

const char* FALLBACK_LINE = "The library will still function but it will use the fallback room layout";

const char* WEBSOCKET_WARNING_LINE =
    "The library will work properly except qvn_enable_websockets and qvn_send_custom_websocket_event";

// This error form differs from the warning form only in its final period; the strict initialiser
// logs it when it runs without a websocket file.
const char* WEBSOCKET_ERROR_LINE =
    "The library will work properly except qvn_enable_websockets and qvn_send_custom_websocket_event.";


// What one initialisation returned: the handle, null on refusal, and the code written through the
// out pointer.
struct init_result {
    qvn_handle handle;
    qvn_error_code code;
};

// Strict runs qvn_initialize_library and tolerant runs qvn_initialize_library_from_memory. The
// code is preset to a cast of 1, so the result shows the value the call wrote rather than an
// uninitialised one.
init_result init(const char* layouts, const char* websocket, qvn_library_configuration config, bool tolerant) {
    qvn_error_code code = static_cast<qvn_error_code>(1);
    qvn_handle handle = tolerant ? qvn_initialize_library_from_memory(layouts, websocket, &code, config)
                                 : qvn_initialize_library(layouts, websocket, &code, config);
    return {handle, code};
}

// The handle is the quorvane_sound_manager itself, so tests reach its internals with a
// static_cast.
quorvane_sound_manager* manager(qvn_handle handle) { return static_cast<quorvane_sound_manager*>(handle); }

}  // namespace

// Each refused configuration must give a null handle, the matching code and exactly one error line
// from both initialisers. Rows with several bad fields show the order of the checks: rate, then
// frames, then channels, then quality. For example, {48000, 441, 3, ...} has bad frames and bad
// channels and reports frames.
TEST(LibraryConfiguration, ChecksRunInOrderAndLogOneLine) {
    log_capture log;
    struct refusal {
        qvn_library_configuration config;
        qvn_error_code code;
        const char* line;
    };
    const refusal cases[] = {
        {{44100, 441, 0, false, 0}, QVN_ERROR_SAMPLE_RATE,
         "You provided 44100 but you must choose a sampling rate of either 8000, 16000, 24000, 32000, or 48000"},
        {{48000, 441, 3, false, 3}, QVN_ERROR_DATA_LENGTH,
         "You configured number of output frames to 441 but you must choose an output number of frames "
         "corresponding to 10 or 20 milliseconds in length. Based on your chosen sampling rate of 48000 this would "
         "be either 480 frames or 960 frames."},
        {{32000, 683, 2, false, 3}, QVN_ERROR_DATA_LENGTH,
         "You configured number of output frames to 683 but you must choose an output number of frames "
         "corresponding to 10 or 20 milliseconds in length. Based on your chosen sampling rate of 32000 this would "
         "be either 320 frames or 640 frames."},
        {{16000, -160, 2, false, 3}, QVN_ERROR_DATA_LENGTH, nullptr},
        {{48000, 480, 0, false, 9}, QVN_ERROR_NUM_CHANNELS,
         "You provided 0 but you must choose either 1 or 2 for output number of channels"},
        {{48000, 480, 3, false, 3}, QVN_ERROR_NUM_CHANNELS, nullptr},
        {{48000, 480, 2, false, 0}, QVN_ERROR_SPATIAL_QUALITY,
         "You provided 0 but you must choose a spatial quality between 1 and 5"},
        {{48000, 480, 2, false, 6}, QVN_ERROR_SPATIAL_QUALITY, nullptr},
    };
    for (const refusal& c : cases) {
        for (bool tolerant : {false, true}) {
            const init_result r = init(nullptr, nullptr, c.config, tolerant);
            EXPECT_EQ(r.handle, nullptr);
            EXPECT_EQ(r.code, c.code);
            // take hands over the captured lines, so each pass counts only its own.
            auto lines = log.take();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].first, QVN_LOG_ERROR);
            // A null line leaves the text unchecked; only the level is compared.
            if (c.line) {
                EXPECT_EQ(lines[0].second, c.line);
            }
        }
    }
}

// Each row checks the sizes the common object derives. The rows agree with: block = frames × 48000
// / rate; fft_size = twice the next power of two of that block; hrir_length = 512 << (quality -
// 1); filter_length = the larger of hrir_length and fft_size / 2; partitions = filter_length /
// block rounded up. For 16000/160 at quality 5: block 480, fft 1024, filter 8192, and 8192 / 480 =
// 17.07, so 18.
TEST(LibraryConfiguration, AcceptedPairsAndDerivedSizes) {
    log_capture log;
    struct accepted {
        int rate, frames, quality;
        int fft_size, filter_length, num_partitions;
    };
    const accepted cases[] = {
        {8000, 80, 1, 1024, 512, 2},     {8000, 160, 1, 2048, 1024, 2},  {16000, 160, 5, 1024, 8192, 18},
        {16000, 320, 3, 2048, 2048, 3},  {24000, 256, 2, 1024, 1024, 2}, {24000, 512, 1, 2048, 1024, 1},
        {32000, 320, 3, 1024, 2048, 5},  {32000, 640, 4, 2048, 4096, 5}, {48000, 512, 5, 1024, 8192, 16},
        {48000, 1024, 3, 2048, 2048, 2}, {48000, 960, 1, 2048, 1024, 2}, {24000, 240, 1, 1024, 512, 2},
    };
    for (const accepted& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << "/" << c.frames << " q" << c.quality);
        // Mono and interleaved, unlike GOOD, so the configuration read back must echo these two
        // fields as given.
        const init_result r = init(nullptr, nullptr, {c.rate, c.frames, 1, true, c.quality}, false);
        ASSERT_NE(r.handle, nullptr);
        EXPECT_EQ(r.code, QVN_ERROR_NONE);
        const quorvane_common_object& common = manager(r.handle)->get_common();
        EXPECT_EQ(common.fft_size, c.fft_size);
        EXPECT_EQ(common.filter_length, c.filter_length);
        EXPECT_EQ(common.num_partitions, c.num_partitions);
        EXPECT_EQ(common.hrir_length, 512 << (c.quality - 1));
        const qvn_library_configuration got = qvn_get_library_configuration(r.handle);
        EXPECT_EQ(got.output_sampling_rate, c.rate);
        EXPECT_EQ(got.output_number_frames, c.frames);
        EXPECT_EQ(got.output_number_channels, 1);
        EXPECT_TRUE(got.interleaved);
        EXPECT_EQ(got.spatial_quality, c.quality);
        EXPECT_EQ(qvn_destroy_library(r.handle), QVN_ERROR_NONE);
    }
}

// A null handle gives a configuration of -1 fields with interleaved false, and destroy returns
// QVN_ERROR_LIBRARY_NOT_YET_INITIALIZED. Each call logs the same null-handle line. A null code
// pointer is accepted both on success and on refusal.
TEST(LibraryConfiguration, NullHandleAndNullErrorCode) {
    log_capture log;
    const qvn_library_configuration none = qvn_get_library_configuration(nullptr);
    EXPECT_EQ(none.output_sampling_rate, -1);
    EXPECT_EQ(none.output_number_frames, -1);
    EXPECT_EQ(none.output_number_channels, -1);
    EXPECT_FALSE(none.interleaved);
    EXPECT_EQ(none.spatial_quality, -1);
    EXPECT_EQ(qvn_destroy_library(nullptr), QVN_ERROR_LIBRARY_NOT_YET_INITIALIZED);
    EXPECT_EQ(log.texts(QVN_LOG_ERROR),
              std::vector<std::string>(2, "Your qvn_handle is null. Please use qvn_initialize_library to get a valid "
                                          "handle."));
    qvn_handle handle = qvn_initialize_library(nullptr, nullptr, nullptr, GOOD);
    ASSERT_NE(handle, nullptr);
    qvn_destroy_library(handle);
    EXPECT_EQ(qvn_initialize_library(nullptr, nullptr, nullptr, {1, 480, 2, false, 3}), nullptr);
    EXPECT_EQ(qvn_initialize_library_from_memory(nullptr, nullptr, nullptr, {1, 480, 2, false, 3}), nullptr);
}

// Strict initialisation with no files at all uses the built-in layout, and its only logged line is
// the websocket error, with no room-layout complaint.
TEST(RoomLayoutDocument, StrictWithoutFilesUsesTheBuiltInLayout) {
    log_capture log;
    const init_result r = init(nullptr, nullptr, GOOD, false);
    ASSERT_NE(r.handle, nullptr);
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, QVN_LOG_ERROR);
    EXPECT_EQ(lines[0].second, WEBSOCKET_ERROR_LINE);
    EXPECT_STREQ(qvn_get_json_all_room_layouts(r.handle), FALLBACK_DUMP);
    // Pointers are compared here, so a second call must return the very buffer of the first.
    EXPECT_EQ(qvn_get_json_all_room_layouts(r.handle), qvn_get_json_all_room_layouts(r.handle));
    const quorvane_room_layout* layout = manager(r.handle)->get_default_layout();
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->name, "fallback_layout");
    EXPECT_EQ(layout->id, 1);
    EXPECT_TRUE(layout->open_room);
    EXPECT_TRUE(layout->allow_participant_stacking);
    EXPECT_EQ(layout->seat_count(), 1);
    EXPECT_TRUE(layout->default_states.empty());
    qvn_destroy_library(r.handle);
    // Once the handle is destroyed, a null handle gives a fixed JSON error text instead of a dump.
    EXPECT_STREQ(qvn_get_json_all_room_layouts(nullptr), "{\"error_code\": \"QVN_ERROR_HANDLE_NULL\"}");
}

// Each malformed room-layout file makes the strict initialiser return null with the row's code;
// the last error line is compared only where the row gives one.
TEST(RoomLayoutDocument, StrictRefusals) {
    log_capture log;
    const temp_file not_json("{ nope");
    const temp_file empty_object("{}");
    const temp_file no_default(R"({"room_list": {}})");
    const temp_file default_not_string(R"({"room_list": {}, "default": 3})");
    const temp_file room_list_array(R"({"room_list": [1], "default": "a"})");
    // Names are matched exactly, so 'main' does not find the room 'Main'.
    const temp_file names_nothing(R"({"room_list": {"Main": {"id": 1}}, "default": "main"})");
    // This document parses, but the string value of x is not valid UTF-8, which the dump later
    // refuses.
    const temp_file bad_utf8("{\"room_list\": {}, \"default\": \"a\", \"x\": \"\xff\"}");
    struct refusal {
        const char* path;
        qvn_error_code code;
        std::string line;
    };
    const refusal cases[] = {
        {"/nonexistent/layout.json", QVN_ERROR_FILE_NOT_FOUND,
         "/nonexistent/layout.json does not exist. Please check if the path to your room configuration file is "
         "correct."},
        {not_json.c_str(), QVN_ERROR_ROOM_CONFIGURATION, std::string(not_json.c_str()) + " contains invalid JSON data."},
        {empty_object.c_str(), QVN_ERROR_ROOM_CONFIGURATION,
         "The Room Configuration file is missing the 'room_list' property"},
        {no_default.c_str(), QVN_ERROR_ROOM_CONFIGURATION,
         "The Room Configuration file is missing its 'default' property"},
        {default_not_string.c_str(), QVN_ERROR_ROOM_CONFIGURATION,
         "The Room Configuration file could not be read: [json.exception.type_error.302] type must be string, but "
         "is number"},
        {room_list_array.c_str(), QVN_ERROR_ROOM_CONFIGURATION, ""},
        {names_nothing.c_str(), QVN_ERROR_ROOM_CONFIGURATION,
         "The Room Configuration file's 'default' property names no room layout"},
        {bad_utf8.c_str(), QVN_ERROR_ROOM_CONFIGURATION, ""},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.path);
        const init_result r = init(c.path, nullptr, GOOD, false);
        EXPECT_EQ(r.handle, nullptr);
        EXPECT_EQ(r.code, c.code);
        const auto errors = log.texts(QVN_LOG_ERROR);
        ASSERT_FALSE(errors.empty());
        // An empty line leaves the text unchecked, but the row still needs at least one error
        // line.
        if (!c.line.empty()) {
            EXPECT_EQ(errors.back(), c.line);
        }
    }
}

// The tolerant initialiser never refuses a bad room-layout file: it logs why, warns that the
// fallback is used, and goes on with a handle and QVN_ERROR_NONE.
TEST(RoomLayoutDocument, TolerantFallsBackWithItsWarnings) {
    log_capture log;
    // Layouts are built before the dump fails on text that is not UTF-8.
    const temp_file partly_read(
        "{\"default\": \"a\", \"x\": \"\xff\", \"room_list\": {\"a\": {\"id\": 7, \"desc\": \"d\", "
        "\"allowParticipantStacking\": true, \"openRoom\": false, \"centerPoint\": {\"x\": 0, \"y\": 0, \"z\": 0}, "
        "\"seats\": []}}}");
    const temp_file names_nothing(R"({"room_list": {"Main": {"id": 1}}, "default": "main"})");
    const temp_file not_json("[");
    struct fallback {
        const char* path;
        std::vector<std::string> warnings;
    };
    const std::string fallback_line = "The library will still function but it will use the fallback room layout";
    const std::string websocket_line =
        "The library will work properly except qvn_enable_websockets and qvn_send_custom_websocket_event";
    const std::string null_ws = "You disabled the websocket server by using NULL for the websocket config file path.";
    // A null path and a missing file each log their own reason before the fallback line, while an
    // unparsable file logs no warning of its own.
    const fallback cases[] = {
        {nullptr,
         {"You disabled custom room layouts by using NULL for the room layout file path.", fallback_line, null_ws,
          websocket_line}},
        {"/nonexistent/x.json",
         {"/nonexistent/x.json does not exist. Please check the path to your room configuration file is correct",
          fallback_line, null_ws, websocket_line}},
        {not_json.c_str(), {fallback_line, null_ws, websocket_line}},
        {names_nothing.c_str(), {}},
        {partly_read.c_str(), {}},
    };
    for (const fallback& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "null");
        const init_result r = init(c.path, nullptr, GOOD, true);
        ASSERT_NE(r.handle, nullptr);
        EXPECT_EQ(r.code, QVN_ERROR_NONE);
        const auto warnings = log.texts(QVN_LOG_WARNING);
        // Where a row lists no warnings, the fallback line is checked as third from last, ahead of
        // the two websocket lines that close each run without a websocket file.
        if (!c.warnings.empty()) {
            EXPECT_EQ(warnings, c.warnings);
        } else {
            ASSERT_GE(warnings.size(), 3u);
            EXPECT_EQ(warnings[warnings.size() - 3], fallback_line);
        }
        // Only the built-in layout is reachable: nothing of a failed reading.
        EXPECT_STREQ(qvn_get_json_all_room_layouts(r.handle), FALLBACK_DUMP);
        ASSERT_EQ(manager(r.handle)->get_room_layouts().size(), 1u);
        EXPECT_EQ(manager(r.handle)->get_default_layout()->name, "fallback_layout");
        qvn_destroy_library(r.handle);
    }
}

// Layouts come out ordered by name rather than file order, since the parsed object keeps its keys
// sorted. The dump is compact, keeps UTF-8 text as raw bytes, and keeps unknown keys such as zeta
// at their sorted place.
TEST(RoomLayoutDocument, FileLayoutsAreBuiltInKeyOrderAndDumpedCompactly) {
    log_capture log;
    const temp_file file(
        R"({"zeta": "kept", "default": "b",
            "room_list": {"b": {"id": 2, "desc": "Zürich", "allowParticipantStacking": false, "stackDelta": 40,
                                 "openRoom": false, "centerPoint": {"x": 0, "y": 0, "z": 0},
                                 "seats": [{"x": 10, "y": 0, "z": 0}], "defaultStates": {"QVN_CONTROL_DEVICE": 2}},
                          "a": {"id": 1, "desc": "first", "allowParticipantStacking": true, "openRoom": true,
                                 "centerPoint": {"x": 0, "y": 0, "z": 0}, "seats": []}}})");
    const init_result r = init(file.c_str(), nullptr, GOOD, false);
    ASSERT_NE(r.handle, nullptr);
    const auto& layouts = manager(r.handle)->get_room_layouts();
    ASSERT_EQ(layouts.size(), 2u);
    EXPECT_EQ(layouts[0]->name, "a");
    EXPECT_EQ(layouts[1]->name, "b");
    // The default is the layout that the 'default' key names, found among the sorted layouts.
    EXPECT_EQ(manager(r.handle)->get_default_layout(), layouts[1]);
    EXPECT_EQ(layouts[1]->stack_delta, 40);
    EXPECT_EQ(layouts[1]->default_states.at(QVN_CONTROL_DEVICE), 2);
    const std::string dump = qvn_get_json_all_room_layouts(r.handle);
    // Zürich takes 7 bytes in UTF-8, so the search for a space starts just past it, and none may
    // follow anywhere in the dump.
    EXPECT_EQ(dump.find(' ', dump.find("Z\xc3\xbcrich") + 7), std::string::npos);
    EXPECT_NE(dump.find("\"desc\":\"Z\xc3\xbcrich\""), std::string::npos);
    EXPECT_EQ(dump.rfind("{\"default\":\"b\",\"room_list\":{\"a\":{\"allowParticipantStacking\":true,", 0), 0u);
    // zeta sorts after room_list, so it closes the root object.
    EXPECT_NE(dump.find(",\"zeta\":\"kept\"}"), std::string::npos);
    qvn_destroy_library(r.handle);
}

// A document of levels levels of objects and arrays (the root object is
// level 1) around one valid layout: the extra depth sits in a member of the
// root or of the layout, both of which the engine ignores but dumps.
std::string layout_document_of_depth(int levels, bool inside_layout) {
    const std::string layout =
        R"("id": 1, "desc": "d", "allowParticipantStacking": true, "openRoom": true, )"
        R"("centerPoint": {"x": 0, "y": 0, "z": 0}, "seats": [{"x": 0, "y": 0, "z": 10}])";
    // Levels are counted with the root object as 1. Inside a layout, the root, room_list and the
    // layout object take three levels, so the note adds levels - 3; outside, only the root
    // encloses extra, so it adds levels - 1.
    if (inside_layout)
        return R"({"default": "a", "room_list": {"a": {)" + layout + R"(, "note": )" + nested_arrays(levels - 3) +
               "}}}";
    return R"({"default": "a", "room_list": {"a": {)" + layout + R"(}}, "extra": )" + nested_arrays(levels - 1) + "}";
}

// Copying and serialising a document recurse once per level, so nesting is
// bounded when the file is parsed: a deep document is malformed like any
// other, and even one of 100000 levels (200 kB) is refused on a host thread
// with a 1 MiB stack instead of overflowing it.
TEST(RoomLayoutDocument, NestingBeyondTheBoundIsRefusedAsInvalidJson) {
    log_capture log;
    struct depth_case {
        int levels;
        bool inside_layout;
        bool accepted;
    };
    // The bound itself is accepted in both placements and one more level is refused. The
    // 100000-level rows show that the refusal does not recurse deep enough to exhaust the small
    // stack.
    const depth_case cases[] = {{QVN_MAX_JSON_DOCUMENT_DEPTH, false, true},
                                {QVN_MAX_JSON_DOCUMENT_DEPTH, true, true},
                                {QVN_MAX_JSON_DOCUMENT_DEPTH + 1, false, false},
                                {QVN_MAX_JSON_DOCUMENT_DEPTH + 1, true, false},
                                {100000, false, false},
                                {100000, true, false}};
    for (const depth_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.levels) + (c.inside_layout ? " levels inside a layout" : " levels"));
        const temp_file file(layout_document_of_depth(c.levels, c.inside_layout));
        init_result strict{}, tolerant{};
        // Both initialisers run on a thread with a small stack, so unbounded recursion while
        // parsing, copying or dumping would crash instead of passing.
        qvn_test::run_on_small_stack([&] {
            strict = init(file.c_str(), nullptr, GOOD, false);
            tolerant = init(file.c_str(), nullptr, GOOD, true);
        });
        const auto errors = log.texts(QVN_LOG_ERROR);
        ASSERT_NE(tolerant.handle, nullptr);
        EXPECT_EQ(tolerant.code, QVN_ERROR_NONE);
        if (c.accepted) {
            ASSERT_NE(strict.handle, nullptr);
            const std::string dump = qvn_get_json_all_room_layouts(strict.handle);
            // The accepted nesting reaches the dump unchanged, and the strict and tolerant dumps
            // match.
            EXPECT_NE(dump.find(nested_arrays(c.inside_layout ? c.levels - 3 : c.levels - 1)), std::string::npos);
            EXPECT_EQ(dump, qvn_get_json_all_room_layouts(tolerant.handle));
            EXPECT_EQ(manager(strict.handle)->get_default_layout()->seat_count(), 1);
            qvn_destroy_library(strict.handle);
        } else {
            EXPECT_EQ(strict.handle, nullptr);
            EXPECT_EQ(strict.code, QVN_ERROR_ROOM_CONFIGURATION);
            ASSERT_FALSE(errors.empty());
            // A depth refusal is reported with the same invalid-JSON line as any unparsable file.
            EXPECT_EQ(errors.front(), std::string(file.c_str()) + " contains invalid JSON data.");
            EXPECT_STREQ(qvn_get_json_all_room_layouts(tolerant.handle), FALLBACK_DUMP);
        }
        qvn_destroy_library(tolerant.handle);
    }
}

// Layout and websocket paths that name no regular file: a FIFO is never
// waited on, a directory or an endless device is never read. The strict
// initialisation fails with QVN_ERROR_FILE_NOT_FOUND; the tolerant one goes
// on with the built-in layout or without a server.
TEST(ConfigurationFiles, PathsOfNoRegularFileAreRefusedWithoutWaiting) {
    log_capture log;
    // mkdtemp replaces the Xs in place, so pattern then holds the new directory's path.
    char pattern[] = "/tmp/qvn_paths_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string fifo = dir + "/fifo";
    // A plain open for reading of a FIFO with no writer would block, and that wait is what this
    // case guards against.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct path_case {
        const char* what;
        std::string path;
        const char* kind;
    };
    const path_case paths[] = {{"FIFO without a writer", fifo, "a FIFO"},
                               {"directory", dir, "a directory"},
                               {"endless device", "/dev/zero", "a character device"}};
    // Each path is tried as each kind of file with each initialiser, twelve runs in all.
    for (const path_case& p : paths) {
        for (const bool websocket : {false, true}) {
            for (const bool tolerant : {false, true}) {
                SCOPED_TRACE(std::string(p.what) + (websocket ? " as websocket configuration" : " as room layouts") +
                             (tolerant ? ", tolerant" : ", strict"));
                // Run aside, so that a call that blocks fails the test instead
                // of hanging it; a writer opened afterwards ends such a wait.
                auto call = std::async(std::launch::async, [&] {
                    return websocket ? init(nullptr, p.path.c_str(), GOOD, tolerant)
                                     : init(p.path.c_str(), nullptr, GOOD, tolerant);
                });
                if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                    ADD_FAILURE() << "the initialisation blocks";
                    // A non-blocking open for writing succeeds only while a reader has the FIFO
                    // open, which ends that reader's wait; otherwise it fails, and the failure is
                    // ignored.
                    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                    if (writer >= 0) ::close(writer);
                }
                const init_result r = call.get();
                const auto lines = log.texts();
                const std::string file = websocket ? "websocket configuration file" : "room configuration file";
                // The two texts differ: strict says 'if the' and ends with a period, while
                // tolerant says 'the' and has no period.
                const std::string refusal = p.path + " cannot be read: " + p.kind + ", not a " + file +
                                            ". Please check " + (tolerant ? "the" : "if the") + " path to your " +
                                            file + " is correct" + (tolerant ? "" : ".");
                // Strict refuses with QVN_ERROR_FILE_NOT_FOUND for both kinds of file even though
                // the path exists.
                if (!tolerant) {
                    EXPECT_EQ(r.handle, nullptr);
                    EXPECT_EQ(r.code, QVN_ERROR_FILE_NOT_FOUND);
                    EXPECT_NE(std::find(lines.begin(), lines.end(), refusal), lines.end());
                    continue;
                }
                ASSERT_NE(r.handle, nullptr);
                EXPECT_EQ(r.code, QVN_ERROR_NONE);
                // A tolerant run with a bad websocket file goes on without a server, and its last
                // line is the websocket warning.
                if (websocket) {
                    EXPECT_EQ(manager(r.handle)->get_websocket_server(), nullptr);
                    ASSERT_FALSE(lines.empty());
                    EXPECT_EQ(lines.back(), WEBSOCKET_WARNING_LINE);
                } else {
                    EXPECT_NE(std::find(lines.begin(), lines.end(), refusal), lines.end());
                    EXPECT_NE(std::find(lines.begin(), lines.end(), FALLBACK_LINE), lines.end());
                    EXPECT_STREQ(qvn_get_json_all_room_layouts(r.handle), FALLBACK_DUMP);
                }
                qvn_destroy_library(r.handle);
            }
        }
    }
    ::unlink(fifo.c_str());
    ::rmdir(dir.c_str());
}

// A room-layout file is read only up to its bound: one byte more and it is
// refused before it is read.
TEST(RoomLayoutDocument, FilesLargerThanTheBoundAreRefused) {
    log_capture log;
    const std::string document = layout_document_of_depth(3, false);
    const std::size_t limit = quorvane_sound_manager::MAX_ROOM_LAYOUT_FILE_BYTES;
    // Space padding makes one file exactly MAX_ROOM_LAYOUT_FILE_BYTES long and the other one byte
    // longer; trailing spaces are valid JSON, so size alone decides.
    const temp_file at_limit(document + std::string(limit - document.size(), ' '));
    const temp_file beyond(document + std::string(limit + 1 - document.size(), ' '));

    const init_result accepted = init(at_limit.c_str(), nullptr, GOOD, false);
    ASSERT_NE(accepted.handle, nullptr);
    qvn_destroy_library(accepted.handle);
    // Discards the lines of the accepted run so that only the refusal is checked next.
    log.take();

    const init_result strict = init(beyond.c_str(), nullptr, GOOD, false);
    EXPECT_EQ(strict.handle, nullptr);
    EXPECT_EQ(strict.code, QVN_ERROR_ROOM_CONFIGURATION);
    // The refusal names the file's size against the bound, limit + 1 against limit.
    EXPECT_EQ(log.texts(QVN_LOG_ERROR),
              std::vector<std::string>{std::string(beyond.c_str()) + " cannot be read: " + std::to_string(limit + 1) +
                                       " bytes, more than the " + std::to_string(limit) +
                                       " bytes allowed for a room configuration file."});
    // For an oversized file, the tolerant initialiser falls back to the built-in layout.
    const init_result tolerant = init(beyond.c_str(), nullptr, GOOD, true);
    ASSERT_NE(tolerant.handle, nullptr);
    EXPECT_STREQ(qvn_get_json_all_room_layouts(tolerant.handle), FALLBACK_DUMP);
    qvn_destroy_library(tolerant.handle);
}

// A missing file gives QVN_ERROR_FILE_NOT_FOUND, while a file of only a port, bad JSON and a
// string port all give QVN_ERROR_WEBSOCKET_CONFIGURATION. Each logs one error line. The tolerant
// initialiser then goes on without a server and ends on the websocket warning.
TEST(WebsocketConfiguration, StrictFailsWithTheServersCode) {
    log_capture log;
    const temp_file missing_key(R"({"port": 1})");
    const temp_file not_json("{");
    const temp_file wrong_type(R"({"port": "80"})");
    struct failure {
        const char* path;
        qvn_error_code code;
    };
    const failure cases[] = {{"/nonexistent/ws.json", QVN_ERROR_FILE_NOT_FOUND},
                             {missing_key.c_str(), QVN_ERROR_WEBSOCKET_CONFIGURATION},
                             {not_json.c_str(), QVN_ERROR_WEBSOCKET_CONFIGURATION},
                             {wrong_type.c_str(), QVN_ERROR_WEBSOCKET_CONFIGURATION}};
    for (const failure& c : cases) {
        const init_result strict = init(nullptr, c.path, GOOD, false);
        EXPECT_EQ(strict.handle, nullptr);
        EXPECT_EQ(strict.code, c.code);
        EXPECT_EQ(log.texts(QVN_LOG_ERROR).size(), 1u);
        const init_result tolerant = init(nullptr, c.path, GOOD, true);
        ASSERT_NE(tolerant.handle, nullptr);
        EXPECT_EQ(manager(tolerant.handle)->get_websocket_server(), nullptr);
        EXPECT_EQ(log.texts(QVN_LOG_WARNING).back(),
                  "The library will work properly except qvn_enable_websockets and qvn_send_custom_websocket_event");
        qvn_destroy_library(tolerant.handle);
    }
}

// A file with all seven keys builds the server with no warnings, and the server's manager field
// points back to the instance that built it.
TEST(WebsocketConfiguration, ServerIsBuiltAndKnowsItsInstance) {
    log_capture log;
    const temp_file good(
        R"({"port": 9000, "cert_file_name": "", "dh_params_file_name": "", "key_file_name": "", "passphrase": "",
            "authentification_key": "", "authentification_value": ""})");
    const init_result r = init(nullptr, good.c_str(), GOOD, false);
    ASSERT_NE(r.handle, nullptr);
    EXPECT_TRUE(log.texts(QVN_LOG_WARNING).empty());
    EXPECT_EQ(manager(r.handle)->get_websocket_server()->manager, manager(r.handle));
    qvn_destroy_library(r.handle);
}

// Two initialisations with different configurations run at once, with logging off and no
// log_capture held. Both must succeed, and their differing configurations get separate hrtf_left
// spectra.
TEST(LibraryLifecycle, TwoInstancesInitialiseFromTwoThreadsAtOnce) {
    qvn_enable_logging(false);
    qvn_handle handles[2] = {nullptr, nullptr};
    qvn_error_code codes[2] = {QVN_ERROR_DATA_NULL, QVN_ERROR_DATA_NULL};
    std::thread a([&] { handles[0] = qvn_initialize_library(nullptr, nullptr, &codes[0], GOOD); });
    std::thread b([&] {
        handles[1] = qvn_initialize_library_from_memory(nullptr, nullptr, &codes[1], {16000, 320, 1, true, 1});
    });
    a.join();
    b.join();
    qvn_enable_logging(true);
    ASSERT_NE(handles[0], nullptr);
    ASSERT_NE(handles[1], nullptr);
    EXPECT_EQ(codes[0], QVN_ERROR_NONE);
    EXPECT_EQ(codes[1], QVN_ERROR_NONE);
    EXPECT_NE(manager(handles[0])->get_common().hrtf_left, manager(handles[1])->get_common().hrtf_left);
    // The cross-talk spectra depend on no setting: one set for both.
    EXPECT_EQ(manager(handles[0])->get_common().ltol_spectra, manager(handles[1])->get_common().ltol_spectra);
    EXPECT_EQ(qvn_get_library_configuration(handles[1]).output_sampling_rate, 16000);
    EXPECT_EQ(qvn_destroy_library(handles[0]), QVN_ERROR_NONE);
    EXPECT_EQ(qvn_destroy_library(handles[1]), QVN_ERROR_NONE);
}

// live_sets counts the HRTF spectra sets alive across all instances, so the test compares against
// the count on entry. The first two configurations share one set and the quality-2 one gets its
// own, which makes +2. Destroying the first keeps that count because the second still holds the
// shared set, and destroying all three returns it to the start.
TEST(LibraryLifecycle, InstancesOfOneConfigurationShareTheirSpectraAndTheLastFreesThem) {
    const int sets_before = qvn_hrtf_spectra::live_sets();
    qvn_enable_logging(false);
    qvn_handle handles[3] = {nullptr, nullptr, nullptr};
    qvn_error_code codes[3] = {QVN_ERROR_DATA_NULL, QVN_ERROR_DATA_NULL, QVN_ERROR_DATA_NULL};
    // 48 kHz / 480 and 16 kHz / 160 frames: the same block of 480 at 48 kHz.
    std::thread a([&] { handles[0] = qvn_initialize_library(nullptr, nullptr, &codes[0], GOOD); });
    // Both start together, so the shared set is looked up or created from two threads at once.
    std::thread b([&] { handles[1] = qvn_initialize_library(nullptr, nullptr, &codes[1], {16000, 160, 1, true, 3}); });
    a.join();
    b.join();
    handles[2] = qvn_initialize_library(nullptr, nullptr, &codes[2], {48000, 480, 2, false, 2});
    qvn_enable_logging(true);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(codes[i], QVN_ERROR_NONE) << i;
    const quorvane_common_object& first = manager(handles[0])->get_common();
    const quorvane_common_object& second = manager(handles[1])->get_common();
    const quorvane_common_object& other = manager(handles[2])->get_common();
    EXPECT_EQ(first.hrtf_left, second.hrtf_left);
    EXPECT_EQ(first.hrtf_right, second.hrtf_right);
    EXPECT_NE(first.hrtf_left, other.hrtf_left);  // another quality, other partitions
    EXPECT_EQ(qvn_hrtf_spectra::live_sets(), sets_before + 2);

    // The survivor keeps rendering with its spectra after the first goes.
    EXPECT_EQ(qvn_destroy_library(handles[0]), QVN_ERROR_NONE);
    EXPECT_EQ(qvn_hrtf_spectra::live_sets(), sets_before + 2);
    {
        qvn_handle h = handles[1];
        ASSERT_EQ(qvn_create_room(h, 1), QVN_ERROR_NONE);
        ASSERT_EQ(qvn_add_participant(h, 1, 1, "talker", {16000, 1, QVN_PARTICIPANT_SOURCE_ONLY}), QVN_ERROR_NONE);
        ASSERT_EQ(qvn_add_participant(h, 1, 2, "listener", {16000, 1, QVN_PARTICIPANT_LISTENER_ONLY}),
                  QVN_ERROR_NONE);
        // 3D mixing routes the listener's output through the spectra that the destroyed first
        // instance also used.
        ASSERT_EQ(qvn_set_participant_state(h, 1, 2, QVN_CONTROL_MIXING_3D_ENABLE, 1), QVN_ERROR_NONE);
        // One block of 160 samples for this 16 kHz, 160-frame instance, fed twenty times.
        const std::vector<float> tone = qvn_test::sine(160, 500.0, 16000.0, 0.25f);
        std::vector<float> out(160);
        double energy = 0.0;
        for (int block = 0; block < 20; ++block) {
            ASSERT_EQ(qvn_input_audio_float(h, 1, 1, tone.data(), 160), QVN_ERROR_NONE);
            ASSERT_EQ(qvn_output_audio_float(h, 1, 2, out.data()), QVN_ERROR_NONE);
            for (float v : out) {
                ASSERT_TRUE(std::isfinite(v));
                energy += static_cast<double>(v) * v;
            }
        }
        // Finite output with more than a small energy shows the shared spectra stayed valid after
        // their first holder was destroyed.
        EXPECT_GT(energy, 1e-3);
    }
    EXPECT_EQ(qvn_destroy_library(handles[1]), QVN_ERROR_NONE);
    EXPECT_EQ(qvn_destroy_library(handles[2]), QVN_ERROR_NONE);
    EXPECT_EQ(qvn_hrtf_spectra::live_sets(), sets_before);
}
