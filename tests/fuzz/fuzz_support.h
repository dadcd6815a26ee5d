// Shared pieces of the fuzz targets: reading typed values from the fuzzer's
// bytes, a file in memory that the engine opens by path, a log sink that
// checks what the engine writes, and a hard failure that libFuzzer reports
// as a crash with the input that caused it.
#ifndef QVN_FUZZ_SUPPORT_H
#define QVN_FUZZ_SUPPORT_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/quorvane.h"
#include "engine/quorvane_logger.h"

namespace qvn_fuzz {

// Prints the broken invariant and aborts, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("invariant broken: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

inline bool one_of(qvn_error_code code, std::initializer_list<qvn_error_code> allowed) {
    for (qvn_error_code a : allowed)
        if (a == code) return true;
    return false;
}

// Checks that an interface call returned one of the codes it documents.
inline void expect_code(const char* call, qvn_error_code code, std::initializer_list<qvn_error_code> allowed) {
    if (!one_of(code, allowed)) fail("%s returned %d (%s)", call, code, qvn_error_code_to_string(code));
}

// Reads the fuzzer's bytes front to back; past the end every read gives 0.
class byte_reader {
public:
    byte_reader(const uint8_t* data, size_t size) : data(data), size(size) {}

    bool empty() const { return at >= size; }
    uint8_t u8() { return at < size ? data[at++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    // A value in 0 .. n - 1.
    unsigned below(unsigned n) { return n ? u8() % n : 0; }
    template <class T, size_t N>
    const T& pick(const T (&table)[N]) {
        return table[below(static_cast<unsigned>(N))];
    }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

// A file that lives in memory and that the engine opens by path
// (/proc/self/fd/N); rewritten for every input.
class memory_file {
public:
    explicit memory_file(const char* name) : fd(memfd_create(name, 0)) {
        if (fd < 0) fail("memfd_create failed");
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~memory_file() { ::close(fd); }
    memory_file(const memory_file&) = delete;
    memory_file& operator=(const memory_file&) = delete;

    void write(const uint8_t* bytes, size_t size) {
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) fail("cannot reset the memory file");
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, bytes + done, size - done);
            if (n <= 0) fail("cannot write the memory file");
            done += static_cast<size_t>(n);
        }
    }
    void write(const std::string& text) { write(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }
    const char* c_str() const { return path.c_str(); }

private:
    int fd;
    std::string path;
};

// Takes every log line (VERBOSE and up, so every message is formatted) and
// checks it: no line may carry a text that the target marks as secret.
class checking_log : public qvn_logger_handler {
public:
    checking_log() {
        qvn_logger::get_logger()->set_enabled(true);
        qvn_logger::get_logger()->set_log_level(QVN_LOG_VERBOSE);
        qvn_logger::get_logger()->initialize(this);
    }
    void handle(qvn_log_level, const char* text) override {
        if (text == nullptr) fail("a log line without text");
        ++lines;
        if (!secret.empty() && std::strstr(text, secret.c_str()) != nullptr)
            fail("the log line \"%s\" shows the secret %s", text, secret.c_str());
    }
    std::string secret;  // empty: nothing to look for
    unsigned long lines = 0;
};

// True for a fixed one in `every` of all inputs (by content, so a reproducer
// takes the same path).
inline bool sampled(const uint8_t* data, size_t size, unsigned every) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    return hash % every == 0;
}

// Keeps one library instance of the configuration alive until the process
// ends (once per configuration). Instances share their response spectra,
// which are freed with the last instance holding them; with one kept, the
// instances a target builds and destroys for every input cost only their own
// set-up instead of rebuilding the spectra each time.
inline void keep_spectra_for(const qvn_library_configuration& config) {
    // Reachable until exit, so never reported as a leak.
    static auto* kept = new std::vector<std::pair<qvn_library_configuration, qvn_handle>>();
    for (const auto& k : *kept)
        if (k.first.output_sampling_rate == config.output_sampling_rate &&
            k.first.output_number_frames == config.output_number_frames &&
            k.first.spatial_quality == config.spatial_quality)
            return;
    qvn_error_code code = QVN_ERROR_HANDLE_NULL;
    qvn_handle handle = qvn_initialize_library(nullptr, nullptr, &code, config);
    if (handle == nullptr) fail("no instance to keep (%d)", code);
    kept->push_back({config, handle});
}

// A JSON text the engine produced: valid, compact, members sorted, UTF-8
// unescaped. nlohmann's own compact serialisation of the parsed value is
// exactly that form, so the text must come back unchanged.
inline nlohmann::json expect_canonical_json(const char* what, const std::string& text) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        fail("%s is not valid JSON (%s): %s", what, e.what(), text.c_str());
    }
    std::string again;
    try {
        again = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        fail("%s cannot be serialised again (%s)", what, e.what());
    }
    if (again != text) fail("%s is not compact and sorted:\n%s\nexpected\n%s", what, text.c_str(), again.c_str());
    return value;
}

}  // namespace qvn_fuzz

#endif  // QVN_FUZZ_SUPPORT_H
