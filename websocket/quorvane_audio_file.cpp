#include "websocket/quorvane_audio_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void report(const char* reason) { std::fprintf(stderr, "Error: %s\n", reason); }

uint32_t little_endian(const unsigned char* bytes, int count) {
    uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

quorvane_audio_file::~quorvane_audio_file() { close(); }

void quorvane_audio_file::close() {
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
}

bool quorvane_audio_file::load(const std::string& path) {
    close();
    header.fill(0);
    // Looked at before opening: opening a device or a pipe may block or act
    // on the device. The open descriptor is checked again, as the path may
    // have been replaced in between.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        report(std::strerror(errno));
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        report("Not a regular file");
        return false;
    }
    descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        report(std::strerror(errno));
        return false;
    }
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close();
        report("Not a regular file");
        return false;
    }
    std::size_t filled = 0;
    while (filled < HEADER_BYTES) {
        const ssize_t got = ::read(descriptor, header.data() + filled, HEADER_BYTES - filled);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // end of file or a read error: the rest stays zero
        }
    }
    return true;
}

bool quorvane_audio_file::is_wave() const {
    return std::memcmp(header.data(), "RIFF", 4) == 0 && std::memcmp(header.data() + 8, "WAVE", 4) == 0 &&
           std::memcmp(header.data() + 12, "fmt ", 4) == 0;
}

uint16_t quorvane_audio_file::channel_count() const {
    return static_cast<uint16_t>(little_endian(header.data() + 22, 2));
}

uint32_t quorvane_audio_file::sample_rate() const { return little_endian(header.data() + 24, 4); }
