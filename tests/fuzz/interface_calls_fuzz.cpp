// Fuzzes sequences of flat-interface calls on one library instance. The
// fuzzer's bytes choose the library configuration, then up to 96 calls (at
// most 16 of them audio in or out):
// rooms, participants of every type, rate and channel count, seats,
// positions, every control with valid and invalid values, names (NULL,
// empty, long, not ASCII, not UTF-8), layouts, event managers, audio in and
// out in every sample format with right and wrong lengths and hostile
// samples (NaN, infinities, denormals, +-1e38, tiny constants, full-scale
// squares), processing delays, table overrides and their restoration (with
// an instance built while an override is in place), the low-level
// suppressor's choice (process-wide and per thread), weight files and images
// that are refused, logging switches, the text functions, other instances
// built strictly and tolerantly from good and bad files and configurations,
// and every function with a null handle or a null pointer. Every function of
// quorvane.h, quorvane_rnnoise_weights.h and quorvane_dfn_weights.h is
// called. After each call:
//  - the return code is one the call documents (exactly the expected one
//    where the outcome is known from the model of rooms and participants);
//  - room and participant counts agree with what was added and removed;
//  - every float or double output sample is finite and, unless the
//    listener has bypass on, within [-1, 1].
// Room 0 holds a witness: an ordinary 48 kHz talker (id 100) and a listener
// (id 101) that the calls never address. Whatever the others do, once they
// send ordinary audio again, the witness must be heard.
//
// One instance serves every input with the same configuration (the instances
// of the last few configurations stay alive); each input starts by reading
// the rooms and participants the earlier inputs left, so the model is exact.
// The process-wide switches an input may change (logging, the suppressor's
// choice, the tables) are put back at its start and end, so an input does
// the same whatever ran before it.
// A new configuration builds a new instance, which shares the response
// spectra kept for that configuration.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/quorvane_dfn_weights.h"
#include "engine/quorvane_rnnoise_weights.h"
#include "tests/fuzz/fuzz_support.h"

using namespace qvn_fuzz;

namespace {

constexpr int ROOMS = 4;         // room ids 0..3 (and one that never exists)
constexpr int PARTICIPANTS = 6;  // participant ids 0..5 (and one that never exists)
constexpr int WITNESS_TALKER = 100;
constexpr int WITNESS_LISTENER = 101;
constexpr int MAX_CALLS = 96;
// Audio calls per input: each renders a block through the talker's or the
// listener's whole chain, by far the dearest call. A talker's queue fills
// over several inputs (rooms other than the witness's keep their queues).
constexpr int MAX_AUDIO_CALLS = 16;
constexpr int MAX_SAMPLES = 2 * 2048;  // the largest block: 1024 frames at 48 kHz x 2 (input checks use 2 x)

const char* const LAYOUTS = R"({"default": "closed", "room_list": {
  "closed": {"id": 2, "desc": "two seats", "allowParticipantStacking": false, "stackDelta": 40, "openRoom": false,
             "centerPoint": {"x": 0, "y": 0, "z": 0},
             "seats": [{"x": 150, "y": 0, "z": 0}, {"x": -150, "y": 30, "z": 20}],
             "defaultStates": {"QVN_CONTROL_MASTER_GAIN": 90}},
  "open": {"id": 3, "desc": "free", "allowParticipantStacking": true, "openRoom": true,
           "centerPoint": {"x": 0, "y": 0, "z": 0}, "seats": [{"x": 0, "y": 0, "z": 100}]},
  "bare": {"id": 4, "desc": "no seats", "allowParticipantStacking": false, "stackDelta": 0, "openRoom": false,
           "centerPoint": {"x": 0, "y": 0, "z": 0}, "seats": []}}})";

struct participant_model {
    qvn_participant_configuration config;
};
using room_model = std::map<int, participant_model>;

int events_fired = 0;
void count_room(int) { ++events_fired; }
void count_participant(int, int, const char* name, qvn_participant_configuration) {
    if (name == nullptr) fail("an add_participant event without a name");
    ++events_fired;
}
void count_name(int, int, const char* name) {
    if (name == nullptr) fail("a set_participant_name event without a name");
    ++events_fired;
}
qvn_event_manager_t full_events{count_room, count_room, count_participant, nullptr, nullptr,
                                nullptr,    nullptr,    nullptr,           nullptr, count_name};
qvn_event_manager_t empty_events{};

// The library configuration from two bytes; every combination is valid.
qvn_library_configuration decode_configuration(byte_reader& in) {
    static const int rates[] = {8000, 16000, 24000, 32000, 48000};
    const uint8_t a = in.u8(), b = in.u8();
    const int rate = rates[a % 5];
    const int block = (a / 5) % 2 ? 960 : 480;  // 10 or 20 ms
    // 48 kHz also allows 512 and 1024.
    const int frames = rate == 48000 && (a & 0x80) ? (block == 480 ? 512 : 1024) : block * rate / 48000;
    const int quality = (b & 0x70) == 0x70 ? 4 + (b & 1) : 1 + (b % 3);
    return {rate, frames, 1 + ((b >> 3) & 1), ((b >> 2) & 1) != 0, quality};
}

bool same(const qvn_library_configuration& a, const qvn_library_configuration& b) {
    return a.output_sampling_rate == b.output_sampling_rate && a.output_number_frames == b.output_number_frames &&
           a.output_number_channels == b.output_number_channels && a.interleaved == b.interleaved &&
           a.spatial_quality == b.spatial_quality;
}

// A table override of a fixed shape and content, made on first use and
// never changed or freed: an override must stay valid while any instance or
// talker built with it lives, and sessions outlive inputs.
const float* override_values(int table, int width_index, int content, int rows, int columns) {
    static auto* made = new std::map<int, std::vector<float>>();
    const int key = (table * 8 + width_index) * 8 + content;
    auto it = made->find(key);
    if (it != made->end()) return it->second.data();
    std::vector<float> values(static_cast<size_t>(rows) * static_cast<size_t>(columns), 0.0f);
    uint32_t state = 12345u + static_cast<uint32_t>(key);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            float& v = values[static_cast<size_t>(r) * static_cast<size_t>(columns) + static_cast<size_t>(c)];
            state = state * 1664525u + 1013904223u;
            const float noise = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;  // -1 .. 1
            switch (content) {
                case 0: v = 0.0f; break;                                      // silence
                case 1: v = c == r % columns ? 1.0f : 0.0f; break;            // a click at a row's own tap
                case 2: v = noise * std::exp(-0.01f * static_cast<float>(c)); break;  // decaying noise
                default: v = 4.0f * noise; break;                             // loud noise
            }
            // The equaliser's target is in dB.
            if (table == QVN_TABLE_EQ_TARGET) v *= 20.0f;
        }
    }
    return made->emplace(key, std::move(values)).first->second.data();
}

// Rows and the possible widths of each table (taps; bins for the target).
int table_rows(int table) {
    return table <= QVN_TABLE_HRIR_RIGHT ? 672 : table == QVN_TABLE_EQ_TARGET ? 1 : 90;
}
int table_width(int table, int width_index) {
    static const int hrir[] = {8, 64, 600};
    static const int speaker[] = {1, 32, 600};
    if (table == QVN_TABLE_EQ_TARGET) return 1024;
    return table <= QVN_TABLE_HRIR_RIGHT ? hrir[width_index % 3] : speaker[width_index % 3];
}

