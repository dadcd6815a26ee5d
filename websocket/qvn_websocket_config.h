// Settings of the websocket control endpoint, read from its JSON file. Only
// stored: the engine contains no network transport that would use them.
#ifndef QVN_WEBSOCKET_CONFIG_H
#define QVN_WEBSOCKET_CONFIG_H

#include <string>

struct qvn_websocket_config {
    int port = 0;  // 0..65535
    std::string cert_file_name;
    std::string dh_params_file_name;
    std::string key_file_name;
    std::string passphrase;              // secret: never logged
    std::string authentification_key;
    std::string authentification_value;  // secret: never logged
};

#endif  // QVN_WEBSOCKET_CONFIG_H
