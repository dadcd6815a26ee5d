// Weight files: a bounds-checked walk over the container that compares every
// table with the model's list before anything is copied, then the checksum,
// then the copy into aligned storage with a finiteness check. Only a set that
// passed all of it is ever handed out, so no network sees a half-loaded model.
//
// The built-in sets skip the copy: they are embedded as aligned images
// (data/quorvane_weight_image.h), checked the same way, and their tables are
// read where they lie in the library's read-only data. A copy would keep a
// second resident instance of several megabytes in every process, since the
// check has already brought the embedded pages in.
#include "data/quorvane_weights.h"
#include "data/quorvane_weight_image.h"
#include "engine/quorvane_dfn_weights.h"
#include "engine/quorvane_rnnoise_weights.h"
#include "denoise/quorvane_weight_probe.h"

#include <zlib.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/quorvane_exception.h"
#include "engine/quorvane_file_reader.h"
#include "engine/quorvane_logger.h"

extern "C" {
// Start and one-past-end of the embedded images; each image's size in bytes is the end address
// minus the start, as the image accessors below compute it.
extern const unsigned char qvn_weights_dfn[];
extern const unsigned char qvn_weights_dfn_end[];
extern const unsigned char qvn_weights_rnnoise[];
extern const unsigned char qvn_weights_rnnoise_end[];
}

