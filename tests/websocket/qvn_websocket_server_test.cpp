/*
 * Tests how the qvn_websocket_server constructor reads its JSON configuration file: which keys it
 * takes, which documents it refuses with which quorvane_exception code, and the exact log lines it
 * writes for each refusal. write_temp puts each document in a fresh temporary file, and code_of
 * turns construction into a single error code, so cases can be listed in tables. Other tests
 * require that log lines never quote the file's text. They also check that nesting deeper than
 * QVN_MAX_JSON_DOCUMENT_DEPTH and files larger than MAX_CONFIGURATION_FILE_BYTES are refused, and
 * that the nesting check also works on a small stack.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/quorvane_exception.h"
#include "engine/quorvane_json_document.h"
#include "tests/support/log_capture.h"
#include "tests/support/small_stack.h"
#include "websocket/qvn_websocket_server.h"

namespace {
// mkstemp fills in the X's with a unique name and creates the file. The descriptor is closed and
// the text written through ofstream, and every caller removes the file when done.
std::string write_temp(const std::string& text) {
    char name[] = "/tmp/qvn_ws_XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    std::ofstream(name) << text;
    return name;
}

// Holds all seven keys plus one unknown key, which the reader accepts and ignores. Tests change
// single members of it to build their cases.
const char* FULL =
    R"({"port": 8080, "cert_file_name": "c.pem", "dh_params_file_name": "dh.pem", "key_file_name": "k.pem",
        "passphrase": "hunter2", "authentification_key": "k", "authentification_value": "v", "other": 1})";

// The server is built and dropped at once. Acceptance gives QVN_ERROR_NONE, and any refusal gives
// the code carried by the exception.
int code_of(const char* path) {
    try {
        qvn_websocket_server server(path);
        return QVN_ERROR_NONE;
    } catch (const quorvane_exception& e) {
        return e.code;
    }
}
}  // namespace

TEST(WebsocketConfiguration, ReadsAllSevenKeys) {
    log_capture log;
    const std::string path = write_temp(FULL);
    qvn_websocket_server server(path.c_str());
    const qvn_websocket_config& config = server.get_configuration();
    EXPECT_EQ(config.port, 8080);
    EXPECT_EQ(config.cert_file_name, "c.pem");
    EXPECT_EQ(config.dh_params_file_name, "dh.pem");
    EXPECT_EQ(config.key_file_name, "k.pem");
    EXPECT_EQ(config.passphrase, "hunter2");
    EXPECT_EQ(config.authentification_value, "v");
    // These calls after a successful read must log nothing either.
    server.run();
    server.stop();
    server.broadcast_message("x");
    server.process_audio_file(1, 2, "f");
    EXPECT_TRUE(log.texts().empty());
    std::remove(path.c_str());
}

TEST(WebsocketConfiguration, RefusalsAndTheirCodes) {
    log_capture log;
    // A null path is refused with QVN_ERROR_INVALID_VALUE and only a warning, which describes the
    // server as disabled rather than broken.
    EXPECT_EQ(code_of(nullptr), QVN_ERROR_INVALID_VALUE);
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, QVN_LOG_WARNING);
    EXPECT_EQ(lines[0].second, "You disabled the websocket server by using NULL for the websocket config file path.");

    // A missing file gives QVN_ERROR_FILE_NOT_FOUND and one error line that names the path.
    EXPECT_EQ(code_of("/nonexistent/ws.json"), QVN_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(log.texts(QVN_LOG_ERROR),
              std::vector<std::string>{"/nonexistent/ws.json does not exist. Please check if the path to your "
                                       "websocket configuration file is correct."});

    struct refusal {
        const char* document;
        const char* key;
    };
    // The message names the first key that fails. An empty object and non-object roots fail on
    // port, and a valid port alone fails next on cert_file_name. Ports 70000 and -1 fail on port
    // even with the other keys present, which bounds the port to 0 through 65535.
    const refusal cases[] = {
        {"{}", "port"},
        {"[]", "port"},
        {"5", "port"},
        {R"({"port": 1})", "cert_file_name"},
        {R"({"port": 70000, "cert_file_name": "", "dh_params_file_name": "", "key_file_name": "", "passphrase": "",
            "authentification_key": "", "authentification_value": ""})",
         "port"},
        {R"({"port": -1, "cert_file_name": ""})", "port"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.document);
        const std::string path = write_temp(c.document);
        EXPECT_EQ(code_of(path.c_str()), QVN_ERROR_WEBSOCKET_CONFIGURATION);
        EXPECT_EQ(log.texts(QVN_LOG_ERROR),
                  std::vector<std::string>{std::string("The websocket configuration parameter '") + c.key +
                                           "' is either missing or invalid."});
        std::remove(path.c_str());
    }
}

TEST(WebsocketConfiguration, PortConversions) {
    log_capture log;
    struct port_case {
        const char* value;
        int port;
    };
    // A fractional number is truncated, so 8080.9 gives 8080. true counts as 1, and both ends of
    // the range are accepted.
    const port_case cases[] = {{"8080.9", 8080}, {"true", 1}, {"0", 0}, {"65535", 65535}};
    for (const port_case& c : cases) {
        nlohmann::json document = nlohmann::json::parse(FULL);
        document["port"] = nlohmann::json::parse(c.value);
        const std::string path = write_temp(document.dump());
        qvn_websocket_server server(path.c_str());
        EXPECT_EQ(server.get_configuration().port, c.port) << c.value;
        std::remove(path.c_str());
    }
}

// A value of the wrong type is refused with a message that says what the key
// needs, never the JSON library's generic one.
TEST(WebsocketConfiguration, WrongTypesNameWhatTheKeyNeeds) {
    log_capture log;
    struct type_case {
        const char* key;
        const char* value;
        const char* message;
    };
    // For port the message names the JSON type found (string, null or array); for string keys it
    // names a number or an object.
    const type_case cases[] = {
        {"port", R"("8080")", "The websocket configuration parameter 'port' must be a number from 0 to 65535, not a string."},
        {"port", "null", "The websocket configuration parameter 'port' must be a number from 0 to 65535, not null."},
        {"port", "[1]", "The websocket configuration parameter 'port' must be a number from 0 to 65535, not an array."},
        {"passphrase", "7", "The websocket configuration parameter 'passphrase' must be a string, not a number."},
        {"key_file_name", "{}", "The websocket configuration parameter 'key_file_name' must be a string, not an object."},
    };
    for (const type_case& c : cases) {
        SCOPED_TRACE(c.value);
        nlohmann::json document = nlohmann::json::parse(FULL);
        document[c.key] = nlohmann::json::parse(c.value);
        const std::string path = write_temp(document.dump());
        EXPECT_EQ(code_of(path.c_str()), QVN_ERROR_WEBSOCKET_CONFIGURATION);
        EXPECT_EQ(log.texts(QVN_LOG_ERROR), std::vector<std::string>{c.message});
        std::remove(path.c_str());
    }
}

// A file broken next to a secret: the message gives the kind of error and
// its byte position, and no byte of the file's text.
TEST(WebsocketConfiguration, SyntaxErrorsAreLoggedWithoutTheFilesText) {
    log_capture log;
    // Each document breaks next to the passphrase value, so a parser message that quoted nearby
    // text would expose it.
    const char* broken[] = {
        "{\"port\": 1, \"passphrase\": \"hunter2 , \"a\": 1}",   // unterminated at the wrong place
        "{\"port\": 1, \"passphrase\": \"hunter2\n\"}",         // raw newline inside a string
        "{\"port\": 1, \"passphrase\": \"hunter2\"",             // ends early
        "{\"port\": 1, \"passphrase\": hunter2}",                 // bare word
    };
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        const std::string path = write_temp(text);
        EXPECT_EQ(code_of(path.c_str()), QVN_ERROR_WEBSOCKET_CONFIGURATION);
        const std::vector<std::string> lines = log.texts();
        ASSERT_EQ(lines.size(), 1u);
        // The line must start with a fixed prefix that names the path, then the kind of error, and
        // it must carry a byte position.
        EXPECT_EQ(lines[0].rfind("The websocket configuration file " + path + " is not valid JSON: ", 0), 0u)
            << lines[0];
        EXPECT_NE(lines[0].find(" at byte "), std::string::npos) << lines[0];
        // 'last read' is checked because the JSON library's own parse messages quote the text last
        // read; finding it would mean that message was logged as is.
        for (const char* secret : {"hunter", "\"a\"", "last read"})
            EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
        std::remove(path.c_str());
    }
}

TEST(WebsocketConfiguration, SecretsAreNeverLogged) {
    log_capture log;
    nlohmann::json document = nlohmann::json::parse(FULL);
    document.erase("authentification_key");
    const std::string path = write_temp(document.dump());
    // With authentification_key removed, reading fails while the passphrase is still in the file,
    // and no logged line may contain its value.
    EXPECT_EQ(code_of(path.c_str()), QVN_ERROR_WEBSOCKET_CONFIGURATION);
    for (const std::string& line : log.texts()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos);
    }
    std::remove(path.c_str());
}

// A configuration nested deeper than the bound is malformed like any other,
// with the same code and line (and the byte where the first level too many
// opens); 100000 levels are refused on a thread with a 1 MiB stack.
TEST(WebsocketConfiguration, NestingBeyondTheBoundIsRefusedAsInvalidJson) {
    log_capture log;
    const std::string full = FULL;
    const std::string other = R"("other": 1)";
    const std::size_t at = full.find(other);
    // Three depths: exactly the bound, which must read without any log line; one level more; and
    // 100000, which must be refused the same way on the small stack.
    for (const int levels : {QVN_MAX_JSON_DOCUMENT_DEPTH, QVN_MAX_JSON_DOCUMENT_DEPTH + 1, 100000}) {
        SCOPED_TRACE(levels);
        // "other" holds levels - 1 arrays inside the root object.
        const std::string prefix = full.substr(0, at) + R"("other": )";
        // The root object is level one and "other" adds levels - 1 arrays, so the whole document
        // nests exactly `levels` deep.
        const std::string path =
            write_temp(prefix + qvn_test::nested_arrays(levels - 1) + full.substr(at + other.size()));
        int code = 0;
        qvn_test::run_on_small_stack([&] { code = code_of(path.c_str()); });
        if (levels <= QVN_MAX_JSON_DOCUMENT_DEPTH) {
            EXPECT_EQ(code, QVN_ERROR_NONE);
            EXPECT_TRUE(log.texts().empty());
        } else {
            EXPECT_EQ(code, QVN_ERROR_WEBSOCKET_CONFIGURATION);
            // Worked position: the first bracket after prefix opens level 2, so the bracket that
            // opens level D+1 is the D-th one. The expected byte, prefix.size() + D, is the count
            // of bytes up to and including that bracket.
            EXPECT_EQ(log.texts(), std::vector<std::string>{"The websocket configuration file " + path +
                                                            " is not valid JSON: objects and arrays nest deeper than " +
                                                            std::to_string(QVN_MAX_JSON_DOCUMENT_DEPTH) +
                                                            " levels at byte " +
                                                            std::to_string(prefix.size() + QVN_MAX_JSON_DOCUMENT_DEPTH) +
                                                            "."});
        }
        std::remove(path.c_str());
    }
}

// A file of the bound's size is read; one byte more and it is refused unread.
TEST(WebsocketConfiguration, FilesLargerThanTheBoundAreRefused) {
    log_capture log;
    const std::size_t limit = qvn_websocket_server::MAX_CONFIGURATION_FILE_BYTES;
    const std::string full = FULL;
    // Trailing spaces are valid JSON whitespace, so the two files differ only in size: exactly the
    // limit is accepted, and one byte more is refused with a message giving both sizes.
    const std::string at_limit = write_temp(full + std::string(limit - full.size(), ' '));
    EXPECT_EQ(code_of(at_limit.c_str()), QVN_ERROR_NONE);
    const std::string beyond = write_temp(full + std::string(limit + 1 - full.size(), ' '));
    EXPECT_EQ(code_of(beyond.c_str()), QVN_ERROR_WEBSOCKET_CONFIGURATION);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"The websocket configuration file " + beyond + " cannot be read: " +
                                                    std::to_string(limit + 1) + " bytes, more than the " +
                                                    std::to_string(limit) +
                                                    " bytes allowed for a websocket configuration file."});
    std::remove(at_limit.c_str());
    std::remove(beyond.c_str());
}
