// A demo audio file opened only to read its WAVE header: the channel count and
// the sample rate of the canonical 44-byte RIFF header, little-endian.
//
// Only regular files are opened (never devices, pipes or directories), so a
// path that a remote command names cannot block the caller or reach a device.
// Any thread may use its own object; no lock, no log line.
#ifndef QUORVANE_AUDIO_FILE_H
#define QUORVANE_AUDIO_FILE_H

#include <array>
#include <cstdint>
#include <string>

class quorvane_audio_file {
public:
    static constexpr std::size_t HEADER_BYTES = 44;  // canonical RIFF WAVE header

    quorvane_audio_file() = default;
    ~quorvane_audio_file();  // closes the file

    quorvane_audio_file(const quorvane_audio_file&) = delete;
    quorvane_audio_file& operator=(const quorvane_audio_file&) = delete;

    // Opens path for reading raw bytes and reads up to HEADER_BYTES into the
    // header (missing bytes stay zero). When the path names no regular file
    // that can be opened, writes "Error: <reason>" to standard error and
    // returns false.
    bool load(const std::string& path);
    void close();

    // True when the header carries the "RIFF", "WAVE" and "fmt " tags at the
    // places where the channel count and the sample rate are then found.
    bool is_wave() const;
    uint16_t channel_count() const;  // bytes 22..23
    uint32_t sample_rate() const;    // bytes 24..27, Hz

    const std::array<unsigned char, HEADER_BYTES>& get_header() const { return header; }

private:
    int descriptor = -1;  // the open file, or -1
    std::array<unsigned char, HEADER_BYTES> header{};
};

#endif  // QUORVANE_AUDIO_FILE_H