// The process-wide state an input may change, as every input starts with it.
int default_rnnoise_model = -1;
void reset_process_switches() {
    if (default_rnnoise_model < 0) default_rnnoise_model = qvn_get_rnnoise_model();
    expect_code("qvn_use_rnnoise_model", qvn_use_rnnoise_model(default_rnnoise_model), {QVN_ERROR_NONE});
    expect_code("qvn_use_rnnoise_model_on_thread", qvn_use_rnnoise_model_on_thread(QVN_RNNOISE_MODEL_PROCESS_WIDE),
                {QVN_ERROR_NONE});
    expect_code("qvn_enable_logging", qvn_enable_logging(true), {QVN_ERROR_NONE});
    expect_code("qvn_set_log_level", qvn_set_log_level(QVN_LOG_VERBOSE), {QVN_ERROR_NONE});
    for (int table = 0; table <= QVN_TABLE_EQ_TARGET; ++table)
        expect_code("qvn_set_table_override",
                    qvn_set_table_override(static_cast<qvn_table_id>(table), nullptr, 0, 0), {QVN_ERROR_NONE});
}

int input_frames(const qvn_library_configuration& library, int input_rate) {
    return static_cast<int>(static_cast<float>(static_cast<long long>(input_rate) * library.output_number_frames) /
                            static_cast<float>(library.output_sampling_rate));
}

class session {
public:
    explicit session(const qvn_library_configuration& config) : config(config) {
        static memory_file layouts("layouts");
        layouts.write(LAYOUTS);
        qvn_error_code code = QVN_ERROR_HANDLE_NULL;
        handle = qvn_initialize_library(layouts.c_str(), nullptr, &code, config);
        if (handle == nullptr) fail("a valid configuration was refused (%d)", code);
    }
    ~session() { expect_code("qvn_destroy_library", qvn_destroy_library(handle), {QVN_ERROR_NONE}); }
    const qvn_library_configuration& get_config() const { return config; }

    // Rooms and participants as the engine holds them now.
    void read_state() {
        rooms.clear();
        for (int room = 0; room < ROOMS; ++room) {
            int count = 0;
            if (qvn_get_participant_count(handle, room, &count) != QVN_ERROR_NONE) continue;
            room_model& model = rooms[room];
            for (int id = 0; id < PARTICIPANTS; ++id) {
                qvn_participant_configuration c{};
                if (qvn_get_participant_configuration(handle, room, id, &c) == QVN_ERROR_NONE) model[id] = {c};
            }
        }
        if (!rooms.count(0)) {
            expect_code("qvn_create_room", qvn_create_room(handle, 0), {QVN_ERROR_NONE});
            rooms[0];
        }
        // The witness is rebuilt when room 0 was destroyed or changed layout
        // (a layout's default states and seats are not the witness's own).
        int layout = 0;
        qvn_get_room_layout(handle, 0, &layout);
        int count = 0;
        qvn_get_participant_count(handle, 0, &count);
        if (layout != 2 || count != static_cast<int>(rooms[0].size()) + 2) {
            qvn_destroy_room(handle, 0);
            expect_code("qvn_create_room", qvn_create_room(handle, 0), {QVN_ERROR_NONE});
            rooms[0].clear();
            expect_code("witness talker", qvn_add_participant(handle, 0, WITNESS_TALKER, "witness",
                                                              {48000, 1, QVN_PARTICIPANT_SOURCE_ONLY}),
                        {QVN_ERROR_NONE});
            expect_code("witness listener", qvn_add_participant(handle, 0, WITNESS_LISTENER, "ear",
                                                                {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY}),
                        {QVN_ERROR_NONE});
        }
        check_counts(0);
    }

    void check_counts(int room) {
        int count = -1;
        expect_code("qvn_get_room_count", qvn_get_room_count(handle, &count), {QVN_ERROR_NONE});
        if (count != static_cast<int>(rooms.size())) fail("%d rooms, the model has %zu", count, rooms.size());
        const qvn_error_code code = qvn_get_participant_count(handle, room, &count);
        const auto it = rooms.find(room);
        if (it == rooms.end()) {
            expect_code("qvn_get_participant_count", code, {QVN_ERROR_INVALID_ROOM_ID});
            if (count != 0) fail("count %d for a missing room", count);
            return;
        }
        expect_code("qvn_get_participant_count", code, {QVN_ERROR_NONE});
        const int expected = static_cast<int>(it->second.size()) + (room == 0 ? 2 : 0);
        if (count != expected) fail("room %d has %d participants, the model %d", room, count, expected);
    }

    // long_witness: render the witness check's every block (see witness_check).
    void run(byte_reader& in, bool long_witness) {
        bool witness_room = false;
        audio_calls = 0;
        other_instances = 0;
        built_with_override = false;
        for (int call = 0; call < MAX_CALLS && !in.empty(); ++call) {
            const int room = static_cast<int>(in.below(ROOMS + 1));  // ROOMS: never exists
            one_call(in, room);
            check_counts(room);
            witness_room = witness_room || room == 0;
        }
        // Calls in other rooms cannot reach the witness.
        if (witness_room) witness_check(long_witness);
    }

private:
    bool has_room(int room) const { return rooms.count(room) != 0; }
    const participant_model* find(int room, int id) const {
        const auto r = rooms.find(room);
        if (r == rooms.end()) return nullptr;
        const auto p = r->second.find(id);
        return p == r->second.end() ? nullptr : &p->second;
    }
    // The code every call on (room, id) gives when one of them is missing.
    qvn_error_code lookup_failure(int room) const {
        return has_room(room) ? QVN_ERROR_INVALID_PARTICIPANT_ID : QVN_ERROR_INVALID_ROOM_ID;
    }

    static const char* decode_name(byte_reader& in, std::string& storage) {
        switch (in.below(7)) {
            case 0: return nullptr;
            case 1: return "";
            case 2: storage.assign(300, 'n'); return storage.c_str();
            case 3: return "Zo\xc3\xab \xe5\xa3\xb0 \xf0\x9f\x8e\xa4";  // UTF-8, not ASCII
            case 4: return "\xff\xfe\xc3";                              // not UTF-8
            case 5: return "%s%n%x %%";
            default: return "talker";
        }
    }

