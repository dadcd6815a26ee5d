// Trained network weights: the parsed, checked content of one weight file
// (format in data/quorvane_weights_format.md) and the process-wide accessors
// of the sets in use, one for the deep-filtering network and one for the
// trained low-level suppressor.
//
// A set is immutable once made and handed out as shared ownership: a network
// keeps the set it was built with for its whole life, so installing another
// set never frees tables a running network reads. Tables are float32, each
// starting on a 64-byte boundary and followed by zeros up to the next one, in
// the file's order.
//
// The set in use is the built-in one (embedded in the library as an aligned
// image, data/quorvane_weight_image.h and data/CMakeLists.txt, and read in
// place rather than copied) until quorvane_load_dfn_weights installs another; all
// talkers of the process share it and networks built afterwards take the new
// one. A file is accepted only whole (magic, version, model name, every
// table's name and shape in order, finite values, checksum, no trailing
// bytes, no value beyond QVN_WEIGHT_MAGNITUDE_LIMIT, not all zero); a file
// is read only when it is a regular file of the model's size. A set that
// passes is installed only when the network built on it passes the check of
// denoise/quorvane_weight_probe.h (structure, and a short probe signal run
// through networks of its own). A refused file is logged at ERROR with the
// reason and changes nothing. The built-in sets are not probed at run time
// (the build's tests probe them).
//
// Threading: every function here may be called from any thread; loading
// parses and probes outside the lock and swaps the set under a short one. Not
// for the audio thread (loading reads files, builds networks and allocates).
#ifndef QUORVANE_WEIGHTS_H
#define QUORVANE_WEIGHTS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/quorvane_dfn_tables.h"
#include "data/quorvane_rnnoise_tables.h"
#include "engine/quorvane.h"

// The largest magnitude a weight may have. The sets the build ships stay far
// below it: the trained deep-filtering set peaks at 3.06 (a batch
// normalisation variance), the trained low-level set at 1.09 and the
// pass-through set at 30 (a bias that saturates a sigmoid). A value beyond
// it is no trained weight but a spoilt file (1e30 and FLT_MAX have been
// seen to mute every talker); the bound leaves retrained sets a margin of
// more than three hundred times.
constexpr float QVN_WEIGHT_MAGNITUDE_LIMIT = 1e4f;

class quorvane_weight_set {
public:
    ~quorvane_weight_set();
    quorvane_weight_set(const quorvane_weight_set&) = delete;
    quorvane_weight_set& operator=(const quorvane_weight_set&) = delete;

    const std::string& model() const noexcept { return model_name; }
    // Where the set came from: "built-in", a file path or "memory".
    const std::string& source() const noexcept { return origin; }
    // The file's CRC-32.
    std::uint32_t checksum() const noexcept { return crc; }
    int table_count() const noexcept { return static_cast<int>(tables.size()); }
    const char* table_name(int index) const noexcept;
    // Values of table index (64-byte aligned), null for an index out of range.
    const float* table(int index) const noexcept;
    long table_size(int index) const noexcept;
    // The table of that name when it holds exactly `values` floats, else null.
    const float* find(const char* name, long values) const noexcept;