namespace {

// The four bytes every container must open with, compared before any other field is trusted.
constexpr char MAGIC[4] = {'Q', 'V', 'N', 'W'};
constexpr std::uint32_t VERSION = 1;
constexpr std::uint32_t MAX_MODEL_NAME = 64;
// Upper bounds on counts read from the container, so a damaged length field is refused instead of
// driving a huge read.
constexpr std::uint32_t MAX_TABLES = 4096;
constexpr std::uint32_t MAX_TABLE_NAME = 255;
// Also sizes the dims arrays in read and shape_text, so a rank above it never gets past the shape
// check.
constexpr std::uint32_t MAX_RANK = 4;
// Each table's slot in copied storage is rounded up to a multiple of 16 floats: a table of 100
// values takes 112, so the next one starts 64 bytes aligned.
constexpr long ALIGN_FLOATS = 16;  // 64 bytes

// Size in bytes of the one file that holds model's tables: the layout is
// fixed by the names and shapes alone.
std::size_t expected_file_size(const char* model, const quorvane_weight_table_info* expected, int count) {
    // Header: magic, version, name length, the name's bytes and the table count. Each table then
    // adds its name length, name, rank, four bytes per dimension and four per value, with no
    // padding, and the final four are the checksum. A 7-character model name with one table "w" of
    // shape [3][4] gives 23 + (4+1+4+8+48) + 4 = 92 bytes.
    std::size_t size = 4 + 4 + 4 + std::strlen(model) + 4;
    for (int t = 0; t < count; ++t)
        size += 4 + std::strlen(expected[t].name) + 4 + 4 * static_cast<std::size_t>(expected[t].rank) +
                4 * static_cast<std::size_t>(quorvane_table_values(expected[t]));
    return size + 4;
}

// Little-endian reader that never steps past the end.
class reader {
public:
    reader(const unsigned char* d, std::size_t n) : data(d), size(n) {}
    // pos never exceeds size, so size - pos cannot wrap. On failure neither *v nor the position
    // changes.
    bool u32(std::uint32_t* v) {
        if (size - pos < 4) return false;
        *v = static_cast<std::uint32_t>(data[pos]) | static_cast<std::uint32_t>(data[pos + 1]) << 8 |
             static_cast<std::uint32_t>(data[pos + 2]) << 16 | static_cast<std::uint32_t>(data[pos + 3]) << 24;
        pos += 4;
        return true;
    }
    // Hands back a pointer into the buffer, not a copy; it stays valid only as long as the buffer
    // does.
    bool bytes(std::size_t n, const unsigned char** at) {
        if (size - pos < n) return false;
        *at = data + pos;
        pos += n;
        return true;
    }
    // Skips an image's zeros up to the next multiple of alignment, noting
    // where they were; 0 when done, 1 when cut short, 2 when not zero.
    int padding(std::size_t alignment, std::vector<std::size_t>* gaps) {
        // Bytes up to the next multiple: at position 70 with alignment 64 that is (64 - 6) % 64 =
        // 58. With alignment 1 it is always 0, so files never carry padding.
        const std::size_t n = (alignment - pos % alignment) % alignment;
        if (n == 0) return 0;
        if (size - pos < n) return 1;
        for (std::size_t i = 0; i < n; ++i)
            if (data[pos + i] != 0) return 2;
        // Pairs are pushed as the position only grows, which keeps them ascending as crc32_of
        // requires.
        gaps->push_back(pos);
        gaps->push_back(n);
        pos += n;
        return 0;
    }
    std::size_t position() const { return pos; }

private:
    const unsigned char* data;
    std::size_t size;
    std::size_t pos = 0;
};

// Dims 3 and 4 give "[3" then "][4" then "]", that is "[3][4]", as used in refusal texts.
std::string shape_text(const std::uint32_t* dims, std::uint32_t rank) {
    std::string s = "[";
    for (std::uint32_t d = 0; d < rank; ++d) s += (d ? "][" : "") + std::to_string(dims[d]);
    return s + "]";
}

std::string shape_text(const quorvane_weight_table_info& info) {
    std::uint32_t dims[MAX_RANK];
    for (int d = 0; d < info.rank; ++d) dims[d] = static_cast<std::uint32_t>(info.dims[d]);
    return shape_text(dims, static_cast<std::uint32_t>(info.rank));
}

// zlib's crc32 takes a uInt length, so a size_t length is fed in pieces of at most 2^30 bytes,
// each continuing the running value.
uLong crc32_more(uLong crc, const unsigned char* data, std::size_t n) {
    while (n > 0) {
        const uInt chunk = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
        crc = crc32(crc, data, chunk);
        data += chunk;
        n -= chunk;
    }
    return crc;
}

// CRC-32 of the first n bytes of data leaving out the gaps (start, length
// pairs in ascending order): the file's checksum of an image's bytes.
std::uint32_t crc32_of(const unsigned char* data, std::size_t n, const std::vector<std::size_t>& gaps) {
    // Sums the stretches between gaps, then the tail: with gaps {70, 58} and n 200 it covers bytes
    // 0 to 69 and 128 to 199. An image and the padding-free file made from it thus share one
    // checksum.
    uLong crc = crc32(0L, Z_NULL, 0);
    std::size_t from = 0;
    for (std::size_t g = 0; g < gaps.size(); g += 2) {
        crc = crc32_more(crc, data + from, gaps[g] - from);
        from = gaps[g] + gaps[g + 1];
    }
    return static_cast<std::uint32_t>(crc32_more(crc, data + from, n - from));
}

// The check of a parsed set against its network (denoise/quorvane_weight_probe.h).
using network_check = qvn_error_code (*)(const std::shared_ptr<const quorvane_weight_set>&, std::string*);

// One network's set in use, the lock that guards the pointer (not the set: a
// set never changes once made), what its built-in image must hold and what a
// loaded set must do in the network.
struct weight_slot {
    // One slot per network, built once in dfn_slot or rnnoise_slot and never destroyed before
    // exit.
    weight_slot(const char* m, const quorvane_weight_table_info* t, int n, const unsigned char* (*image)(std::size_t*),
                network_check c)
        : model(m), tables(t), count(n), builtin_image(image), check(c) {}
    const char* model;
    const quorvane_weight_table_info* tables;
    int count;
    const unsigned char* (*builtin_image)(std::size_t*);
    network_check check;
    // Guards current and current_set together; the set itself is read without it.
    std::mutex mutex;
    std::shared_ptr<const quorvane_weight_set> current;
    // Separate from current because the built-in parse can yield a null set; once chosen, even
    // null is kept and not parsed again.
    bool current_set = false;
};

// A function-local static, so the slot is built on first use and its initialisation is serialised
// by the language.
weight_slot& dfn_slot() {
    static weight_slot slot{QVN_DFN_MODEL_NAME, QVN_DFN_TABLES, QVN_DFN_TABLE_COUNT, quorvane_builtin_dfn_weight_image,
                            quorvane_check_dfn_weights};
    return slot;
}

weight_slot& rnnoise_slot() {
    static weight_slot slot{QVN_RNNOISE_MODEL_NAME, QVN_RNNOISE_TABLES, QVN_RNNOISE_TABLE_COUNT,
                            quorvane_builtin_rnnoise_weight_image, quorvane_check_rnnoise_weights};
    return slot;
}

// parse leaves set empty on refusal, so a broken built-in image is logged here and a null set is
// returned.
std::shared_ptr<const quorvane_weight_set> parse_builtin(const weight_slot& slot) {
    std::size_t size = 0;
    const unsigned char* image = slot.builtin_image(&size);
    std::shared_ptr<const quorvane_weight_set> set;
    std::string reason;
    if (quorvane_weight_set::parse_image(image, size, "built-in", slot.model, slot.tables, slot.count, &set, &reason) !=
        QVN_ERROR_NONE)
        qvn_logger::get_logger()->log(QVN_LOG_ERROR, "The built-in noise suppression weights (%s) are broken: %s",
                                      slot.model, reason.c_str());
    return set;
}

// A set that passed the container check still has to pass the network's
// (structure and the probe) before it replaces the set in use; on any
// refusal the set in use stays, untouched.
qvn_error_code install(weight_slot& slot, qvn_error_code result, std::shared_ptr<const quorvane_weight_set> set,
                       const std::string& source, std::string reason) {
    // The network check runs only after a clean parse, and outside the slot lock, since it builds
    // networks and runs the probe.
    if (result == QVN_ERROR_NONE) result = slot.check(set, &reason);
    if (result != QVN_ERROR_NONE) {
        qvn_logger::get_logger()->log(QVN_LOG_ERROR,
                                      "Noise suppression weights from %s refused (%s): %s; the model in use stays",
                                      source.c_str(), qvn_error_code_to_string(result), reason.c_str());
        return result;
    }
    // Taken before the move below, which leaves set empty.
    const std::uint32_t crc = set->checksum();
    {
        // Networks already holding the old set keep it through their own shared ownership; the
        // slot only drops its reference.
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.current = std::move(set);
        slot.current_set = true;
    }
    qvn_logger::get_logger()->log(QVN_LOG_INFO, "Noise suppression weights loaded from %s (CRC-32 %08x)",
                                  source.c_str(), crc);
    return QVN_ERROR_NONE;
}

// The weight file an embedded image holds, made once (tests and tools only).
std::vector<unsigned char> file_of_image(const unsigned char* image, std::size_t size) {
    std::vector<unsigned char> file;
    quorvane_weight_file_of_image(image, size, &file);
    return file;
}

// The built-in sets, parsed once per process.
std::shared_ptr<const quorvane_weight_set> builtin_set(const weight_slot& slot) {
    // Any slot other than the deep-filtering one is taken as the low-level suppressor's. Each
    // static is parsed once, and a failed parse is kept as null too.
    if (&slot == &dfn_slot()) {
        static const std::shared_ptr<const quorvane_weight_set> dfn = parse_builtin(slot);
        return dfn;
    }
    static const std::shared_ptr<const quorvane_weight_set> rnnoise = parse_builtin(slot);
    return rnnoise;
}

// Returns an installed set without parsing. Otherwise it parses outside the lock and checks again,
// because a load on another thread may have installed a set meanwhile; that set then wins and the
// built-in one is not installed.
std::shared_ptr<const quorvane_weight_set> weights_in_use(weight_slot& slot) {
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        if (slot.current_set) return slot.current;
    }
    std::shared_ptr<const quorvane_weight_set> set = builtin_set(slot);
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (!slot.current_set) {
        slot.current = std::move(set);
        slot.current_set = true;
    }
    return slot.current;
}