    static int decode_value(byte_reader& in) {
        static const int values[] = {0, 1, 2, 3, 5, 15, 40, 41, 50, 89, 90, 99, 100, 101, 300, 1000000, -1,
                                     std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
        return in.u8() & 0x80 ? in.i32() : in.pick(values);
    }

    void one_call(byte_reader& in, int room) {
        const int id = static_cast<int>(in.below(PARTICIPANTS + 1));  // PARTICIPANTS: never exists
        const participant_model* p = find(room, id);
        // Values below 20 keep the meaning they have in the stored inputs.
        switch (in.below(32)) {
            case 0: {
                if (room == 0 || room == ROOMS) break;  // the witness's room, and one that never exists
                const qvn_error_code code = qvn_create_room(handle, room);
                expect_code("qvn_create_room", code,
                            {has_room(room) ? QVN_ERROR_INVALID_ROOM_ID : QVN_ERROR_NONE});
                rooms[room];
                break;
            }
            case 1: {
                if (room == 0) break;
                const qvn_error_code code = qvn_destroy_room(handle, room);
                expect_code("qvn_destroy_room", code, {has_room(room) ? QVN_ERROR_NONE : QVN_ERROR_INVALID_ROOM_ID});
                rooms.erase(room);
                break;
            }
            case 2: case 3: {
                if (id == PARTICIPANTS) break;  // the id that never exists
                static const int rates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000, 0, -48000};
                const int rate = in.u8() & 0x80 ? in.i32() : in.pick(rates);
                const int channels = static_cast<int>(in.below(4));
                const int type = static_cast<int>(in.below(5));
                std::string storage;
                const char* name = decode_name(in, storage);
                const qvn_participant_configuration c{rate, channels, static_cast<qvn_participant_type>(type)};
                const qvn_error_code code = qvn_add_participant(handle, room, id, name, c);
                if (name == nullptr) {
                    // A NULL pointer is refused before the values are looked at.
                    expect_code("qvn_add_participant", code, {QVN_ERROR_DATA_NULL});
                } else if (!has_room(room)) {
                    expect_code("qvn_add_participant", code, {QVN_ERROR_INVALID_ROOM_ID});
                } else if (p) {
                    expect_code("qvn_add_participant", code, {QVN_ERROR_INVALID_PARTICIPANT_ID, QVN_ERROR_DATA_NULL});
                } else {
                    expect_code("qvn_add_participant", code,
                                {QVN_ERROR_NONE, QVN_ERROR_SAMPLE_RATE, QVN_ERROR_NUM_CHANNELS,
                                 QVN_ERROR_PARTICIPANT_TYPE, QVN_ERROR_DATA_NULL, QVN_ERROR_INVALID_VALUE,
                                 QVN_ERROR_INVALID_CONTROL});
                    if (code == QVN_ERROR_NONE) rooms[room][id] = {c};
                }
                break;
            }
            case 4: {
                const qvn_error_code code = qvn_remove_participant(handle, room, id);
                expect_code("qvn_remove_participant", code, {p ? QVN_ERROR_NONE : lookup_failure(room)});
                if (p) rooms[room].erase(id);
                break;
            }
            case 5: {
                static const int seats[] = {0, 1, 2, 3, 5, -1, 1 << 30, std::numeric_limits<int>::max()};
                const int seat = in.pick(seats);
                const qvn_error_code code = qvn_set_participant_seat(handle, room, id, seat);
                if (!has_room(room)) expect_code("qvn_set_participant_seat", code, {QVN_ERROR_INVALID_ROOM_ID});
                else if (seat < 0) expect_code("qvn_set_participant_seat", code, {QVN_ERROR_INVALID_VALUE});
                else if (!p) expect_code("qvn_set_participant_seat", code, {QVN_ERROR_INVALID_PARTICIPANT_ID});
                // A stacking layer whose position leaves the int range is refused.
                else expect_code("qvn_set_participant_seat", code, {QVN_ERROR_NONE, QVN_ERROR_INVALID_VALUE});
                qvn_seat seat_record{};
                const qvn_error_code read = qvn_get_participant_seat(handle, room, id, &seat_record);
                expect_code("qvn_get_participant_seat", read, {p ? QVN_ERROR_NONE : lookup_failure(room)});
                check_heading(seat_record.heading);
                break;
            }
            case 6: {
                const bool extreme = in.u8() & 1;
                const qvn_position position{extreme ? in.i32() : static_cast<int>(in.u8()) - 128,
                                            extreme ? in.i32() : static_cast<int>(in.u8()) - 128,
                                            extreme ? in.i32() : 3 * (static_cast<int>(in.u8()) - 128)};
                const qvn_heading heading{static_cast<int>(static_cast<int16_t>(in.u16()) % 200),
                                          static_cast<int>(static_cast<int16_t>(in.u16()) % 100)};
                const bool valid_heading = heading.azimuth >= -180 && heading.azimuth <= 180 &&
                                           heading.elevation >= -90 && heading.elevation <= 90;
                const qvn_error_code code = qvn_set_participant_position(handle, room, id, position, heading);
                if (!valid_heading) expect_code("qvn_set_participant_position", code, {QVN_ERROR_INVALID_HEADING});
                else if (!has_room(room)) expect_code("qvn_set_participant_position", code, {QVN_ERROR_INVALID_ROOM_ID});
                else expect_code("qvn_set_participant_position", code,
                                 {QVN_ERROR_INVALID_CONTROL, p ? QVN_ERROR_NONE : QVN_ERROR_INVALID_PARTICIPANT_ID});
                break;
            }
            case 7: case 8: {
                const auto control = static_cast<qvn_audio_control>(in.below(19));  // 0 and 17, 18 are invalid
                const int value = decode_value(in);
                const qvn_error_code code = qvn_set_participant_state(handle, room, id, control, value);
                if (!has_room(room)) expect_code("qvn_set_participant_state", code, {QVN_ERROR_INVALID_ROOM_ID});
                else if (!p) expect_code("qvn_set_participant_state", code, {QVN_ERROR_INVALID_PARTICIPANT_ID});
                else if (control < 1 || control > 16) expect_code("qvn_set_participant_state", code, {QVN_ERROR_INVALID_CONTROL});
                else expect_code("qvn_set_participant_state", code,
                                 {QVN_ERROR_NONE, QVN_ERROR_INVALID_VALUE, QVN_ERROR_INVALID_CONTROL});
                int read = -12345;
                const qvn_error_code got = qvn_get_participant_state(handle, room, id, control, &read);
                if (code == QVN_ERROR_NONE && (got != QVN_ERROR_NONE || read != value))
                    fail("control %d set to %d reads %d (%d)", control, value, read, got);
                break;
            }
            case 9: {
                if (room == 0) break;  // the witness's controls stay its own
                const auto control = static_cast<qvn_audio_control>(in.below(19));
                const int value = decode_value(in);
                expect_code("qvn_set_all_participants_state", qvn_set_all_participants_state(handle, room, control, value),
                            {QVN_ERROR_NONE, QVN_ERROR_INVALID_ROOM_ID, QVN_ERROR_INVALID_CONTROL,
                             QVN_ERROR_INVALID_VALUE});
                break;
            }
            case 10: {
                std::string storage;
                const char* name = decode_name(in, storage);
                const qvn_error_code code = qvn_set_participant_name(handle, room, id, name);
                if (!name) expect_code("qvn_set_participant_name", code, {QVN_ERROR_DATA_NULL});
                else if (!p) expect_code("qvn_set_participant_name", code, {lookup_failure(room), QVN_ERROR_DATA_NULL});
                else expect_code("qvn_set_participant_name", code, {QVN_ERROR_NONE, QVN_ERROR_DATA_NULL, QVN_ERROR_INVALID_VALUE});
                char buffer[400];
                std::memset(buffer, 'x', sizeof buffer);
                static const int lengths[] = {400, 0, 1, 7, 301, -1};
                const int length = in.pick(lengths);
                const qvn_error_code read = qvn_get_participant_name(handle, room, id, buffer, length);
                expect_code("qvn_get_participant_name", read,
                            {p ? QVN_ERROR_NONE : lookup_failure(room), QVN_ERROR_DATA_LENGTH});
                if (read == QVN_ERROR_NONE && std::memchr(buffer, 0, static_cast<size_t>(length)) == nullptr)
                    fail("a name without its terminating zero");
                if (code == QVN_ERROR_NONE && read == QVN_ERROR_NONE && name && std::strcmp(buffer, name) != 0)
                    fail("name \"%s\" reads \"%s\"", name, buffer);
                break;
            }
            case 11: {
                if (room == 0) break;  // the witness keeps its layout
                static const int layouts[] = {2, 3, 4, 1, 0, -1};
                const int layout = in.pick(layouts);
                const qvn_error_code code = qvn_set_room_layout(handle, room, layout);
                if (!has_room(room)) expect_code("qvn_set_room_layout", code, {QVN_ERROR_INVALID_ROOM_ID});
                else if (layout < 2 || layout > 4) expect_code("qvn_set_room_layout", code, {QVN_ERROR_INVALID_VALUE});
                else expect_code("qvn_set_room_layout", code, {QVN_ERROR_NONE, QVN_ERROR_INVALID_VALUE, QVN_ERROR_INVALID_CONTROL});
                break;
            }
            case 12: {
                // Event managers stay registered for the instance's life.
                if (registered >= 3) break;
                void* record = in.below(3) == 0 ? nullptr : (in.u8() & 1 ? &full_events : &empty_events);
                const qvn_error_code code = qvn_add_event_manager(handle, record);
                expect_code("qvn_add_event_manager", code, {record ? QVN_ERROR_NONE : QVN_ERROR_DATA_NULL});
                if (record) ++registered;
                break;
            }
            case 13: case 14: case 15:
                if (audio_calls == MAX_AUDIO_CALLS) break;
                ++audio_calls;
                input(in, room, id, p);
                break;
            case 16: case 17:
                if (audio_calls == MAX_AUDIO_CALLS) break;
                ++audio_calls;
                output(in, room, id, p);
                break;
            case 18: {
                expect_code("qvn_flush_data", qvn_flush_data(handle, room, id), {p ? QVN_ERROR_NONE : lookup_failure(room)});
                break;
            }
            case 20: processing_delay(in, room, id, p); break;
            case 21: table_override(in, false); break;
            case 31: table_override(in, true); break;
            case 22: suppressor_choice(in); break;
            case 23: weights(in); break;
            case 24: logging(in); break;
            case 25: texts(in); break;
            case 26: library_views(in); break;
            case 27: websockets(in, room); break;
            case 28: other_instance(in); break;
            case 29: null_handle(in); break;
            case 30: null_pointer(in, room, id); break;
            default: {
                const int other = static_cast<int>(in.below(PARTICIPANTS + 1));
                int azimuth = 1, elevation = 1, distance = 1;
                const qvn_error_code code = qvn_get_participant_spherical(handle, room, id, other, &azimuth, &elevation, &distance);
                expect_code("qvn_get_participant_spherical", code,
                            {QVN_ERROR_NONE, QVN_ERROR_INVALID_ROOM_ID, QVN_ERROR_INVALID_PARTICIPANT_ID,
                             QVN_ERROR_INVALID_VALUE});
                if (code == QVN_ERROR_NONE && (azimuth < -180 || azimuth > 180 || elevation < -90 || elevation > 90 || distance < 0))
                    fail("heard at {%d, %d} from %d", azimuth, elevation, distance);
                qvn_position position{};
                qvn_heading heading{};
                expect_code("qvn_get_participant_position", qvn_get_participant_position(handle, room, id, &position, &heading),
                            {p ? QVN_ERROR_NONE : lookup_failure(room)});
                qvn_participant_configuration c{};
                expect_code("qvn_get_participant_configuration", qvn_get_participant_configuration(handle, room, id, &c),
                            {p ? QVN_ERROR_NONE : lookup_failure(room)});
                if (p && std::memcmp(&c, &p->config, sizeof c) != 0) fail("configuration changed");
                break;
            }
        }
    }

