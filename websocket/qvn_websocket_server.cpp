/*
 * Reads the websocket endpoint's JSON configuration, turns each engine event callback into an
 * event text passed to broadcast_message, and answers each incoming request with a fresh command
 * handler. The constructor throws quorvane_exception when the path is null, the file cannot be
 * read, the text is not JSON or is too deep, the port is outside 0..65535, or any of the six text
 * members is absent or not a string. An object therefore exists only with a complete
 * configuration. play_demo_track compares a WAVE file's rate and channel count with the
 * participant's configuration, which it reads through manager.
 */
#include "websocket/qvn_websocket_server.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "engine/quorvane_exception.h"
#include "engine/quorvane_file_reader.h"
#include "engine/quorvane_json_document.h"
#include "engine/quorvane_logger.h"
#include "websocket/quorvane_audio_file.h"
#include "websocket/qvn_websocket_command_handler.h"
#include "websocket/qvn_websocket_events.h"

namespace {

// Both an absent key and an out-of-range port end here. [[noreturn]] lets callers use it inside a
// condition without a return after it.
[[noreturn]] void missing_key(const char* key) {
    throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_WEBSOCKET_CONFIGURATION,
                             "The websocket configuration parameter '%s' is either missing or invalid.", key);
}

// Names the JSON type of a value the way a user writes it in the file.
const char* json_type_name(const nlohmann::json& value) {
    // The default branch covers every remaining type, including the integer, unsigned and floating
    // number kinds.
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::object: return "an object";
        case nlohmann::json::value_t::boolean: return "a boolean";
        default: return "a number";
    }
}

// The parser's own message quotes the bytes around the error, which may be
// part of a passphrase: only the kind of error and its position are kept.
[[noreturn]] void not_json(const char* path, const nlohmann::json::parse_error& e) {
    std::string kind = e.what();
    const size_t last_read = kind.find("; last read");
    if (last_read != std::string::npos) kind.erase(last_read);
    const size_t tag_end = kind.find("] ");
    if (tag_end != std::string::npos) kind.erase(0, tag_end + 2);
    const size_t description = kind.find(": ");
    if (description != std::string::npos) kind.erase(0, description + 2);
    throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_WEBSOCKET_CONFIGURATION,
                             "The websocket configuration file %s is not valid JSON: %s at byte %zu.", path,
                             kind.c_str(), static_cast<size_t>(e.byte));
}

// A port is a whole number of 0..65535 (a fraction is truncated, booleans read
// as 1 and 0); anything outside is refused instead of wrapped.
int read_port(const nlohmann::json& value) {
    // A double holds every number kind, so one range check below serves all of them.
    double port = 0;
    if (value.is_number_unsigned()) {
        const auto v = value.get<unsigned long long>();
        // Any unsigned value above 65535 is pinned to 65536 so the range check refuses it. For
        // example, 70000 becomes 65536 and is refused.
        port = v > 65535ull ? 65536.0 : static_cast<double>(v);
    } else if (value.is_number_integer()) {
        // Negative integers stay negative and fail the range check. For example, -1 is refused.
        port = static_cast<double>(value.get<long long>());
    } else if (value.is_number_float()) {
        // A fraction is cut toward zero: 443.7 gives 443.
        port = std::trunc(value.get<double>());
    } else if (value.is_boolean()) {
        // true gives port 1 and false gives port 0.
        port = value.get<bool>();
    } else {
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_WEBSOCKET_CONFIGURATION,
                                 "The websocket configuration parameter 'port' must be a number from 0 to 65535, "
                                 "not %s.",
                                 json_type_name(value));
    }
    // The test is written as a negated range, so every value outside 0..65535 reaches missing_key
    // and is named as invalid.
    if (!(port >= 0.0 && port <= 65535.0)) missing_key("port");
    return static_cast<int>(port);
}

std::string read_text(const nlohmann::json& document, const char* key) {
    // Checking contains before at means at never throws its own out_of_range. Every missing member
    // is reported with the configuration error code instead.
    if (!document.is_object() || !document.contains(key)) missing_key(key);
    const nlohmann::json& value = document.at(key);
    // The message names the key and the JSON type but never the value, so a passphrase of the
    // wrong type is not echoed.
    if (!value.is_string())
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_WEBSOCKET_CONFIGURATION,
                                 "The websocket configuration parameter '%s' must be a string, not %s.", key,
                                 json_type_name(value));
    return value.get<std::string>();
}

}  // namespace