// A null path is refused inside parse_file; "(null)" is only the text the log shows.
qvn_error_code load_file(weight_slot& slot, const char* path) {
    std::shared_ptr<const quorvane_weight_set> set;
    std::string reason;
    const qvn_error_code result =
        quorvane_weight_set::parse_file(path, slot.model, slot.tables, slot.count, &set, &reason);
    return install(slot, result, std::move(set), path ? path : "(null)", reason);
}

qvn_error_code load_memory(weight_slot& slot, const void* data, std::size_t size) {
    std::shared_ptr<const quorvane_weight_set> set;
    std::string reason;
    const qvn_error_code result =
        quorvane_weight_set::parse(data, size, "memory", slot.model, slot.tables, slot.count, &set, &reason);
    return install(slot, result, std::move(set), "memory", reason);
}

// Overwrites any loaded set unconditionally, with no check, since the built-in set passed the
// container check when parsed.
void restore_builtin(weight_slot& slot) {
    std::shared_ptr<const quorvane_weight_set> set = builtin_set(slot);
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.current = std::move(set);
    slot.current_set = true;
}

#ifndef QVN_RNNOISE_DEFAULT_TRAINED
#define QVN_RNNOISE_DEFAULT_TRAINED 0
#endif
// Only this int is shared between threads, so relaxed ordering is enough.
std::atomic<int> rnnoise_choice{QVN_RNNOISE_DEFAULT_TRAINED ? QVN_RNNOISE_MODEL_TRAINED
                                                            : QVN_RNNOISE_MODEL_HAND_TUNED};