    void processing_delay(byte_reader& in, int room, int id, const participant_model* p) {
        const int other = static_cast<int>(in.below(PARTICIPANTS + 1));
        const participant_model* q = find(room, other);
        const bool null_out = in.below(8) == 0;
        int delay = 12345;
        const qvn_error_code code = qvn_get_processing_delay(handle, room, id, other, null_out ? nullptr : &delay);
        qvn_error_code expected = QVN_ERROR_NONE;
        if (null_out) expected = QVN_ERROR_DATA_NULL;
        else if (id == other) expected = QVN_ERROR_INVALID_PARTICIPANT_ID;
        else if (!has_room(room)) expected = QVN_ERROR_INVALID_ROOM_ID;
        else if (!p || !q) expected = QVN_ERROR_INVALID_PARTICIPANT_ID;
        else if (p->config.type == QVN_PARTICIPANT_LISTENER_ONLY || q->config.type == QVN_PARTICIPANT_SOURCE_ONLY)
            expected = QVN_ERROR_PARTICIPANT_TYPE;
        expect_code("qvn_get_processing_delay", code, {expected});
        if (null_out) return;
        // Resamplers, noise suppression, the renderer and the loudspeaker
        // filters add up to a fraction of a second.
        if (code == QVN_ERROR_NONE && (delay < 0 || delay > config.output_sampling_rate))
            fail("a processing delay of %d samples", delay);
        if (code != QVN_ERROR_NONE && delay != 0) fail("a failed delay query left %d", delay);
    }

    // Replaces a table, restores it, or is refused; with `build`, an
    // accepted override is used by an instance built while it is in place.
    void table_override(byte_reader& in, bool build) {
        const int table = static_cast<int>(in.below(9)) - (in.below(16) == 0 ? 10 : 0);  // 7, 8, < 0: none
        const int variant = static_cast<int>(in.below(6));
        const int width_index = static_cast<int>(in.below(3));
        const int content = static_cast<int>(in.below(4));
        const bool known = table >= 0 && table <= QVN_TABLE_EQ_TARGET;
        const int rows = known ? table_rows(table) : 1;
        const int columns = known ? table_width(table, width_index) : 1;
        const float* values = nullptr;
        int given_rows = rows, given_columns = columns;
        qvn_error_code expected = QVN_ERROR_NONE;
        static std::vector<float> refused;  // never installed, so it may change
        if (variant == 0) {
            values = nullptr;  // back to the built-in table
        } else if (variant <= 3) {
            values = known ? override_values(table, width_index, content, rows, columns) : nullptr;
        } else if (variant == 4) {
            // Rows or columns that do not fit the table.
            refused.assign(static_cast<size_t>(rows + 1) * static_cast<size_t>(columns + 1), 0.0f);
            values = refused.data();
            if (content & 1) given_rows = rows + 1;
            else given_columns = table == QVN_TABLE_EQ_TARGET ? 1023 : 0;
            expected = QVN_ERROR_DATA_LENGTH;
        } else {
            // One value that is not finite.
            refused.assign(static_cast<size_t>(rows) * static_cast<size_t>(columns), 0.25f);
            const size_t at = static_cast<size_t>(in.u16()) % refused.size();
            refused[at] = content & 1 ? std::numeric_limits<float>::quiet_NaN()
                                      : -std::numeric_limits<float>::infinity();
            values = refused.data();
            expected = QVN_ERROR_INVALID_VALUE;
        }
        if (!known) expected = QVN_ERROR_INVALID_VALUE;
        if (known && values == nullptr) expected = QVN_ERROR_NONE;
        const qvn_error_code code =
            qvn_set_table_override(static_cast<qvn_table_id>(table), values, given_rows, given_columns);
        expect_code("qvn_set_table_override", code, {expected});
        if (!build || code != QVN_ERROR_NONE || built_with_override) return;
        built_with_override = true;
        // A small instance renders a talker to a listener in 3D on
        // loudspeakers (the head-related and loudspeaker tables) with the
        // talker's equaliser on (its target): every sample finite and within
        // [-1, 1].
        const qvn_library_configuration small{48000, 480, 2, false, 1};
        qvn_error_code made = QVN_ERROR_HANDLE_NULL;
        qvn_handle other = qvn_initialize_library(nullptr, nullptr, &made, small);
        if (other == nullptr) fail("no instance while a table is replaced (%d)", made);
        expect_code("qvn_create_room", qvn_create_room(other, 1), {QVN_ERROR_NONE});
        expect_code("qvn_add_participant", qvn_add_participant(other, 1, 1, "t", {48000, 1, QVN_PARTICIPANT_SOURCE_ONLY}),
                    {QVN_ERROR_NONE});
        expect_code("qvn_add_participant", qvn_add_participant(other, 1, 2, "l", {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY}),
                    {QVN_ERROR_NONE});
        expect_code("qvn_set_participant_state", qvn_set_participant_state(other, 1, 1, QVN_CONTROL_AUTO_EQ_ENABLE, 1),
                    {QVN_ERROR_NONE});
        expect_code("qvn_set_participant_state", qvn_set_participant_state(other, 1, 2, QVN_CONTROL_MIXING_3D_ENABLE, 1),
                    {QVN_ERROR_NONE});
        expect_code("qvn_set_participant_state",
                    qvn_set_participant_state(other, 1, 2, QVN_CONTROL_DEVICE, QVN_DEVICE_SPEAKER), {QVN_ERROR_NONE});
        expect_code("qvn_set_participant_position",
                    qvn_set_participant_position(other, 1, 1, {100, 0, 50}, {0, 0}), {QVN_ERROR_NONE, QVN_ERROR_INVALID_CONTROL});
        for (int block = 0; block < 3; ++block) {
            for (int i = 0; i < 480; ++i) other_floats[i] = 0.5f * std::sin(0.05f * static_cast<float>(block * 480 + i));
            expect_code("qvn_input_audio_float", qvn_input_audio_float(other, 1, 1, other_floats, 480), {QVN_ERROR_NONE});
            const qvn_error_code got = qvn_output_audio_float(other, 1, 2, out_floats);
            expect_code("qvn_output_audio_float", got, {QVN_ERROR_NONE});
            check_samples(out_floats, 960, false, got);
        }
        int delay = -1;
        expect_code("qvn_get_processing_delay", qvn_get_processing_delay(other, 1, 1, 2, &delay), {QVN_ERROR_NONE});
        if (delay < 0 || delay > 48000) fail("a processing delay of %d samples", delay);
        expect_code("qvn_destroy_library", qvn_destroy_library(other), {QVN_ERROR_NONE});
    }

