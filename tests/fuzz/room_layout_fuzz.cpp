// Fuzzes the room-layout document: the input is the file's text, read by the
// strict initialisation (which must either succeed or refuse with a code)
// and by the tolerant one (which must always succeed, falling back to the
// built-in layout; run for every accepted document and a sample of the
// refused ones). Every instance that comes up then shows its layouts:
// the dump must be compact sorted JSON, and rooms switched to each layout
// must seat, move and mix participants with documented codes only.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fuzz/fuzz_support.h"

using namespace qvn_fuzz;

namespace {

constexpr qvn_library_configuration CONFIG{48000, 480, 2, false, 1};
constexpr int FRAMES = 480;

// The layout ids the document names, as the engine converts them, and a few
// that it may not.
std::vector<int> layout_ids(const nlohmann::json& dump) {
    std::vector<int> ids{1, 0, -1};
    const auto list = dump.find("room_list");
    if (list == dump.end() || !list->is_object()) return ids;
    for (const auto& entry : list->items()) {
        if (ids.size() >= 8) break;
        if (!entry.value().is_object()) continue;
        const auto id = entry.value().find("id");
        if (id == entry.value().end()) continue;
        if (id->is_number_integer()) ids.push_back(static_cast<int>(id->get<int64_t>()));
        else if (id->is_number_float() && std::isfinite(id->get<double>()) && std::fabs(id->get<double>()) < 2e9)
            ids.push_back(static_cast<int>(id->get<double>()));
        else if (id->is_boolean()) ids.push_back(id->get<bool>() ? 1 : 0);
    }
    return ids;
}

void check_output(qvn_handle handle, int participant) {
    std::vector<float> out(FRAMES * 2, 7.0f);
    const qvn_error_code code = qvn_output_audio_float(handle, 1, participant, out.data());
    expect_code("qvn_output_audio_float", code, {QVN_ERROR_NONE, QVN_ERROR_NO_INPUT_AUDIO, QVN_ERROR_PARTICIPANT_TYPE,
                                                 QVN_ERROR_INVALID_PARTICIPANT_ID});
    if (code != QVN_ERROR_NONE && code != QVN_ERROR_NO_INPUT_AUDIO) return;
    for (float v : out)
        if (!std::isfinite(v) || std::fabs(v) > 1.0f) fail("output sample %g out of range", v);
}

// Runs rooms through every layout of an instance that came up.
void exercise(qvn_handle handle) {
    const char* dump_text = qvn_get_json_all_room_layouts(handle);
    if (dump_text == nullptr) fail("no layouts dump");
    const nlohmann::json dump = expect_canonical_json("the layouts dump", dump_text);

    expect_code("qvn_create_room", qvn_create_room(handle, 1), {QVN_ERROR_NONE});
    int layout = 0;
    expect_code("qvn_get_room_layout", qvn_get_room_layout(handle, 1, &layout), {QVN_ERROR_NONE});

    // A default layout's default states may refuse a participant.
    const qvn_participant_configuration joiners[] = {{48000, 1, QVN_PARTICIPANT_REGULAR},
                                                     {48000, 2, QVN_PARTICIPANT_SOURCE_ONLY},
                                                     {16000, 1, QVN_PARTICIPANT_LISTENER_ONLY}};
    int joined = 0;
    for (int id = 1; id <= 3; ++id) {
        const qvn_error_code code = qvn_add_participant(handle, 1, id, "p", joiners[id - 1]);
        expect_code("qvn_add_participant", code, {QVN_ERROR_NONE, QVN_ERROR_INVALID_VALUE, QVN_ERROR_INVALID_CONTROL});
        if (code == QVN_ERROR_NONE) ++joined;
    }
    int count = -1;
    expect_code("qvn_get_participant_count", qvn_get_participant_count(handle, 1, &count), {QVN_ERROR_NONE});
    if (count != joined) fail("participant count %d after %d joined", count, joined);

    const std::vector<float> talk = [] {
        std::vector<float> block(FRAMES * 2);
        for (int i = 0; i < FRAMES * 2; ++i) block[i] = 0.5f * std::sin(0.05f * static_cast<float>(i % FRAMES));
        return block;
    }();
    for (int id : layout_ids(dump)) {
        const qvn_error_code code = qvn_set_room_layout(handle, 1, id);
        expect_code("qvn_set_room_layout", code, {QVN_ERROR_NONE, QVN_ERROR_INVALID_VALUE, QVN_ERROR_INVALID_CONTROL});
        for (int participant = 1; participant <= 3; ++participant) {
            for (int seat : {0, 1, 2, 7, 1 << 30}) {
                // A stacking layer whose position leaves the int range is refused.
                expect_code("qvn_set_participant_seat", qvn_set_participant_seat(handle, 1, participant, seat),
                            {QVN_ERROR_NONE, QVN_ERROR_INVALID_PARTICIPANT_ID, QVN_ERROR_INVALID_VALUE});
                qvn_seat record{};
                expect_code("qvn_get_participant_seat", qvn_get_participant_seat(handle, 1, participant, &record),
                            {QVN_ERROR_NONE, QVN_ERROR_INVALID_PARTICIPANT_ID});
                if (record.heading.azimuth < -180 || record.heading.azimuth > 180 || record.heading.elevation < -90 ||
                    record.heading.elevation > 90)
                    fail("seat %d faces {%d, %d}", seat, record.heading.azimuth, record.heading.elevation);
            }
            expect_code("qvn_set_participant_position",
                        qvn_set_participant_position(handle, 1, participant, {participant * 100, 0, 50}, {45, 10}),
                        {QVN_ERROR_NONE, QVN_ERROR_INVALID_CONTROL, QVN_ERROR_INVALID_PARTICIPANT_ID});
        }
        int azimuth = 0, elevation = 0, distance = 0;
        expect_code("qvn_get_participant_spherical",
                    qvn_get_participant_spherical(handle, 1, 3, 1, &azimuth, &elevation, &distance),
                    {QVN_ERROR_NONE, QVN_ERROR_INVALID_PARTICIPANT_ID});
        expect_code("qvn_set_participant_state",
                    qvn_set_participant_state(handle, 1, 3, QVN_CONTROL_MIXING_3D_ENABLE, 1),
                    {QVN_ERROR_NONE, QVN_ERROR_INVALID_PARTICIPANT_ID});
        qvn_input_audio_float(handle, 1, 1, talk.data(), FRAMES);
        qvn_input_audio_float(handle, 1, 2, talk.data(), FRAMES);
        check_output(handle, 3);
        check_output(handle, 1);
    }
    expect_code("qvn_destroy_room", qvn_destroy_room(handle, 1), {QVN_ERROR_NONE});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static checking_log log;
    static memory_file file("room_layout");
    keep_spectra_for(CONFIG);
    file.write(data, size);

    qvn_error_code code = QVN_ERROR_HANDLE_NULL;
    qvn_handle strict = qvn_initialize_library(file.c_str(), nullptr, &code, CONFIG);
    expect_code("qvn_initialize_library", code, {QVN_ERROR_NONE, QVN_ERROR_ROOM_CONFIGURATION});
    if ((strict != nullptr) != (code == QVN_ERROR_NONE)) fail("handle and code disagree (%d)", code);
    std::string strict_dump;
    if (strict) {
        strict_dump = qvn_get_json_all_room_layouts(strict);
        exercise(strict);
        expect_code("qvn_destroy_library", qvn_destroy_library(strict), {QVN_ERROR_NONE});
    }

    // The tolerant reading always builds an instance: for every accepted
    // document, and for a sample of the refused ones, which must fall back
    // to the built-in layout (the same rooms every time, so a sample shows
    // all they can).
    if (!strict && !sampled(data, size, 32)) return 0;
    code = QVN_ERROR_HANDLE_NULL;
    qvn_handle tolerant = qvn_initialize_library_from_memory(file.c_str(), nullptr, &code, CONFIG);
    expect_code("qvn_initialize_library_from_memory", code, {QVN_ERROR_NONE});
    if (tolerant == nullptr) fail("the tolerant initialisation gave no handle");
    // A document the strict reading accepts, the tolerant one reads the same.
    if (!strict_dump.empty() && strict_dump != qvn_get_json_all_room_layouts(tolerant))
        fail("the strict and tolerant readings differ");
    exercise(tolerant);
    expect_code("qvn_destroy_library", qvn_destroy_library(tolerant), {QVN_ERROR_NONE});
    return 0;
}