// The event-manager base is value-initialised before any configuration member is filled.
qvn_websocket_server::qvn_websocket_server(const char* configuration_path) : qvn_event_manager_t{} {
    // A null path is the documented way to turn the server off. It is reported at WARNING with
    // QVN_ERROR_INVALID_VALUE, distinct from every read failure below.
    if (!configuration_path)
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_VALUE,
                                 "You disabled the websocket server by using NULL for the websocket config file path.");
    // Never waits on a FIFO; a directory, a device or a file too large for
    // a configuration is refused before it is read.
    std::string text;
    std::string reason;
    bool opened = false;
    const qvn_error_code read = quorvane_read_regular_file(configuration_path, "a websocket configuration file", 0,
                                                           MAX_CONFIGURATION_FILE_BYTES, &text, &reason, &opened);
    // FILE_NOT_FOUND without opened means the path does not exist.
    if (read == QVN_ERROR_FILE_NOT_FOUND && !opened)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_FILE_NOT_FOUND,
                                 "%s does not exist. Please check if the path to your websocket configuration file is correct.",
                                 configuration_path);
    // FILE_NOT_FOUND after the file was opened means it exists but could not be read. The reader's
    // reason is added to the message.
    if (read == QVN_ERROR_FILE_NOT_FOUND)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_FILE_NOT_FOUND,
                                 "%s cannot be read: %s. Please check if the path to your websocket configuration file "
                                 "is correct.",
                                 configuration_path, reason.c_str());
    // Every other read failure is reported as a configuration error with the reader's reason.
    if (read != QVN_ERROR_NONE)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_WEBSOCKET_CONFIGURATION,
                                 "The websocket configuration file %s cannot be read: %s.", configuration_path,
                                 reason.c_str());
    nlohmann::json document;
    try {
        // Two kinds of failure are caught: malformed text and nesting deeper than the parser
        // allows. Both are reported as invalid JSON with a byte position.
        document = quorvane_parse_json_document(text);
    } catch (const nlohmann::json::parse_error& e) {
        // not_json never returns, so document is never used unparsed.
        not_json(configuration_path, e);
    } catch (const quorvane_json_too_deep& e) {
        // Deeper than any configuration: refused like other malformed text.
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_WEBSOCKET_CONFIGURATION,
                                 "The websocket configuration file %s is not valid JSON: %s at byte %zu.",
                                 configuration_path, e.what(), e.byte);
    }
    // The port is checked first and separately because read_port takes the value alone, not the
    // document.
    if (!document.is_object() || !document.contains("port")) missing_key("port");
    // Members are read in this order and the first failure throws. The fields already filled are
    // abandoned with the object.
    configuration.port = read_port(document.at("port"));
    configuration.cert_file_name = read_text(document, "cert_file_name");
    configuration.dh_params_file_name = read_text(document, "dh_params_file_name");
    configuration.key_file_name = read_text(document, "key_file_name");
    // Error messages from read_text name only the key, so the passphrase never appears in a log.
    configuration.passphrase = read_text(document, "passphrase");
    configuration.authentification_key = read_text(document, "authentification_key");
    configuration.authentification_value = read_text(document, "authentification_value");
}

qvn_websocket_server::~qvn_websocket_server() = default;

// Each event callback builds its text in qvn_websocket_events and passes it to broadcast_message,
// with no other work.
void qvn_websocket_server::create_room_event(int room_id) {
    broadcast_message(qvn_websocket_events::create_room(room_id));
}

void qvn_websocket_server::destroy_room_event(int room_id) {
    broadcast_message(qvn_websocket_events::destroy_room(room_id));
}

void qvn_websocket_server::add_participant_event(int room_id, int participant_id, const char* name,
                                                 qvn_participant_configuration configuration) {
    // Only this event passes manager, because its text includes the participant's seat and control
    // values read from the engine.
    broadcast_message(qvn_websocket_events::add_participant(manager, room_id, participant_id, name, configuration));
}

void qvn_websocket_server::remove_participant_event(int room_id, int participant_id) {
    broadcast_message(qvn_websocket_events::remove_participant(room_id, participant_id));
}

void qvn_websocket_server::set_participant_seat_event(int room_id, int participant_id, qvn_seat seat) {
    broadcast_message(qvn_websocket_events::set_participant_seat(room_id, participant_id, seat));
}