    static void suppressor_choice(byte_reader& in) {
        static const int models[] = {QVN_RNNOISE_MODEL_HAND_TUNED, QVN_RNNOISE_MODEL_TRAINED,
                                     QVN_RNNOISE_MODEL_PROCESS_WIDE, 2, 7, std::numeric_limits<int>::min()};
        const int model = in.pick(models);
        if (in.u8() & 1) {
            const int before = qvn_get_rnnoise_model();
            const bool valid = model == QVN_RNNOISE_MODEL_HAND_TUNED || model == QVN_RNNOISE_MODEL_TRAINED;
            expect_code("qvn_use_rnnoise_model", qvn_use_rnnoise_model(model),
                        {valid ? QVN_ERROR_NONE : QVN_ERROR_INVALID_VALUE});
            if (qvn_get_rnnoise_model() != (valid ? model : before))
                fail("the suppressor choice reads %d", qvn_get_rnnoise_model());
        } else {
            const int before = qvn_get_rnnoise_model_on_thread();
            const bool valid = model == QVN_RNNOISE_MODEL_HAND_TUNED || model == QVN_RNNOISE_MODEL_TRAINED ||
                               model == QVN_RNNOISE_MODEL_PROCESS_WIDE;
            expect_code("qvn_use_rnnoise_model_on_thread", qvn_use_rnnoise_model_on_thread(model),
                        {valid ? QVN_ERROR_NONE : QVN_ERROR_INVALID_VALUE});
            if (qvn_get_rnnoise_model_on_thread() != (valid ? model : before))
                fail("the thread's suppressor choice reads %d", qvn_get_rnnoise_model_on_thread());
        }
    }

    // Weight files and images made of the fuzzer's bytes: refused whole.
    static void weights(byte_reader& in) {
        static memory_file file("weights");
        const bool dfn = in.u8() & 1;
        const int kind = static_cast<int>(in.below(5));
        std::vector<uint8_t> junk(in.below(64));
        for (uint8_t& b : junk) b = in.u8();
        const auto refused = {QVN_ERROR_DATA_LENGTH, QVN_ERROR_INVALID_VALUE};
        switch (kind) {
            case 0:
                expect_code("weights from no path", dfn ? qvn_load_dfn_weights(nullptr) : qvn_load_rnnoise_weights(nullptr),
                            {QVN_ERROR_DATA_NULL});
                break;
            case 1: {
                const char* missing = "/nonexistent/quorvane/weights.bin";
                expect_code("weights from a missing file",
                            dfn ? qvn_load_dfn_weights(missing) : qvn_load_rnnoise_weights(missing),
                            {QVN_ERROR_FILE_NOT_FOUND});
                break;
            }
            case 2:
                file.write(junk.data(), junk.size());
                expect_code("weights from a file", dfn ? qvn_load_dfn_weights(file.c_str()) : qvn_load_rnnoise_weights(file.c_str()),
                            refused);
                break;
            case 3: {
                const void* data = junk.empty() ? nullptr : junk.data();
                const qvn_error_code code = dfn ? qvn_load_dfn_weights_from_memory(data, junk.size())
                                                : qvn_load_rnnoise_weights_from_memory(data, junk.size());
                if (data == nullptr) expect_code("weights from no memory", code, {QVN_ERROR_DATA_NULL});
                else expect_code("weights from memory", code, refused);
                break;
            }
            default:
                expect_code("built-in weights", dfn ? qvn_restore_builtin_dfn_weights() : qvn_restore_builtin_rnnoise_weights(),
                            {QVN_ERROR_NONE});
                break;
        }
    }

    static void logging(byte_reader& in) {
        if (in.u8() & 1) {
            expect_code("qvn_enable_logging", qvn_enable_logging(in.u8() & 1), {QVN_ERROR_NONE});
            return;
        }
        static const int levels[] = {0, 1, 2, 3, 4, 5, -1, 1000};
        const int level = in.pick(levels);
        expect_code("qvn_set_log_level", qvn_set_log_level(static_cast<qvn_log_level>(level)),
                    {level >= 0 && level <= 4 ? QVN_ERROR_NONE : QVN_ERROR_INVALID_VALUE});
    }

    static void texts(byte_reader& in) {
        const int control = static_cast<int>(in.below(20)) - 1;
        const char* name = qvn_audio_control_to_string(static_cast<qvn_audio_control>(control));
        if (name == nullptr) fail("no name for control %d", control);
        if (control >= 1 && control <= 16) {
            if (qvn_string_to_audio_control(name) != control) fail("%s does not name control %d", name, control);
            std::string lower(name);
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (qvn_string_to_audio_control(lower.c_str()) != control) fail("%s does not name control %d", lower.c_str(), control);
        } else if (name[0] != '\0') {
            fail("control %d is named %s", control, name);
        }
        std::string storage;
        const char* text = decode_name(in, storage);
        const int found = qvn_string_to_audio_control(text);
        if (found < 1 || found > QVN_CONTROL_INVALID) fail("control %d from a name", found);
        static const std::pair<const char*, int> values[] = {
            {"42", 42}, {"  -7", -7}, {"+3 dB", 3}, {"2147483647", 2147483647}, {"2147483648", QVN_ERROR_INVALID_VALUE},
            {"-99999999999", QVN_ERROR_INVALID_VALUE}, {"qvn_enable", 1}, {"QVN_DEVICE_SPEAKER", QVN_DEVICE_SPEAKER},
            {"false", 0}, {"", QVN_ERROR_INVALID_VALUE}, {"x1", QVN_ERROR_INVALID_VALUE}, {nullptr, QVN_ERROR_INVALID_VALUE}};
        const auto& value = in.pick(values);
        if (qvn_string_to_participant_value(value.first) != value.second)
            fail("\"%s\" reads %d", value.first ? value.first : "(null)", qvn_string_to_participant_value(value.first));
        qvn_string_to_participant_value(text);
        const char* code_name = qvn_error_code_to_string(static_cast<qvn_error_code>(in.i32()));
        if (code_name == nullptr || std::strncmp(code_name, "QVN_ERROR_", 10) != 0) fail("an error code's name");
        const char* version = qvn_get_version();
        if (version == nullptr || version[0] != 'v') fail("a version without its text");
    }