// The calling thread's own choice, ahead of the process-wide one: a talker is
// built on the thread that adds it, so threads that each add talkers with
// their own model never see each other's choice.
thread_local int rnnoise_thread_choice = QVN_RNNOISE_MODEL_PROCESS_WIDE;

}  // namespace

// For an image-backed set storage is null, and free of null does nothing.
quorvane_weight_set::~quorvane_weight_set() { std::free(storage); }

const char* quorvane_weight_set::table_name(int index) const noexcept {
    if (index < 0 || index >= table_count()) return nullptr;
    return tables[static_cast<std::size_t>(index)].name.c_str();
}

const float* quorvane_weight_set::table(int index) const noexcept {
    if (index < 0 || index >= table_count()) return nullptr;
    return values + tables[static_cast<std::size_t>(index)].offset;
}

long quorvane_weight_set::table_size(int index) const noexcept {
    if (index < 0 || index >= table_count()) return 0;
    return tables[static_cast<std::size_t>(index)].size;
}

// Stops at the first table of that name. A size mismatch gives null even if a later table with the
// same name has the right size.
const float* quorvane_weight_set::find(const char* name, long n) const noexcept {
    if (name == nullptr) return nullptr;
    for (const entry& e : tables)
        if (e.name == name) return e.size == n ? values + e.offset : nullptr;
    return nullptr;
}

qvn_error_code quorvane_weight_set::parse(const void* data, std::size_t size, const char* source,
                                          const char* model, const quorvane_weight_table_info* expected, int count,
                                          std::shared_ptr<const quorvane_weight_set>* out, std::string* reason) {
    // parse and parse_image differ only in the image flag, which selects padding handling and
    // in-place reading.
    return read(data, size, false, source, model, expected, count, out, reason);
}

qvn_error_code quorvane_weight_set::parse_image(const void* image, std::size_t size, const char* source,
                                                const char* model, const quorvane_weight_table_info* expected,
                                                int count, std::shared_ptr<const quorvane_weight_set>* out,
                                                std::string* reason) {
    return read(image, size, true, source, model, expected, count, out, reason);
}