    // Parses and checks a whole weight file against the model's table list.
    // On success *out holds the new set and the result is QVN_ERROR_NONE; on
    // refusal *out is unchanged, *reason says why and the result is
    // QVN_ERROR_DATA_NULL (no data), QVN_ERROR_DATA_LENGTH (truncated or
    // trailing bytes) or QVN_ERROR_INVALID_VALUE (anything else, among it a
    // value that is not finite or whose magnitude exceeds
    // QVN_WEIGHT_MAGNITUDE_LIMIT, and a set whose values are all zero). Logs
    // nothing.
    static qvn_error_code parse(const void* data, std::size_t size, const char* source, const char* model,
                                const quorvane_weight_table_info* expected, int count,
                                std::shared_ptr<const quorvane_weight_set>* out, std::string* reason);
    // The same for a file. Only a regular file is opened for reading (a FIFO
    // is opened without blocking and refused), and only read when its size
    // is the one size of the model's file: QVN_ERROR_FILE_NOT_FOUND when it
    // cannot be opened or read or is not a regular file (a directory, a FIFO,
    // a device), QVN_ERROR_DATA_LENGTH for any other size (an empty file
    // included).
    static qvn_error_code parse_file(const char* path, const char* model, const quorvane_weight_table_info* expected,
                                     int count, std::shared_ptr<const quorvane_weight_set>* out,
                                     std::string* reason);
    // The same checks for an aligned image (data/quorvane_weight_image.h)
    // that starts on a 64-byte boundary; the set reads its tables in place,
    // so the image must outlive the set (the library's embedded images do).
    // The checksum is the file's, over the image's bytes without the padding.
    // Also refused (QVN_ERROR_INVALID_VALUE): a misaligned image, padding
    // that is not zero.
    static qvn_error_code parse_image(const void* image, std::size_t size, const char* source, const char* model,
                                      const quorvane_weight_table_info* expected, int count,
                                      std::shared_ptr<const quorvane_weight_set>* out, std::string* reason);

private:
    struct entry {
        std::string name;
        long offset;  // in floats, into values
        long size;
    };
    quorvane_weight_set() = default;
    static qvn_error_code read(const void* data, std::size_t size, bool image, const char* source, const char* model,
                               const quorvane_weight_table_info* expected, int count,
                               std::shared_ptr<const quorvane_weight_set>* out, std::string* reason);

    std::string model_name;
    std::string origin;
    std::uint32_t crc = 0;
    std::vector<entry> tables;
    const float* values = nullptr;  // every table: storage, or the image read in place
    float* storage = nullptr;       // owned aligned copy of a file's tables; null for an image
};

// The deep-filtering network's set in use (loaded on first call from the
// built-in data). Null only when the built-in data is broken, which the
// build's own tests rule out.
std::shared_ptr<const quorvane_weight_set> quorvane_dfn_weights();

// Installs the set of a weight file (path) or of a file image in memory;
// networks built from now on (talkers added later) use it. Returns
// QVN_ERROR_NONE, or the parse codes above (QVN_ERROR_FILE_NOT_FOUND for an
// unreadable file), or QVN_ERROR_INVALID_VALUE for a set the network check
// refuses (quorvane_check_dfn_weights), logging the reason at ERROR and
// keeping the set in use. The check runs the probe: some 30 to 60 ms for the
// deep-filtering network, a few ms for the low-level one.
// Applications reach these through the C functions of
// engine/quorvane_dfn_weights.h.
qvn_error_code quorvane_load_dfn_weights(const char* path);
qvn_error_code quorvane_load_dfn_weights(const void* data, std::size_t size);
// Makes the built-in set the one in use again.
void quorvane_restore_builtin_dfn_weights();

// The built-in weight file (bytes and size), for tests and tools: the
// embedded image without its padding, made on the first call and kept for the
// process (the networks never need it).
const unsigned char* quorvane_builtin_dfn_weight_file(std::size_t* size);
// The embedded aligned image itself (64-byte aligned, read-only).
const unsigned char* quorvane_builtin_dfn_weight_image(std::size_t* size);

// The same four for the trained low-level suppressor (model "rnnoise",
// data/quorvane_rnnoise_tables.h); suppressors made from now on use the set
// installed. C functions in engine/quorvane_rnnoise_weights.h.
std::shared_ptr<const quorvane_weight_set> quorvane_rnnoise_weights();
qvn_error_code quorvane_load_rnnoise_weights(const char* path);
qvn_error_code quorvane_load_rnnoise_weights(const void* data, std::size_t size);
void quorvane_restore_builtin_rnnoise_weights();
const unsigned char* quorvane_builtin_rnnoise_weight_file(std::size_t* size);
const unsigned char* quorvane_builtin_rnnoise_weight_image(std::size_t* size);

// Whether rnnoise_create(NULL) makes the trained low-level suppressor (true)
// or the hand-tuned one: the build's default until qvn_use_rnnoise_model
// changes it; a choice the calling thread made (qvn_use_rnnoise_model_on_thread)
// goes ahead.
bool quorvane_rnnoise_trained() noexcept;

#endif  // QUORVANE_WEIGHTS_H
