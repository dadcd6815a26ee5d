#include "websocket/qvn_websocket_server.h"

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/quorvane_exception.h"

namespace {

[[noreturn]] void missing_key(const char* key) {
    throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_WEBSOCKET_CONFIGURATION,
                             "The websocket configuration parameter '%s' is either missing or invalid.", key);
}

// A port is a whole number of 0..65535 (a fraction is truncated, booleans read
// as 1 and 0); anything outside is refused instead of wrapped.
int read_port(const nlohmann::json& value) {
    double port = 0;
    if (value.is_number_unsigned()) {
        const auto v = value.get<unsigned long long>();
        port = v > 65535ull ? 65536.0 : static_cast<double>(v);
    } else if (value.is_number_integer()) {
        port = static_cast<double>(value.get<long long>());
    } else if (value.is_number_float()) {
        port = std::trunc(value.get<double>());
    } else {
        port = value.get<bool>();  // any other type raises the JSON library's type error
    }
    if (!(port >= 0.0 && port <= 65535.0)) missing_key("port");
    return static_cast<int>(port);
}

std::string read_text(const nlohmann::json& document, const char* key) {
    if (!document.is_object() || !document.contains(key)) missing_key(key);
    return document.at(key).get<std::string>();
}

}  // namespace

qvn_websocket_server::qvn_websocket_server(const char* configuration_path) : qvn_event_manager_t{} {
    if (!configuration_path)
        throw quorvane_exception(QVN_LOG_WARNING, QVN_ERROR_INVALID_VALUE,
                                 "You disabled the websocket server by using NULL for the websocket config file path.");
    std::ifstream file(configuration_path);
    if (!file.is_open())
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_FILE_NOT_FOUND,
                                 "%s does not exist. Please check if the path to your websocket configuration file is correct.",
                                 configuration_path);
    const nlohmann::json document = nlohmann::json::parse(file);
    if (!document.is_object() || !document.contains("port")) missing_key("port");
    configuration.port = read_port(document.at("port"));
    configuration.cert_file_name = read_text(document, "cert_file_name");
    configuration.dh_params_file_name = read_text(document, "dh_params_file_name");
    configuration.key_file_name = read_text(document, "key_file_name");
    configuration.passphrase = read_text(document, "passphrase");
    configuration.authentification_key = read_text(document, "authentification_key");
    configuration.authentification_value = read_text(document, "authentification_value");
}

qvn_websocket_server::~qvn_websocket_server() = default;

void qvn_websocket_server::run() {}
void qvn_websocket_server::run_threaded_function() {}
void qvn_websocket_server::stop() {}
void qvn_websocket_server::broadcast_message(std::string) {}
void qvn_websocket_server::process_audio_file(int, int, std::string) {}