qvn_error_code quorvane_weight_set::read(const void* data_, std::size_t size, bool image, const char* source,
                                         const char* model, const quorvane_weight_table_info* expected, int count,
                                         std::shared_ptr<const quorvane_weight_set>* out, std::string* reason) {
    // reason is optional. On every refusal *out is left as it was, so the caller's previous set
    // survives.
    auto refuse = [&](qvn_error_code code, std::string text) {
        if (reason) *reason = std::move(text);
        return code;
    };
    if (data_ == nullptr) return refuse(QVN_ERROR_DATA_NULL, "no data");
    if (model == nullptr || expected == nullptr || count < 1 || out == nullptr)
        return refuse(QVN_ERROR_DATA_NULL, "no model description");
    const auto* data = static_cast<const unsigned char*>(data_);
    // An image's offsets are its tables' alignment only from an aligned start.
    if (image && reinterpret_cast<std::uintptr_t>(data) % QVN_WEIGHT_IMAGE_ALIGN != 0)
        return refuse(QVN_ERROR_INVALID_VALUE, "image not 64-byte aligned in memory");
    // With 1, every padding call returns 0 at once, so a plain file is walked with no gaps.
    const std::size_t alignment = image ? QVN_WEIGHT_IMAGE_ALIGN : 1;
    // The last four bytes are the checksum; everything before it is the body.
    if (size < 4 + 4 + 4 + 4 + 4) return refuse(QVN_ERROR_DATA_LENGTH, "truncated: " + std::to_string(size) + " bytes");
    const std::size_t body = size - 4;
    reader in(data, body);
    const unsigned char* at = nullptr;
    std::uint32_t v = 0;

    in.bytes(4, &at);
    if (std::memcmp(at, MAGIC, 4) != 0) return refuse(QVN_ERROR_INVALID_VALUE, "not a weight file (no QVNW magic)");
    in.u32(&v);
    if (v != VERSION)
        return refuse(QVN_ERROR_INVALID_VALUE, "format version " + std::to_string(v) + ", expected 1");
    std::uint32_t name_length = 0;
    in.u32(&name_length);
    if (name_length < 1 || name_length > MAX_MODEL_NAME)
        return refuse(QVN_ERROR_INVALID_VALUE, "model name length " + std::to_string(name_length));
    if (!in.bytes(name_length, &at)) return refuse(QVN_ERROR_DATA_LENGTH, "truncated in the model name");
    const std::string file_model(reinterpret_cast<const char*>(at), name_length);
    if (file_model != model)
        return refuse(QVN_ERROR_INVALID_VALUE, "model \"" + file_model + "\", expected \"" + model + "\"");
    std::uint32_t table_count = 0;
    if (!in.u32(&table_count)) return refuse(QVN_ERROR_DATA_LENGTH, "truncated before the table count");
    // The count must equal the model's exactly; the two bounds also refuse a model description
    // outside the format's limits.
    if (table_count < 1 || table_count > MAX_TABLES || table_count != static_cast<std::uint32_t>(count))
        return refuse(QVN_ERROR_INVALID_VALUE,
                      std::to_string(table_count) + " tables, expected " + std::to_string(count));

    // First pass: structure, names and shapes; values are only located.
    std::vector<const unsigned char*> starts(static_cast<std::size_t>(count));
    std::vector<std::size_t> gaps;  // an image's zeros, left out of the checksum
    // Floats of copied storage, each table rounded up to 16: tables of 100 and 16 values need 112
    // + 16 = 128.
    long total = 0;
    for (int t = 0; t < count; ++t) {
        const quorvane_weight_table_info& info = expected[t];
        const std::string where = "table " + std::to_string(t) + " (" + info.name + ")";
        std::uint32_t n = 0;
        if (!in.u32(&n)) return refuse(QVN_ERROR_DATA_LENGTH, "truncated at " + where);
        if (n < 1 || n > MAX_TABLE_NAME)
            return refuse(QVN_ERROR_INVALID_VALUE, where + ": name length " + std::to_string(n));
        if (!in.bytes(n, &at)) return refuse(QVN_ERROR_DATA_LENGTH, "truncated in the name of " + where);
        const std::string name(reinterpret_cast<const char*>(at), n);
        if (name != info.name) return refuse(QVN_ERROR_INVALID_VALUE, where + " is named \"" + name + "\"");
        std::uint32_t rank = 0;
        if (!in.u32(&rank)) return refuse(QVN_ERROR_DATA_LENGTH, "truncated in the shape of " + where);
        if (rank < 1 || rank > MAX_RANK)
            return refuse(QVN_ERROR_INVALID_VALUE, where + ": rank " + std::to_string(rank));
        std::uint32_t dims[MAX_RANK] = {};
        for (std::uint32_t d = 0; d < rank; ++d)
            if (!in.u32(&dims[d])) return refuse(QVN_ERROR_DATA_LENGTH, "truncated in the shape of " + where);
        bool same = static_cast<int>(rank) == info.rank;
        for (std::uint32_t d = 0; same && d < rank; ++d) same = dims[d] == static_cast<std::uint32_t>(info.dims[d]);
        if (!same)
            return refuse(QVN_ERROR_INVALID_VALUE,
                          where + " has shape " + shape_text(dims, rank) + ", expected " + shape_text(info));
        const long values = quorvane_table_values(info);
        // Padding comes before the values, to align their start, and after them, to align the end.
        // An image position of 83 pads 45 bytes to 128. 100 values then end at 528, and 48 more
        // bytes reach 576. If the first padding fails, the values are not read and the result is
        // reported below.
        int padding = in.padding(alignment, &gaps);
        if (padding == 0 && !in.bytes(static_cast<std::size_t>(values) * 4, &starts[static_cast<std::size_t>(t)]))
            return refuse(QVN_ERROR_DATA_LENGTH, "truncated in the values of " + where);
        if (padding == 0) padding = in.padding(alignment, &gaps);
        if (padding == 1) return refuse(QVN_ERROR_DATA_LENGTH, "truncated in the padding of " + where);
        if (padding == 2) return refuse(QVN_ERROR_INVALID_VALUE, "padding of " + where + " is not zero");
        total += (values + ALIGN_FLOATS - 1) / ALIGN_FLOATS * ALIGN_FLOATS;
    }
    // Tables must end exactly where the checksum begins; any surplus is counted in the message.
    if (in.position() != body)
        return refuse(QVN_ERROR_DATA_LENGTH,
                      std::to_string(body - in.position()) + " trailing bytes before the checksum");
    // The stored checksum is the body's last four bytes, little-endian like every other field.
    reader tail(data + body, 4);
    std::uint32_t stored = 0;
    tail.u32(&stored);
    const std::uint32_t computed = crc32_of(data, body, gaps);
    if (stored != computed) {
        char text[96];
        std::snprintf(text, sizeof text, "checksum mismatch (file %08x, contents %08x)", stored, computed);
        return refuse(QVN_ERROR_INVALID_VALUE, text);
    }

    // Second pass: the values, refused when not finite; a file's are copied
    // into aligned storage, an image's are read in place.
    std::unique_ptr<quorvane_weight_set> set(new quorvane_weight_set());
    if (image) {
        // Image tables are read where they lie; offsets are derived from each table's start below.
        set->values = reinterpret_cast<const float*>(data);
    } else {
        // total is a multiple of 16 floats, so the size is a multiple of 64, as aligned_alloc
        // requires. Any refusal after this frees the storage through the unique_ptr and the
        // destructor.
        set->storage = static_cast<float*>(std::aligned_alloc(64, static_cast<std::size_t>(total) * sizeof(float)));
        if (set->storage == nullptr) return refuse(QVN_ERROR_DATA_LENGTH, "out of memory");
        set->values = set->storage;
    }
    long offset = 0;
    bool any_nonzero = false;
    for (int t = 0; t < count; ++t) {
        const long n = quorvane_table_values(expected[t]);
        const unsigned char* start = starts[static_cast<std::size_t>(t)];
        if (image) {
            // Aligned and padded by the walk above.
            offset = static_cast<long>((start - data) / static_cast<long>(sizeof(float)));
        } else {
            float* dst = set->storage + offset;
            std::memcpy(dst, start, static_cast<std::size_t>(n) * sizeof(float));
            // Zeroes the slot's tail, e.g. floats 100 to 111 of a 100-value table, so copied
            // padding reads as zero like an image's.
            std::memset(dst + n, 0,
                        static_cast<std::size_t>((n + ALIGN_FLOATS - 1) / ALIGN_FLOATS * ALIGN_FLOATS - n) *
                            sizeof(float));
        }
        const float* values = set->values + offset;
        for (long i = 0; i < n; ++i) {
            // Checks the values after the copy for a file and in place for an image, so both go
            // through the same tests.
            if (!std::isfinite(values[i]))
                return refuse(QVN_ERROR_INVALID_VALUE, "table " + std::to_string(t) + " (" + expected[t].name +
                                                           ") holds a non-finite value at " + std::to_string(i));
            if (std::fabs(values[i]) > QVN_WEIGHT_MAGNITUDE_LIMIT) {
                char text[64];
                std::snprintf(text, sizeof text, "%g at %ld, beyond the bound of %g", static_cast<double>(values[i]),
                              i, static_cast<double>(QVN_WEIGHT_MAGNITUDE_LIMIT));
                return refuse(QVN_ERROR_INVALID_VALUE,
                              "table " + std::to_string(t) + " (" + expected[t].name + ") holds " + text);
            }
            // Only one nonzero value across all tables is needed to pass the all-zero test below.
            any_nonzero = any_nonzero || values[i] != 0.0f;
        }
        // The name is the model's own, which the first pass proved equal to the file's.
        set->tables.push_back({expected[t].name, offset, n});
        // Advances the copy's running offset; for an image the offset is replaced by the table's
        // real position on the next iteration.
        offset += (n + ALIGN_FLOATS - 1) / ALIGN_FLOATS * ALIGN_FLOATS;
    }
    // No trained network is zero throughout; such a set would only mute
    // every talker built with it.
    if (!any_nonzero) return refuse(QVN_ERROR_INVALID_VALUE, "every value of every table is zero");
    set->model_name = model;
    // A null source is recorded as "memory".
    set->origin = source ? source : "memory";
    set->crc = computed;
    *out = std::shared_ptr<const quorvane_weight_set>(std::move(set));
    return QVN_ERROR_NONE;
}