    void library_views(byte_reader& in) {
        const bool null_handle = in.u8() & 1;
        const qvn_library_configuration got = qvn_get_library_configuration(null_handle ? nullptr : handle);
        const qvn_library_configuration failed{-1, -1, -1, false, -1};
        if (!same(got, null_handle ? failed : config)) fail("the library configuration reads back changed");
        const char* layouts = qvn_get_json_all_room_layouts(null_handle ? nullptr : handle);
        if (layouts == nullptr) fail("no room-layout document");
        if (null_handle) {
            if (std::strcmp(layouts, "{\"error_code\": \"QVN_ERROR_HANDLE_NULL\"}") != 0) fail("a null handle's layouts: %s", layouts);
            return;
        }
        const nlohmann::json value = expect_canonical_json("the room-layout document", layouts);
        if (!value.is_object() || value.contains("error_code")) fail("the room-layout document: %s", layouts);
    }

    void websockets(byte_reader& in, int room) {
        const bool null_handle = in.u8() & 1;
        const qvn_handle h = null_handle ? nullptr : handle;
        const qvn_error_code expected = null_handle ? QVN_ERROR_HANDLE_NULL : QVN_ERROR_INVALID_CONTROL;
        expect_code("qvn_enable_websockets", qvn_enable_websockets(h, in.u8() & 1), {expected});
        std::string storage;
        expect_code("qvn_send_custom_websocket_event",
                    qvn_send_custom_websocket_event(h, room, decode_name(in, storage)), {expected});
    }

    // Another instance, strict or tolerant, from good, missing or broken
    // files and a good or broken configuration; destroyed at once.
    void other_instance(byte_reader& in) {
        if (other_instances == 1) return;  // each costs an instance's set-up
        ++other_instances;
        static memory_file broken_layouts("broken layouts");
        static memory_file broken_websocket("broken websocket");
        static memory_file layouts("layouts of another instance");
        broken_layouts.write("{\"default\": \"none\", \"room_list\": [1, 2");
        broken_websocket.write("{\"port\": \"many\"");
        layouts.write(LAYOUTS);
        const char* const layout_paths[] = {nullptr, layouts.c_str(), "/nonexistent/layouts.json", broken_layouts.c_str()};
        const char* const websocket_paths[] = {nullptr, "/nonexistent/websocket.json", broken_websocket.c_str()};
        const char* layout_path = in.pick(layout_paths);
        const char* websocket_path = in.pick(websocket_paths);
        const bool tolerant = in.u8() & 1;
        qvn_library_configuration c = config;
        const int broken = static_cast<int>(in.below(8));
        switch (broken) {
            case 1: c.output_sampling_rate = 44100; break;
            case 2: c.output_number_channels = 3; break;
            case 3: c.spatial_quality = 9; break;
            case 4: c.output_number_frames = 7; break;
            default: break;
        }
        const bool valid_config = broken < 1 || broken > 4;
        const bool good_files = (layout_path == nullptr || layout_path == layouts.c_str()) && websocket_path == nullptr;
        const bool with_code = in.u8() & 1;
        qvn_error_code code = QVN_ERROR_NONE;
        qvn_handle other = tolerant ? qvn_initialize_library_from_memory(layout_path, websocket_path, with_code ? &code : nullptr, c)
                                    : qvn_initialize_library(layout_path, websocket_path, with_code ? &code : nullptr, c);
        if (other != nullptr && with_code && code != QVN_ERROR_NONE) fail("an instance with code %d", code);
        if (other == nullptr && with_code && code == QVN_ERROR_NONE) fail("no instance and no error");
        if (!valid_config && other != nullptr) fail("an instance with a broken configuration");
        if (valid_config && (tolerant || good_files) && other == nullptr) fail("no instance (%d)", code);
        if (other == nullptr) return;
        expect_code("qvn_create_room", qvn_create_room(other, 1), {QVN_ERROR_NONE});
        expect_code("qvn_destroy_library", qvn_destroy_library(other), {QVN_ERROR_NONE});
    }

    // One function with a null handle: refused first, out-values at their
    // failure values.
    void null_handle(byte_reader& in) {
        int value = 7, other = 7, third = 7;
        char name[4] = "abc";
        qvn_seat seat{1, {1, 1, 1}, {1, 1}};
        qvn_position position{1, 1, 1};
        qvn_heading heading{1, 1};
        qvn_participant_configuration c{1, 1, QVN_PARTICIPANT_REGULAR};
        qvn_error_code code;
        const int which = static_cast<int>(in.below(33));
        const bool null_pointer = in.below(4) == 0;  // the handle is still refused first
        switch (which) {
            case 0: code = qvn_create_room(nullptr, 1); break;
            case 1: code = qvn_destroy_room(nullptr, 1); break;
            case 2: code = qvn_set_room_layout(nullptr, 1, 2); break;
            case 3: code = qvn_get_room_layout(nullptr, 1, null_pointer ? nullptr : &value); break;
            case 4: code = qvn_get_room_count(nullptr, null_pointer ? nullptr : &value); break;
            case 5: code = qvn_add_participant(nullptr, 1, 1, null_pointer ? nullptr : "a", {48000, 1, QVN_PARTICIPANT_REGULAR}); break;
            case 6: code = qvn_remove_participant(nullptr, 1, 1); break;
            case 7: code = qvn_set_participant_seat(nullptr, 1, 1, 1); break;
            case 8: code = qvn_get_participant_seat(nullptr, 1, 1, null_pointer ? nullptr : &seat); break;
            case 9: code = qvn_set_participant_position(nullptr, 1, 1, {0, 0, 0}, {0, 0}); break;
            case 10: code = qvn_get_participant_position(nullptr, 1, 1, &position, null_pointer ? nullptr : &heading); break;
            case 11: code = qvn_get_participant_spherical(nullptr, 1, 1, 2, &value, null_pointer ? nullptr : &other, &third); break;
            case 12: code = qvn_get_processing_delay(nullptr, 1, 1, 2, null_pointer ? nullptr : &value); break;
            case 13: code = qvn_get_participant_count(nullptr, 1, null_pointer ? nullptr : &value); break;
            case 14: code = qvn_get_participant_configuration(nullptr, 1, 1, null_pointer ? nullptr : &c); break;
            case 15: code = qvn_set_participant_state(nullptr, 1, 1, QVN_CONTROL_MUTE_ENABLE, 1); break;
            case 16: code = qvn_set_all_participants_state(nullptr, 1, QVN_CONTROL_MUTE_ENABLE, 1); break;
            case 17: code = qvn_get_participant_state(nullptr, 1, 1, QVN_CONTROL_MUTE_ENABLE, null_pointer ? nullptr : &value); break;
            case 18: code = qvn_set_participant_name(nullptr, 1, 1, null_pointer ? nullptr : "a"); break;
            case 19: code = qvn_get_participant_name(nullptr, 1, 1, null_pointer ? nullptr : name, 4); break;
            case 20: code = qvn_input_audio_short(nullptr, 1, 1, null_pointer ? nullptr : shorts, 480); break;
            case 21: code = qvn_input_audio_float(nullptr, 1, 1, null_pointer ? nullptr : floats, 480); break;
            case 22: code = qvn_input_audio_double(nullptr, 1, 1, null_pointer ? nullptr : doubles, 480); break;
            case 23: code = qvn_output_audio_short(nullptr, 1, 1, null_pointer ? nullptr : shorts); break;
            case 24: code = qvn_output_audio_float(nullptr, 1, 1, null_pointer ? nullptr : out_floats); break;
            case 25: code = qvn_output_audio_double(nullptr, 1, 1, null_pointer ? nullptr : out_doubles); break;
            case 26: code = qvn_flush_data(nullptr, 1, 1); break;
            case 27: code = qvn_add_event_manager(nullptr, null_pointer ? nullptr : &empty_events); break;
            case 28: code = qvn_enable_websockets(nullptr, true); break;
            case 29: code = qvn_send_custom_websocket_event(nullptr, 1, null_pointer ? nullptr : "x"); break;
            case 30: {
                if (qvn_get_json_all_room_layouts(nullptr) == nullptr) fail("no text for a null handle");
                return;
            }
            case 31: {
                const qvn_library_configuration got = qvn_get_library_configuration(nullptr);
                if (got.output_sampling_rate != -1 || got.spatial_quality != -1) fail("a null handle's configuration");
                return;
            }
            default:
                expect_code("qvn_destroy_library", qvn_destroy_library(nullptr), {QVN_ERROR_LIBRARY_NOT_YET_INITIALIZED});
                return;
        }
        expect_code("a call with a null handle", code, {QVN_ERROR_HANDLE_NULL});
        // Every out-pointer that was passed holds its failure value.
        const bool writes_value = which == 3 || which == 4 || which == 12 || which == 13 || which == 17;
        if (writes_value && !null_pointer && value != 0) fail("call %d left %d after a null handle", which, value);
        if (which == 11 && (value != 0 || third != 0 || (!null_pointer && other != 0))) fail("spherical values after a null handle");
        if (which == 8 && !null_pointer && (seat.id != 0 || seat.position.x != 0 || seat.heading.azimuth != 0)) fail("a seat after a null handle");
        if (which == 10 && (position.x != 0 || (!null_pointer && heading.azimuth != 0))) fail("a position after a null handle");
        if (which == 14 && !null_pointer && (c.input_sampling_rate != -1 || c.type != 4)) fail("a configuration after a null handle");
        if (which == 19 && !null_pointer && name[0] != '\0') fail("a name after a null handle");
    }

