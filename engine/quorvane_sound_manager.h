// The library instance behind a qvn_handle: its configuration, room layouts,
// rooms, event managers, websocket endpoint and the shared spectra.
//
// Locking: manager_mutex is the first lock of the engine. Room creation and
// destruction, layout changes and event-manager registration take it
// exclusively; every other room and participant operation shares it.
#ifndef QUORVANE_SOUND_MANAGER_H
#define QUORVANE_SOUND_MANAGER_H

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
    // Strict (tolerant == false): every fault of the named files is fatal.
    // Tolerant: faults fall back to the built-in layout and no server.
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

    // OPERATIONS

private:
    void check_configuration(const qvn_library_configuration& config) const;
    void load_room_layouts_strict(const char* room_layout_path);
    void load_room_layouts_tolerant(const char* room_layout_path);
    void build_websocket_server(const char* websocket_config_path, bool tolerant);
    void derive_sizes();
    void clear_room_layouts();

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