qvn_error_code quorvane_weight_set::parse_file(const char* path, const char* model,
                                               const quorvane_weight_table_info* expected, int count,
                                               std::shared_ptr<const quorvane_weight_set>* out, std::string* reason) {
    auto refuse = [&](qvn_error_code code, std::string text) {
        if (reason) *reason = std::move(text);
        return code;
    };
    if (path == nullptr) return refuse(QVN_ERROR_DATA_NULL, "no file name");
    if (model == nullptr || expected == nullptr || count < 1 || out == nullptr)
        return refuse(QVN_ERROR_DATA_NULL, "no model description");
    // Only a regular file is read (quorvane_read_regular_file never waits on
    // a FIFO), and only when it has the one size the model's file has: a
    // device such as /dev/zero never ends, and nothing of a file of another
    // size would be accepted anyway.
    const std::size_t size = expected_file_size(model, expected, count);
    const std::string kind = std::string("a \"") + model + "\" weight file";
    std::string bytes;
    // The one size is passed as both the smallest and the largest accepted. The reader's code and
    // reason are returned as they are.
    const qvn_error_code code = quorvane_read_regular_file(path, kind.c_str(), size, size, &bytes, reason);
    if (code != QVN_ERROR_NONE) return code;
    // The path becomes the set's source and appears in later log messages.
    return parse(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), path, model, expected, count, out,
                 reason);
}

