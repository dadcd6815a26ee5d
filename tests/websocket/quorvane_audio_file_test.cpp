/*
 * Tests the WAVE header reader of quorvane_audio_file and the server's play_demo_track check that
 * builds on it. Headers are built byte by byte by wave_header and written to temporary files. The
 * reader tests check which header fields load reports and which paths it refuses, with one line on
 * stderr for each refusal. The DemoTrack fixture builds a library instance holding one demo
 * participant; its tests check the error code, the single log line each refusal writes, and the
 * reply the play_audio_file command gives for the same check.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/quorvane_sound_manager.h"
#include "tests/support/conference.h"
#include "tests/support/log_capture.h"
#include "websocket/quorvane_audio_file.h"
#include "websocket/qvn_websocket_server.h"

namespace {

// Writes the low count bytes of value at offset at, least significant first, as a WAVE header
// stores its fields: put(bytes, 24, 48000, 4) writes 0x80 0xBB 0x00 0x00. The string must already
// hold at + count bytes, since operator[] does no bounds check.
void put(std::string& bytes, std::size_t at, uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The canonical 44-byte header of a 16-bit PCM WAVE file, optionally cut short.
std::string wave_header(uint32_t rate, uint16_t channels, std::size_t length = 44) {
    // The string starts as 44 zero bytes, so any field not written below stays zero; the fields
    // are the chunk size 36, format size 16, format 1, channels, rate, byte rate, block align and
    // 16 bits per sample.
    std::string bytes(44, '\0');
    bytes.replace(0, 4, "RIFF");
    put(bytes, 4, 36, 4);
    bytes.replace(8, 8, "WAVEfmt ");
    put(bytes, 16, 16, 4);
    put(bytes, 20, 1, 2);
    put(bytes, 22, channels, 2);
    put(bytes, 24, rate, 4);
    // Byte rate and block align follow from 16-bit samples: 48000 Hz stereo gives 48000 * 2 * 2 =
    // 192000 bytes a second and 4 bytes a frame.
    put(bytes, 28, rate * channels * 2u, 4);
    put(bytes, 32, channels * 2u, 2);
    put(bytes, 34, 16, 2);
    bytes.replace(36, 4, "data");
    // A length of 24 keeps the channel count at offsets 22 and 23 but drops the rate at 24, which
    // is how the cases get rate 0 with a valid channel count.
    return bytes.substr(0, length);
}

}  // namespace

TEST(AudioFile, ReadsChannelsAndRateOfTheWaveHeader) {
    // The full header is exactly 44 bytes, the size the cut-short cases measure from.
    EXPECT_EQ(wave_header(48000, 2).size(), 44u);
    struct header_case {
        std::string bytes;
        bool wave;
        uint16_t channels;
        uint32_t rate;
    };
    // The extreme values check full 16- and 32-bit reads; a "RIFX" tag still yields channels and
    // rate, with only is_wave false; short and empty files report zeros.
    const header_case cases[] = {
        {wave_header(48000, 1), true, 1, 48000},
        {wave_header(44100, 2) + std::string(1000, '\x7F'), true, 2, 44100},
        {wave_header(0x12345678u, 0xABCD), true, 0xABCD, 0x12345678u},
        {wave_header(48000, 2, 24), true, 2, 0},  // the missing header bytes stay zero
        {std::string(10, 'x'), false, 0, 0},
        {"RIFX" + wave_header(48000, 1).substr(4), false, 1, 48000},
        {"", false, 0, 0},
    };
    for (const header_case& c : cases) {
        qvn_test::temp_file file(c.bytes);
        quorvane_audio_file audio;
        // load succeeds for every case, even an empty file, so the header's contents decide
        // is_wave and the fields alone.
        ASSERT_TRUE(audio.load(file.c_str()));
        EXPECT_EQ(audio.is_wave(), c.wave);
        EXPECT_EQ(audio.channel_count(), c.channels);
        EXPECT_EQ(audio.sample_rate(), c.rate);
    }
}

TEST(AudioFile, OpensOnlyRegularFiles) {
    // mkdtemp replaces the XXXXXX in place and creates a private directory, which then holds the
    // named pipe; both are removed at the end.
    char fifo[] = "/tmp/qvn_fifo_XXXXXX";
    ASSERT_NE(mkdtemp(fifo), nullptr);
    const std::string directory = fifo;
    const std::string pipe = directory + "/pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);

    struct refusal {
        std::string path;
        const char* reason;
    };
    // A pipe without a writer would block an ordinary open forever.
    const refusal cases[] = {{"/nonexistent/track.wav", "Error: No such file or directory\n"},
                             {directory, "Error: Not a regular file\n"},
                             {pipe, "Error: Not a regular file\n"},
                             {"/dev/zero", "Error: Not a regular file\n"}};
    // Each refusal prints its reason as one stderr line and leaves the object not a WAVE file.
    for (const refusal& c : cases) {
        quorvane_audio_file audio;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(audio.load(c.path)) << c.path;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.reason);
        EXPECT_FALSE(audio.is_wave());
    }
    ::unlink(pipe.c_str());
    ::rmdir(directory.c_str());
}

// The server's check of a demo file against a participant: a library
// instance with a websocket file, room 1 with a 48 kHz mono participant -1.
class DemoTrack : public ::testing::Test {
protected:
    // Logging is off while the instance, room and participant are created and back on before the
    // test body.
    void SetUp() override {
        qvn_enable_logging(false);
        qvn_error_code code = QVN_ERROR_NONE;
        handle = qvn_initialize_library(nullptr, websocket.c_str(), &code, {48000, 480, 2, false, 1});
        ASSERT_NE(handle, nullptr);
        server = static_cast<quorvane_sound_manager*>(handle)->get_websocket_server();
        ASSERT_EQ(qvn_create_room(handle, 1), QVN_ERROR_NONE);
        ASSERT_EQ(qvn_add_participant(handle, 1, -1, "demo", {48000, 1, QVN_PARTICIPANT_SOURCE_ONLY}), QVN_ERROR_NONE);
        qvn_enable_logging(true);
    }
    void TearDown() override {
        if (handle) qvn_destroy_library(handle);
    }

    // The websocket settings file the instance reads, with port 1 and empty certificate fields.
    qvn_test::temp_file websocket{
        R"({"port": 1, "cert_file_name": "", "dh_params_file_name": "", "key_file_name": "", "passphrase": "",
            "authentification_key": "", "authentification_value": ""})"};
    qvn_handle handle = nullptr;
    qvn_websocket_server* server = nullptr;
};

TEST_F(DemoTrack, FileMustMatchTheParticipantsRateThenChannels) {
    struct track {
        std::string bytes;
        qvn_error_code code;
        const char* line;  // %s stands for the path
    };
    // The rate is checked before the channels, so 44100 Hz stereo reports the rate. Only the
    // header is read: trailing bytes that are not audio pass, the 24-byte header fails the rate
    // check as rate 0, and 44 zero bytes or JSON text fail as not WAVE.
    const track cases[] = {
        {wave_header(48000, 1), QVN_ERROR_NONE, nullptr},
        {wave_header(48000, 1) + "not audio at all", QVN_ERROR_NONE, nullptr},
        {wave_header(48000, 2), QVN_ERROR_NUM_CHANNELS,
         "The file %s has 2 channels but participant -1 requies 1 channel input"},
        {wave_header(44100, 1), QVN_ERROR_SAMPLE_RATE, "File %s is sampled at 44100 but participant -1 requires a rate of 48000"},
        {wave_header(44100, 2), QVN_ERROR_SAMPLE_RATE, "File %s is sampled at 44100 but participant -1 requires a rate of 48000"},
        {wave_header(48000, 1, 24), QVN_ERROR_SAMPLE_RATE, "File %s is sampled at 0 but participant -1 requires a rate of 48000"},
        {std::string(44, '\0'), QVN_ERROR_INVALID_VALUE, "The file %s is not a WAVE file"},
        {"{\"port\": 48000}", QVN_ERROR_INVALID_VALUE, "The file %s is not a WAVE file"},
    };
    log_capture log;
    for (const track& c : cases) {
        qvn_test::temp_file file(c.bytes);
        const std::string path = file.c_str();
        EXPECT_EQ(server->play_demo_track(1, -1, path), c.code) << c.bytes.size();
        std::vector<std::string> expected;
        if (c.line) {
            std::string line = c.line;
            // The expected line gets the temporary file's path in place of %s.
            line.replace(line.find("%s"), 2, path);
            expected.push_back(line);
        }
        EXPECT_EQ(log.texts(), expected);
    }
}

TEST_F(DemoTrack, MissingFilesAndUnknownParticipants) {
    log_capture log;
    testing::internal::CaptureStderr();
    // A missing file fails in the loader, which prints its stderr line, and the check then logs
    // its own line.
    EXPECT_EQ(server->play_demo_track(1, -1, "/nonexistent/track.wav"), QVN_ERROR_INVALID_VALUE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: No such file or directory\n");
    EXPECT_EQ(log.texts(), std::vector<std::string>{"The file /nonexistent/track.wav does not exist"});

    qvn_test::temp_file file(wave_header(48000, 1));
    // Unknown room 7 and participant -2 give their own codes without writing an error log line.
    EXPECT_EQ(server->play_demo_track(7, -1, file.c_str()), QVN_ERROR_INVALID_ROOM_ID);
    EXPECT_EQ(server->play_demo_track(1, -2, file.c_str()), QVN_ERROR_INVALID_PARTICIPANT_ID);
    EXPECT_EQ(log.texts(QVN_LOG_ERROR), std::vector<std::string>{});

    // Through the command, the check's code becomes the reply.
    const nlohmann::json ok = nlohmann::json::parse(server->parse_incoming_message(
        nlohmann::json{{"Command", "play_audio_file"}, {"room_id", 1}, {"participant_id", -1}, {"file_path", file.c_str()}}
            .dump(),
        nullptr));
    EXPECT_EQ(ok["Status"], "OK");
    // /dev/zero opens but is not a regular file, so the command replies with
    // QVN_ERROR_INVALID_VALUE as its error code.
    const nlohmann::json refused = nlohmann::json::parse(server->parse_incoming_message(
        R"({"Command":"play_audio_file","room_id":1,"participant_id":-1,"file_path":"/dev/zero"})", nullptr));
    EXPECT_EQ(refused["Error Code"], QVN_ERROR_INVALID_VALUE);
}