void qvn_websocket_server::set_participant_position_event(int room_id, int participant_id, qvn_position position,
                                                          qvn_heading heading) {
    broadcast_message(qvn_websocket_events::set_participant_position(room_id, participant_id, position, heading));
}

void qvn_websocket_server::set_participant_state_event(int room_id, int participant_id, qvn_audio_control control,
                                                       int value) {
    broadcast_message(qvn_websocket_events::set_participant_state(room_id, participant_id, control, value));
}

void qvn_websocket_server::set_all_participants_state_event(int room_id, qvn_audio_control control, int value) {
    broadcast_message(qvn_websocket_events::set_all_participants_state(room_id, control, value));
}

void qvn_websocket_server::set_room_layout_event(int room_id, int layout_id) {
    broadcast_message(qvn_websocket_events::set_room_layout(room_id, layout_id));
}

void qvn_websocket_server::set_name_event(int room_id, int participant_id, const char* name) {
    broadcast_message(qvn_websocket_events::set_name(room_id, participant_id, name));
}

void qvn_websocket_server::custom_event(int room_id, const char* message) {
    broadcast_message(qvn_websocket_events::custom(room_id, message));
}

std::string qvn_websocket_server::parse_incoming_message(std::string request, bool* flag) {
    // A temporary handler per request means no request state carries over to the next. flag is
    // passed through unchanged.
    return qvn_websocket_command_handler(*this).handle(request, flag);
}

qvn_error_code qvn_websocket_server::play_demo_track(int room_id, int participant_id, std::string file_path) {
    uint32_t file_rate = 0;
    uint16_t file_channels = 0;
    {
        quorvane_audio_file file;
        // Every load failure is logged as a missing file and returns QVN_ERROR_INVALID_VALUE.
        if (!file.load(file_path)) {
            qvn_logger::get_logger()->log(QVN_LOG_ERROR, "The file %s does not exist", file_path.c_str());
            return QVN_ERROR_INVALID_VALUE;
        }
        // Only a WAVE header says where the rate and the channel count are;
        // any other file is refused like a missing one, so a command cannot
        // learn anything about files that are not audio.
        if (!file.is_wave()) {
            qvn_logger::get_logger()->log(QVN_LOG_ERROR, "The file %s is not a WAVE file", file_path.c_str());
            return QVN_ERROR_INVALID_VALUE;
        }
        file_rate = file.sample_rate();
        file_channels = file.channel_count();
    }

    qvn_participant_configuration participant{};
    // An unknown room or participant returns the interface's own code unchanged, before any
    // comparison.
    const qvn_error_code code = qvn_get_participant_configuration(manager, room_id, participant_id, &participant);
    if (code != QVN_ERROR_NONE) return code;

    // Widening to long long compares the unsigned file rate with the signed configured rate
    // without wrapping. For example, a 44100 file for a participant set to 48000 returns
    // QVN_ERROR_SAMPLE_RATE.
    if (static_cast<long long>(file_rate) != participant.input_sampling_rate) {
        qvn_logger::get_logger()->log(QVN_LOG_ERROR, "File %s is sampled at %u but participant %i requires a rate of %i",
                                      file_path.c_str(), static_cast<unsigned>(file_rate), participant_id,
                                      participant.input_sampling_rate);
        return QVN_ERROR_SAMPLE_RATE;
    }
    // The rate is checked first, so a file wrong in both rate and channels reports
    // QVN_ERROR_SAMPLE_RATE.
    if (static_cast<int>(file_channels) != participant.input_number_channels) {
        qvn_logger::get_logger()->log(QVN_LOG_ERROR,
                                      "The file %s has %i channels but participant %i requies %i channel input",
                                      file_path.c_str(), static_cast<int>(file_channels), participant_id,
                                      participant.input_number_channels);
        return QVN_ERROR_NUM_CHANNELS;
    }
    // QVN_ERROR_NONE is returned only when the file loaded, is WAVE, and matches both the rate and
    // the channel count.
    return QVN_ERROR_NONE;
}

void qvn_websocket_server::run() {}
void qvn_websocket_server::run_threaded_function() {}
void qvn_websocket_server::stop() {}
void qvn_websocket_server::broadcast_message(std::string) {}
void qvn_websocket_server::process_audio_file(int, int, std::string) {}
