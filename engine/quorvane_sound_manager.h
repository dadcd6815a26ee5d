// The library instance behind a qvn_handle: its configuration, room layouts,
// rooms, event managers, websocket endpoint and the shared spectra.
//
// Locking: manager_mutex is the first lock of the engine. Room creation and
// destruction, layout changes and event-manager registration take it
// exclusively; every other room and participant operation shares it.
#ifndef QUORVANE_SOUND_MANAGER_H
#define QUORVANE_SOUND_MANAGER_H

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tsl/robin_map.h>

#include "engine/quorvane.h"
#include "engine/quorvane_common_object.h"

class quorvane_room;
class quorvane_room_layout;
class qvn_websocket_server;

class quorvane_sound_manager {
public:
    // Largest room-layout file read, in bytes: far above any real document
    // (a layout with a thousand seats takes some 30 kB), and low enough that
    // its parsed form stays a modest share of memory.
    static constexpr std::size_t MAX_ROOM_LAYOUT_FILE_BYTES = 8u << 20;

    // Strict (tolerant == false): every fault of the named files is fatal.
    // Tolerant: faults fall back to the built-in layout and no server.
    // Either file is read only when it is a regular file (a FIFO is refused,
    // never waited on) of a bounded size whose JSON nests no deeper than
    // QVN_MAX_JSON_DOCUMENT_DEPTH.
    // Throws quorvane_exception with the code to report.
    quorvane_sound_manager(const char* room_layout_path, const char* websocket_config_path,
                           qvn_library_configuration config, bool tolerant);
    ~quorvane_sound_manager();

    quorvane_sound_manager(const quorvane_sound_manager&) = delete;
    quorvane_sound_manager& operator=(const quorvane_sound_manager&) = delete;

    // Builds room_layouts from room_layout_document, sets default_layout and
    // writes room_layout_dump.
    void init_room_layouts();

    const qvn_library_configuration& get_configuration() const { return common.library_configuration; }
    const char* get_room_layout_dump() const { return room_layout_dump.c_str(); }
    const std::vector<quorvane_room_layout*>& get_room_layouts() const { return room_layouts; }
    quorvane_room_layout* get_default_layout() const { return default_layout; }
    const quorvane_common_object& get_common() const { return common; }
    qvn_websocket_server* get_websocket_server() const { return websocket_server; }

    // Operations behind the flat interface. Each takes manager_mutex (shared,
    // or exclusive where noted), calls the room, fires the event managers and
    // logs its INFO line on success; a failure is thrown as
    // quorvane_exception before any event.
    void create_room(int room_id);   // exclusive
    void destroy_room(int room_id);  // exclusive
    void set_room_layout(int room_id, int layout_id);  // exclusive
    int get_room_layout(int room_id);
    int get_room_count();
    void add_participant(int room_id, int participant_id, const char* name, qvn_participant_configuration config);
    void remove_participant(int room_id, int participant_id);
    void set_participant_seat(int room_id, int participant_id, int seat_number);
    qvn_seat get_participant_seat(int room_id, int participant_id);
    void set_participant_position(int room_id, int participant_id, qvn_position position, qvn_heading heading);
    qvn_position get_participant_position(int room_id, int participant_id);
    qvn_heading get_participant_heading(int room_id, int participant_id);
    void get_participant_spherical(int room_id, int listener_id, int source_id, int* azimuth, int* elevation,
                                   int* distance);
    // Delay from the talker's input to the listener's output, in output
    // samples (see qvn_get_processing_delay).
    int get_processing_delay(int room_id, int talker_id, int listener_id);
    int get_participant_count(int room_id);
    qvn_participant_configuration get_participant_configuration(int room_id, int participant_id);
    void set_participant_state(int room_id, int participant_id, qvn_audio_control control, int value);
    void set_all_participants_state(int room_id, qvn_audio_control control, int value);
    int get_participant_state(int room_id, int participant_id, qvn_audio_control control);
    void set_participant_name(int room_id, int participant_id, const char* name);
    void get_participant_name(int room_id, int participant_id, char* name, int length);
    // Audio: shared lock and a room lookup on top of the room's own work.
    void input_audio(int room_id, int participant_id, const void* input, int frames, quorvane_data_type type);
    int output_audio(int room_id, int participant_id, void* output, quorvane_data_type type);
    void flush_audio(int room_id, int participant_id);
    void add_event_manager(qvn_event_manager_t* event_manager);  // exclusive

    // Lookups; the caller holds manager_mutex.
    quorvane_room* get_room(int room_id) const;
    quorvane_room_layout* get_room_layout_by_id(int layout_id) const;
    bool room_exists(int room_id) const;

private:
    void check_configuration(const qvn_library_configuration& config) const;
    void load_room_layouts_strict(const char* room_layout_path);
    void load_room_layouts_tolerant(const char* room_layout_path);
    void build_websocket_server(const char* websocket_config_path, bool tolerant);
    void derive_sizes();
    void clear_room_layouts();
    // Calls one callback of every registered event manager, in order.
    template <class Callback, class... Args>
    void fire(Callback qvn_event_manager_t::*callback, Args... args) const;

    std::vector<qvn_event_manager_t*> event_managers;  // guarded by manager_mutex
    qvn_websocket_server* websocket_server = nullptr;
    std::vector<quorvane_room_layout*> room_layouts;
    quorvane_room_layout* default_layout = nullptr;
    tsl::robin_map<int, quorvane_room*> rooms;  // guarded by manager_mutex
    mutable std::shared_mutex manager_mutex;
    nlohmann::json room_layout_document;
    std::string room_layout_dump;
    quorvane_common_object common;
};

// The built-in room-layout document used when no file is named or it fails.
nlohmann::json quorvane_fallback_room_layout_document();

#endif  // QUORVANE_SOUND_MANAGER_H