    // A getter or a call with a pointer argument given NULL with a valid
    // handle: refused before the values are looked at, whatever they are.
    void null_pointer(byte_reader& in, int room, int id) {
        const int other = static_cast<int>(in.below(PARTICIPANTS + 1));
        qvn_position position{1, 1, 1};
        qvn_heading heading{1, 1};
        int value = 7;
        qvn_error_code code;
        const int which = static_cast<int>(in.below(12));
        switch (which) {
            case 0: code = qvn_get_room_layout(handle, room, nullptr); break;
            case 1: code = qvn_get_room_count(handle, nullptr); break;
            case 2: code = qvn_get_participant_seat(handle, room, id, nullptr); break;
            case 3: code = qvn_get_participant_position(handle, room, id, nullptr, &heading); break;
            case 4: code = qvn_get_participant_position(handle, room, id, &position, nullptr); break;
            case 5: code = qvn_get_participant_spherical(handle, room, id, other, &value, nullptr, &value); break;
            case 6: code = qvn_get_processing_delay(handle, room, id, other, nullptr); break;
            case 7: code = qvn_get_participant_count(handle, room, nullptr); break;
            case 8: code = qvn_get_participant_configuration(handle, room, id, nullptr); break;
            case 9: code = qvn_get_participant_state(handle, room, id, QVN_CONTROL_DEVICE, nullptr); break;
            case 10: code = qvn_get_participant_name(handle, room, id, nullptr, 10); break;
            default: code = qvn_add_event_manager(handle, nullptr); break;
        }
        expect_code("a call with a null pointer", code, {QVN_ERROR_DATA_NULL});
        if ((which == 3 && heading.azimuth != 0) || (which == 4 && position.x != 0) || (which == 5 && value != 0))
            fail("call %d left its other out-values after a null pointer", which);
    }

    static void check_heading(const qvn_heading& h) {
        if (h.azimuth < -180 || h.azimuth > 180 || h.elevation < -90 || h.elevation > 90)
            fail("heading {%d, %d}", h.azimuth, h.elevation);
    }

    // One input block: a signal kind, a sample format and a frame count.
    void input(byte_reader& in, int room, int id, const participant_model* p) {
        const int format = static_cast<int>(in.below(3));
        const int kind = static_cast<int>(in.below(12));
        const int right = p ? input_frames(config, p->config.input_sampling_rate) : 480;
        static const int offsets[] = {0, 0, 0, 0, 0, 1, -1, -10000};
        int frames = right + in.pick(offsets);
        if (frames < 0) frames = 1 << 20;  // far too long: refused before anything is read
        const int channels = p ? p->config.input_number_channels : 2;
        const int n = frames > MAX_SAMPLES / 2 ? 1 : frames * channels;
        fill(kind, in.u8(), n);
        qvn_error_code code;
        const bool null_buffer = kind == 11;
        if (format == 0) {
            for (int i = 0; i < n; ++i)
                shorts[i] = static_cast<short>(std::isfinite(floats[i]) ? std::fmax(-32768.0f, std::fmin(32767.0f, floats[i] * 32767.0f)) : 0);
            std::fill(shorts + n, shorts + MAX_SAMPLES, 0);
            code = qvn_input_audio_short(handle, room, id, null_buffer ? nullptr : shorts, frames);
        } else if (format == 1) {
            code = qvn_input_audio_float(handle, room, id, null_buffer ? nullptr : floats, frames);
        } else {
            std::copy(floats, floats + MAX_SAMPLES, doubles);
            code = qvn_input_audio_double(handle, room, id, null_buffer ? nullptr : doubles, frames);
        }
        if (null_buffer) {
            expect_code("qvn_input_audio", code, {QVN_ERROR_DATA_NULL});
            return;
        }
        if (!p) {
            expect_code("qvn_input_audio", code, {lookup_failure(room)});
            return;
        }
        if (frames != right)
            expect_code("qvn_input_audio", code, {QVN_ERROR_DATA_LENGTH});
        else if (p->config.type == QVN_PARTICIPANT_LISTENER_ONLY)
            expect_code("qvn_input_audio", code, {QVN_ERROR_PARTICIPANT_TYPE});
        else
            expect_code("qvn_input_audio", code, {QVN_ERROR_NONE});
    }

    // The first n samples of floats get the signal, the rest zeros.
    void fill(int kind, uint8_t parameter, int n) {
        const float scale = static_cast<float>(parameter) / 255.0f;
        for (int i = 0; i < n; ++i) {
            float v;
            switch (kind) {
                case 0: v = 0.8f * std::sin(0.05f * static_cast<float>(i)); break;
                case 1: v = std::numeric_limits<float>::quiet_NaN(); break;
                case 2: v = (i & 1) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity(); break;
                case 3: v = std::numeric_limits<float>::denorm_min() * static_cast<float>(1 + i % 7); break;
                case 4: v = (i / 24) % 2 ? 1e38f : -1e38f; break;
                case 5: v = 1e-20f; break;
                case 6: v = (i / 48) % 2 ? 1.0f : -1.0f; break;
                case 7: v = 1e14f * std::sin(0.01f * static_cast<float>(i)); break;
                case 8: v = (i % 97 == 0) ? std::numeric_limits<float>::quiet_NaN() : 0.3f * std::sin(0.2f * static_cast<float>(i)); break;
                case 9: v = scale * 1e-38f; break;
                default: v = 0.0f; break;
            }
            floats[i] = v;
        }
        std::fill(floats + n, floats + MAX_SAMPLES, 0.0f);
    }

