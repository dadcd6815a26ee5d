// Fuzzes the websocket configuration file: the input is the file's text.
// The server built from it directly must either hold exactly what the
// document says or refuse with the engine's or the JSON library's error;
// the strict initialisation must succeed or refuse with a code, the tolerant
// one must always succeed. No log line may show the file's secrets: the seeds
// carry the marker "zqxj" in their passphrase and authentication value, and
// whatever the fuzzer makes of them, the marker must never reach the log.
#include <cmath>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/quorvane_exception.h"
#include "tests/fuzz/fuzz_support.h"
#include "websocket/qvn_websocket_server.h"

using namespace qvn_fuzz;

namespace {

constexpr qvn_library_configuration CONFIG{16000, 160, 1, false, 1};
const char* const SECRET_MARKER = "zqxj";

const char* const TEXT_KEYS[] = {"cert_file_name", "dh_params_file_name", "key_file_name",
                                 "passphrase",     "authentification_key", "authentification_value"};

std::string field(const qvn_websocket_config& config, const std::string& key) {
    if (key == "cert_file_name") return config.cert_file_name;
    if (key == "dh_params_file_name") return config.dh_params_file_name;
    if (key == "key_file_name") return config.key_file_name;
    if (key == "passphrase") return config.passphrase;
    if (key == "authentification_key") return config.authentification_key;
    return config.authentification_value;
}

// A server that came up holds the document's values.
void check_server(const qvn_websocket_server& server, const std::string& text) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        fail("a server came up from text the JSON library refuses: %s", e.what());
    }
    const qvn_websocket_config& config = server.get_configuration();
    if (config.port < 0 || config.port > 65535) fail("port %d", config.port);
    // Ports outside 0..65535 are refused rather than wrapped; a fraction is
    // truncated and a boolean reads as 1 or 0.
    const nlohmann::json& port = document.at("port");
    const double expected = port.is_boolean() ? (port.get<bool>() ? 1.0 : 0.0) : std::trunc(port.get<double>());
    if (static_cast<double>(config.port) != expected) fail("port %d read wrongly", config.port);
    for (const char* key : TEXT_KEYS)
        if (field(config, key) != document.at(key).get<std::string>()) fail("%s read wrongly", key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static checking_log log;
    static memory_file file("websocket_config");
    keep_spectra_for(CONFIG);
    const std::string text(reinterpret_cast<const char*>(data), size);
    file.write(text);
    log.secret = text.find(SECRET_MARKER) != std::string::npos ? SECRET_MARKER : "";

    bool built = false;
    try {
        qvn_websocket_server server(file.c_str());
        built = true;
        check_server(server, text);
    } catch (const quorvane_exception& e) {
        if (e.code != QVN_ERROR_WEBSOCKET_CONFIGURATION) fail("the server refused with code %d", e.code);
    } catch (const nlohmann::json::exception&) {
        // Parse and type errors: the sound manager turns them into a code.
    }

    qvn_error_code code = QVN_ERROR_HANDLE_NULL;
    qvn_handle strict = qvn_initialize_library(nullptr, file.c_str(), &code, CONFIG);
    expect_code("qvn_initialize_library", code, {QVN_ERROR_NONE, QVN_ERROR_WEBSOCKET_CONFIGURATION});
    if ((strict != nullptr) != built) fail("the strict initialisation disagrees with the server (%d)", code);
    if (strict) expect_code("qvn_destroy_library", qvn_destroy_library(strict), {QVN_ERROR_NONE});

    code = QVN_ERROR_HANDLE_NULL;
    qvn_handle tolerant = qvn_initialize_library_from_memory(nullptr, file.c_str(), &code, CONFIG);
    expect_code("qvn_initialize_library_from_memory", code, {QVN_ERROR_NONE});
    if (tolerant == nullptr) fail("the tolerant initialisation gave no handle");
    expect_code("qvn_destroy_library", qvn_destroy_library(tolerant), {QVN_ERROR_NONE});
    return 0;
}
