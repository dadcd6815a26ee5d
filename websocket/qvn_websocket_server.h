// The library instance's JSON control endpoint. It holds its configuration and
// the handle of its instance; it has no network transport, so run, stop and
// the other transport operations do nothing.
#ifndef QVN_WEBSOCKET_SERVER_H
#define QVN_WEBSOCKET_SERVER_H

#include <string>

#include "engine/quorvane.h"
#include "websocket/qvn_websocket_config.h"

class quorvane_sound_manager;

class qvn_websocket_server : public qvn_event_manager_t {
public:
    // Reads the configuration file. Throws quorvane_exception for a null
    // path (-9990), a file that cannot be opened (-9980), a missing key or a
    // port outside 0..65535 (-9979); the JSON library's parse and type errors
    // pass through.
    explicit qvn_websocket_server(const char* configuration_path);
    ~qvn_websocket_server();

    qvn_websocket_server(const qvn_websocket_server&) = delete;
    qvn_websocket_server& operator=(const qvn_websocket_server&) = delete;

    // Transport operations: no transport exists, so they return at once.
    void run();
    void run_threaded_function();
    void stop();
    void broadcast_message(std::string message);
    void process_audio_file(int room_id, int participant_id, std::string file_path);

    const qvn_websocket_config& get_configuration() const { return configuration; }

    quorvane_sound_manager* manager = nullptr;  // set by the owning instance

private:
    qvn_websocket_config configuration;
};

#endif  // QVN_WEBSOCKET_SERVER_H