    void output(byte_reader& in, int room, int id, const participant_model* p) {
        const int format = static_cast<int>(in.below(4));
        const int samples = config.output_number_frames * config.output_number_channels;
        qvn_error_code code;
        for (int i = 0; i < MAX_SAMPLES; ++i) out_floats[i] = out_doubles[i] = 7.0;
        if (format == 3) {
            code = qvn_output_audio_float(handle, room, id, nullptr);
        } else if (format == 0) {
            code = qvn_output_audio_short(handle, room, id, shorts);
        } else if (format == 1) {
            code = qvn_output_audio_float(handle, room, id, out_floats);
        } else {
            code = qvn_output_audio_double(handle, room, id, out_doubles);
        }
        if (format == 3) {
            expect_code("qvn_output_audio", code, {QVN_ERROR_DATA_NULL});
            return;
        }
        if (!p) {
            expect_code("qvn_output_audio", code, {lookup_failure(room)});
            return;
        }
        if (p->config.type == QVN_PARTICIPANT_SOURCE_ONLY) {
            expect_code("qvn_output_audio", code, {QVN_ERROR_PARTICIPANT_TYPE});
            return;
        }
        expect_code("qvn_output_audio", code, {QVN_ERROR_NONE, QVN_ERROR_NO_INPUT_AUDIO});
        int bypass = 0;
        qvn_get_participant_state(handle, room, id, QVN_CONTROL_STEREO_BYPASS_ENABLE, &bypass);
        if (format == 1) check_samples(out_floats, samples, bypass != 0, code);
        if (format == 2) check_samples(out_doubles, samples, bypass != 0, code);
    }

    template <class T>
    static void check_samples(const T* x, int n, bool bypass, qvn_error_code code) {
        for (int i = 0; i < n; ++i) {
            if (!std::isfinite(x[i])) fail("output sample %d is %g", i, static_cast<double>(x[i]));
            if (!bypass && std::fabs(x[i]) > 1.0) fail("output sample %d is %g without bypass", i, static_cast<double>(x[i]));
            if (code == QVN_ERROR_NO_INPUT_AUDIO && x[i] != 0) fail("no input audio but sample %d is %g", i, static_cast<double>(x[i]));
        }
    }

    // Every other talker of room 0 sends ordinary audio (a quiet tone) while
    // the witness sends its 48 kHz tone, block by block, until the witness's
    // listener has heard the tone in HEARD_BLOCKS blocks in a row. Their
    // blocks still queued from the calls before are dropped first: a talker
    // that sent more blocks than the listeners took is heard that many blocks
    // late (up to a full queue, half a second), so its earlier audio, hostile
    // or not, would still be playing. After the flush the tone comes through
    // in the first block, unless the listener's limiter is still releasing a
    // peak the others left in their chains (a mix sample of up to 1e30 takes
    // some 150 ms at its 10 ms release) or gain controls are recovering:
    // MAX_BLOCKS, 0.3 to 0.6 s, leaves room for that. With `to_the_end`
    // every block is rendered and the last HEARD_BLOCKS must be heard: the
    // witness must also stay audible, not only come through once.
    void witness_check(bool to_the_end) {
        const int out_samples = config.output_number_frames * config.output_number_channels;
        const int witness_frames = input_frames(config, 48000);
        for (const auto& [id, model] : rooms[0])
            expect_code("qvn_flush_data", qvn_flush_data(handle, 0, id), {QVN_ERROR_NONE});
        constexpr int MAX_BLOCKS = 30;
        constexpr int HEARD_BLOCKS = 2;
        // The tone alone would come out near 0.18 rms; a limiter working on
        // the others' loudest moments may take some of it, silence may not.
        constexpr double HEARD_RMS = 0.01;
        int heard = 0;
        double loudest = 0;
        for (int block = 0; block < MAX_BLOCKS && (to_the_end || heard < HEARD_BLOCKS); ++block) {
            for (int i = 0; i < witness_frames; ++i)
                floats[i] = 0.25f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(block * witness_frames + i) / 48000.0f);
            expect_code("witness input", qvn_input_audio_float(handle, 0, WITNESS_TALKER, floats, witness_frames),
                        {QVN_ERROR_NONE});
            for (const auto& [id, model] : rooms[0]) {
                if (model.config.type == QVN_PARTICIPANT_LISTENER_ONLY) continue;
                const int frames = input_frames(config, model.config.input_sampling_rate);
                const int n = frames * model.config.input_number_channels;
                for (int i = 0; i < n; ++i) other[i] = 0.05f * std::sin(0.07f * static_cast<float>(i));
                qvn_input_audio_float(handle, 0, id, other, frames);
            }
            for (const auto& [id, model] : rooms[0]) {
                if (model.config.type == QVN_PARTICIPANT_SOURCE_ONLY) continue;
                const qvn_error_code code = qvn_output_audio_float(handle, 0, id, out_floats);
                int bypass = 0;
                qvn_get_participant_state(handle, 0, id, QVN_CONTROL_STEREO_BYPASS_ENABLE, &bypass);
                check_samples(out_floats, out_samples, bypass != 0, code);
            }
            const qvn_error_code code = qvn_output_audio_float(handle, 0, WITNESS_LISTENER, out_floats);
            expect_code("witness output", code, {QVN_ERROR_NONE, QVN_ERROR_NO_INPUT_AUDIO});
            check_samples(out_floats, out_samples, false, code);
            double energy = 0;
            for (int i = 0; i < out_samples; ++i) energy += static_cast<double>(out_floats[i]) * out_floats[i];
            const double rms = std::sqrt(energy / out_samples);
            heard = rms >= HEARD_RMS ? heard + 1 : 0;
            loudest = std::fmax(loudest, rms);
        }
        if (heard < HEARD_BLOCKS)
            fail("the witness is not heard in %d blocks in a row %s %d blocks (loudest block rms %g)", HEARD_BLOCKS,
                 to_the_end ? "at the end of" : "within", MAX_BLOCKS, loudest);
    }

    qvn_library_configuration config;
    qvn_handle handle = nullptr;
    std::map<int, room_model> rooms;
    int registered = 0;
    int audio_calls = 0;  // audio calls of the current input
    int other_instances = 0;  // instances of other_instance in the current input
    bool built_with_override = false;  // an instance built under an override in the current input
    short shorts[MAX_SAMPLES];
    float floats[MAX_SAMPLES];
    double doubles[MAX_SAMPLES];
    float out_floats[MAX_SAMPLES];
    double out_doubles[MAX_SAMPLES];
    float other[MAX_SAMPLES];
    float other_floats[MAX_SAMPLES];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static checking_log log;
    // Instances of the configurations used last, most recent first: libFuzzer
    // picks its next input from anywhere in the corpus, so consecutive inputs
    // seldom share a configuration, and building an instance (and the
    // witness) for nearly every input would cost more than the calls.
    constexpr size_t KEPT_SESSIONS = 24;
    static std::vector<std::unique_ptr<session>> sessions;
    byte_reader in(data, size);
    const qvn_library_configuration config = decode_configuration(in);
    auto it = sessions.begin();
    while (it != sessions.end() && !same((*it)->get_config(), config)) ++it;
    if (it == sessions.end()) {
        keep_spectra_for(config);
        if (sessions.size() == KEPT_SESSIONS) sessions.pop_back();
        sessions.insert(sessions.begin(), std::make_unique<session>(config));
    } else {
        std::rotate(sessions.begin(), it, it + 1);
    }
    session& current = *sessions.front();
    reset_process_switches();
    current.read_state();
    // One input in 32 (by content, so a reproducer does the same) renders
    // the witness check to its end.
    current.run(in, sampled(data, size, 32));
    reset_process_switches();
    return 0;
}