std::shared_ptr<const quorvane_weight_set> quorvane_dfn_weights() { return weights_in_use(dfn_slot()); }

qvn_error_code quorvane_load_dfn_weights(const char* path) { return load_file(dfn_slot(), path); }

qvn_error_code quorvane_load_dfn_weights(const void* data, std::size_t size) {
    return load_memory(dfn_slot(), data, size);
}

void quorvane_restore_builtin_dfn_weights() { restore_builtin(dfn_slot()); }

const unsigned char* quorvane_builtin_dfn_weight_image(std::size_t* size) {
    // The size is a pointer difference between the two symbols the image is embedded with.
    if (size) *size = static_cast<std::size_t>(qvn_weights_dfn_end - qvn_weights_dfn);
    return qvn_weights_dfn;
}

const unsigned char* quorvane_builtin_dfn_weight_file(std::size_t* size) {
    // Built once and kept for the process, so the pointer returned stays valid until exit.
    static const std::vector<unsigned char> file =
        file_of_image(qvn_weights_dfn, static_cast<std::size_t>(qvn_weights_dfn_end - qvn_weights_dfn));
    if (size) *size = file.size();
    return file.data();
}

std::shared_ptr<const quorvane_weight_set> quorvane_rnnoise_weights() { return weights_in_use(rnnoise_slot()); }

qvn_error_code quorvane_load_rnnoise_weights(const char* path) { return load_file(rnnoise_slot(), path); }

qvn_error_code quorvane_load_rnnoise_weights(const void* data, std::size_t size) {
    return load_memory(rnnoise_slot(), data, size);
}

void quorvane_restore_builtin_rnnoise_weights() { restore_builtin(rnnoise_slot()); }

const unsigned char* quorvane_builtin_rnnoise_weight_image(std::size_t* size) {
    if (size) *size = static_cast<std::size_t>(qvn_weights_rnnoise_end - qvn_weights_rnnoise);
    return qvn_weights_rnnoise;
}

const unsigned char* quorvane_builtin_rnnoise_weight_file(std::size_t* size) {
    static const std::vector<unsigned char> file = file_of_image(
        qvn_weights_rnnoise, static_cast<std::size_t>(qvn_weights_rnnoise_end - qvn_weights_rnnoise));
    if (size) *size = file.size();
    return file.data();
}

bool quorvane_rnnoise_trained() noexcept {
    // A thread's own choice wins unless it is the process-wide sentinel, so clearing it on a
    // thread falls back to the shared setting.
    const int choice = rnnoise_thread_choice != QVN_RNNOISE_MODEL_PROCESS_WIDE
                           ? rnnoise_thread_choice
                           : rnnoise_choice.load(std::memory_order_relaxed);
    return choice == QVN_RNNOISE_MODEL_TRAINED;
}

extern "C" {

qvn_error_code qvn_load_dfn_weights(const char* path) {
    return qvn_guarded([&] { return quorvane_load_dfn_weights(path); });
}

qvn_error_code qvn_load_dfn_weights_from_memory(const void* data, size_t size) {
    return qvn_guarded([&] { return quorvane_load_dfn_weights(data, size); });
}

// The restore cannot refuse, so its lambda always reports QVN_ERROR_NONE.
qvn_error_code qvn_restore_builtin_dfn_weights(void) {
    return qvn_guarded([] {
        quorvane_restore_builtin_dfn_weights();
        return QVN_ERROR_NONE;
    });
}

qvn_error_code qvn_load_rnnoise_weights(const char* path) {
    return qvn_guarded([&] { return quorvane_load_rnnoise_weights(path); });
}

qvn_error_code qvn_load_rnnoise_weights_from_memory(const void* data, size_t size) {
    return qvn_guarded([&] { return quorvane_load_rnnoise_weights(data, size); });
}

qvn_error_code qvn_restore_builtin_rnnoise_weights(void) {
    return qvn_guarded([] {
        quorvane_restore_builtin_rnnoise_weights();
        return QVN_ERROR_NONE;
    });
}

// The process-wide sentinel is refused here: it means nothing as a shared choice.
qvn_error_code qvn_use_rnnoise_model(int model) {
    if (model != QVN_RNNOISE_MODEL_HAND_TUNED && model != QVN_RNNOISE_MODEL_TRAINED) return QVN_ERROR_INVALID_VALUE;
    rnnoise_choice.store(model, std::memory_order_relaxed);
    return QVN_ERROR_NONE;
}

int qvn_get_rnnoise_model(void) { return rnnoise_choice.load(std::memory_order_relaxed); }

// Unlike the process-wide setter, this one accepts the sentinel, which drops the thread's own
// choice.
qvn_error_code qvn_use_rnnoise_model_on_thread(int model) {
    if (model != QVN_RNNOISE_MODEL_HAND_TUNED && model != QVN_RNNOISE_MODEL_TRAINED &&
        model != QVN_RNNOISE_MODEL_PROCESS_WIDE)
        return QVN_ERROR_INVALID_VALUE;
    rnnoise_thread_choice = model;
    return QVN_ERROR_NONE;
}

// May return the sentinel, meaning the thread follows the process-wide choice.
int qvn_get_rnnoise_model_on_thread(void) { return rnnoise_thread_choice; }

}  // extern "C"
