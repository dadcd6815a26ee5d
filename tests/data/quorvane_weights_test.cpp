// Weight files: the built-in sets read in place from their aligned images,
// the pass-through set, and refusal of every kind of bad file, image or path
// with the set in use left in place.
#include "data/quorvane_weights.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "data/quorvane_weight_image.h"
#include "denoise/dfn_model.h"
#include "engine/quorvane_dfn_weights.h"
#include "engine/quorvane_rnnoise_weights.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/dfn_passthrough.h"
#include "tests/support/log_capture.h"

namespace {

// Returns a fresh copy of the built-in dfn file, so each case can spoil its own bytes without
// touching the embedded ones.
std::vector<unsigned char> builtin_bytes() {
    std::size_t size = 0;
    const unsigned char* data = quorvane_builtin_dfn_weight_file(&size);
    return {data, data + size};
}

// Little-endian, least significant byte first: for example, 2 is written as 02 00 00 00.
void put_u32(unsigned char* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Rewrites the trailing checksum so only the change under test is wrong.
void fix_crc(std::vector<unsigned char>& file) {
    // The checksum covers every byte except the last four, which hold it.
    put_u32(file.data() + file.size() - 4,
            static_cast<std::uint32_t>(crc32(0L, file.data(), static_cast<uInt>(file.size() - 4))));
}

// Offset of table t's name length in a file of the built-in layout, and of
// its dimensions and values.
std::size_t table_start(int t) {
    // The magic is at offset 0, the version at 4, and the model name's length at 8. The name
    // itself starts at 12, and one more 4-byte field follows before table 0.
    std::size_t pos = 4 + 4 + 4 + std::strlen(QVN_DFN_MODEL_NAME) + 4;
    // Each earlier table adds its name-length field, its name, a further 4-byte field, 4 bytes per
    // dimension and 4 bytes per value, with no padding between tables in the file.
    for (int i = 0; i < t; ++i)
        pos += 4 + std::strlen(QVN_DFN_TABLES[i].name) + 4 + 4 * static_cast<std::size_t>(QVN_DFN_TABLES[i].rank) +
               4 * static_cast<std::size_t>(quorvane_table_values(QVN_DFN_TABLES[i]));
    return pos;
}
// The dimensions start after the name-length field, the name and the further 4-byte field.
std::size_t table_dims_offset(int t) { return table_start(t) + 4 + std::strlen(QVN_DFN_TABLES[t].name) + 4; }
std::size_t table_values_offset(int t) {
    // The values follow one 4-byte field per dimension.
    return table_dims_offset(t) + 4 * static_cast<std::size_t>(QVN_DFN_TABLES[t].rank);
}

// Writes value i of table t and rewrites the checksum.
void put_value(std::vector<unsigned char>& file, int t, long i, float value) {
    // i counts floats, so its byte offset is 4*i. For example, value 2 of table 100 lands 8 bytes
    // past that table's values.
    std::memcpy(file.data() + table_values_offset(t) + 4 * static_cast<std::size_t>(i), &value, 4);
    fix_crc(file);
}

// The built-in dfn set must report model "dfn" and source "built-in", hold the expected 126 tables
// in order with 64-byte-aligned starts, and total 1517904 values.
TEST(Weights, BuiltInSetHoldsEveryTableAligned) {
    quorvane_restore_builtin_dfn_weights();
    // Holding the shared pointer keeps this set alive for the whole test, even if another set is
    // installed.
    const auto set = quorvane_dfn_weights();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->model(), "dfn");
    EXPECT_EQ(set->source(), "built-in");
    ASSERT_EQ(set->table_count(), 126);
    long total = 0;
    for (int t = 0; t < set->table_count(); ++t) {
        EXPECT_STREQ(set->table_name(t), QVN_DFN_TABLES[t].name);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(set->table(t)) % 64, 0u);
        total += set->table_size(t);
    }
    EXPECT_EQ(total, 1517904);
    // find checks the size as well as the name, so a known name asked for with the wrong count
    // yields null.
    EXPECT_EQ(set->find("Conv2d_enc_erb_conv0_1_weight_48k", 575), nullptr);  // wrong size
}

// One row per built-in model: the table list, plus the functions that return the set in use,
// restore it, and expose the built-in file and image. The test body can then serve both models.
struct builtin_weights {
    const char* model;
    const quorvane_weight_table_info* tables;
    int count;
    std::shared_ptr<const quorvane_weight_set> (*in_use)();
    void (*restore)();
    const unsigned char* (*file)(std::size_t*);
    const unsigned char* (*image)(std::size_t*);
};

const builtin_weights BUILTIN_WEIGHTS[] = {
    {QVN_DFN_MODEL_NAME, QVN_DFN_TABLES, QVN_DFN_TABLE_COUNT, quorvane_dfn_weights,
     quorvane_restore_builtin_dfn_weights, quorvane_builtin_dfn_weight_file, quorvane_builtin_dfn_weight_image},
    {QVN_RNNOISE_MODEL_NAME, QVN_RNNOISE_TABLES, QVN_RNNOISE_TABLE_COUNT, quorvane_rnnoise_weights,
     quorvane_restore_builtin_rnnoise_weights, quorvane_builtin_rnnoise_weight_file,
     quorvane_builtin_rnnoise_weight_image}};

// Rounds up to a multiple of 16 floats (64 bytes). For example, 575 gives 576, 16 stays 16, and 0
// stays 0.
long padded_floats(long n) { return (n + 15) / 16 * 16; }

TEST(Weights, BuiltInSetsAreReadInPlaceAndHoldTheirFilesValuesBitForBit) {
    for (const builtin_weights& b : BUILTIN_WEIGHTS) {
        SCOPED_TRACE(b.model);
        // Restored first, so that in_use returns the built-in set and not one left by an earlier
        // test.
        b.restore();
        const auto set = b.in_use();
        ASSERT_NE(set, nullptr);
        std::size_t image_size = 0, file_size = 0;
        const unsigned char* image = b.image(&image_size);
        const unsigned char* file = b.file(&file_size);
        // Needed so that file_size - 4 below cannot wrap around.
        ASSERT_GT(file_size, 4u);
        // The file is the image without its padding, and the image is what
        // the build's tool makes of the file.
        std::vector<unsigned char> image_again;
        ASSERT_TRUE(quorvane_weight_image_of_file(file, file_size, &image_again));
        EXPECT_TRUE(image_again == std::vector<unsigned char>(image, image + image_size));
        // The set's checksum must equal the CRC of the file without its last four bytes.
        EXPECT_EQ(set->checksum(), static_cast<std::uint32_t>(crc32(0L, file, static_cast<uInt>(file_size - 4))));

        // No copy: every table lies in the embedded image.
        for (int t = 0; t < set->table_count(); ++t) {
            const auto* at = reinterpret_cast<const unsigned char*>(set->table(t));
            // Both ends are checked: the table starts inside the image, and all 4*size of its
            // bytes end inside it.
            EXPECT_TRUE(at >= image && at + 4 * set->table_size(t) <= image + image_size) << set->table_name(t);
        }
        // The copying path gives the same values and the same zeros after them.
        std::shared_ptr<const quorvane_weight_set> copied;
        std::string reason;
        ASSERT_EQ(quorvane_weight_set::parse(file, file_size, "memory", b.model, b.tables, b.count, &copied, &reason),
                  QVN_ERROR_NONE)
            << reason;
        ASSERT_EQ(copied->table_count(), set->table_count());
        // The comparison runs to the padded length, so the zero fill after each table is compared
        // too. A 575-value table compares 576 floats.
        for (int t = 0; t < set->table_count(); ++t)
            EXPECT_EQ(std::memcmp(copied->table(t), set->table(t),
                                  static_cast<std::size_t>(padded_floats(set->table_size(t))) * sizeof(float)),
                      0)
                << set->table_name(t);
    }
}

// Bytes at a chosen distance from a 64-byte boundary.
class placed_bytes {
public:
    // aligned_alloc wants a size that is a multiple of the alignment, so offset plus length is
    // rounded up to 64. For example, 1000 bytes at offset 4 allocate 1024. The bytes start offset
    // bytes past a 64-byte boundary.
    placed_bytes(const std::vector<unsigned char>& bytes, std::size_t offset)
        : block(static_cast<unsigned char*>(std::aligned_alloc(64, (bytes.size() + offset + 63) / 64 * 64))),
          at(block + offset) {
        std::memcpy(at, bytes.data(), bytes.size());
    }
    // Frees block, the pointer aligned_alloc returned, not the offset pointer handed out by
    // data().
    ~placed_bytes() { std::free(block); }
    // Copying is deleted so the block is freed exactly once.
    placed_bytes(const placed_bytes&) = delete;
    placed_bytes& operator=(const placed_bytes&) = delete;
    unsigned char* data() const { return at; }

private:
    unsigned char* block;
    unsigned char* at;
};

// An rnnoise image is parsed in place from a 64-byte-aligned block after each kind of damage. The
// test checks the code, the reason, whether the set points into the image, and whether the file
// can still be walked out of it.
TEST(Weights, ImagesAreRefusedWhenSpoiledOrMisplaced) {
    std::size_t size = 0;
    const unsigned char* embedded = quorvane_builtin_rnnoise_weight_image(&size);
    const std::vector<unsigned char> good(embedded, embedded + size);
    // The first table's values: after the header, its name and shape, then
    // zeros up to the next 64-byte boundary.
    const quorvane_weight_table_info& first = QVN_RNNOISE_TABLES[0];
    // These are the header fields, then table 0's name-length field, name, further field and
    // dimensions. Its values start at the next 64-byte boundary: for example, a header of 70 bytes
    // puts the values at 128.
    const std::size_t header = 4 + 4 + 4 + std::strlen(QVN_RNNOISE_MODEL_NAME) + 4 + 4 + std::strlen(first.name) +
                               4 + 4 * static_cast<std::size_t>(first.rank);
    const std::size_t values = (header + 63) / 64 * 64;
    // If the header already ended on a boundary, there would be no padding, and the "padding not
    // zero" case would spoil a header byte instead.
    ASSERT_LT(header, values);  // there is padding to spoil
    struct image_case {
        const char* what;
        std::size_t offset;  // from a 64-byte boundary
        qvn_error_code code;
        const char* reason;
        int walkable;  // whether the container walk recovers a file (-1: not asked)
        void (*spoil)(std::vector<unsigned char>&, std::size_t values);
    };
    const image_case cases[] = {
        {"as embedded", 0, QVN_ERROR_NONE, "", 1, [](std::vector<unsigned char>&, std::size_t) {}},
        {"misaligned", 4, QVN_ERROR_INVALID_VALUE, "aligned", 1, [](std::vector<unsigned char>&, std::size_t) {}},
        {"padding not zero", 0, QVN_ERROR_INVALID_VALUE, "not zero", 0,
         [](std::vector<unsigned char>& f, std::size_t v) { f[v - 1] = 1; }},
        {"flipped value bit", 0, QVN_ERROR_INVALID_VALUE, "checksum mismatch", 1,
         [](std::vector<unsigned char>& f, std::size_t v) { f[v + 5] ^= 0x10; }},
        {"truncated", 0, QVN_ERROR_DATA_LENGTH, "truncated", 0,
         [](std::vector<unsigned char>& f, std::size_t) { f.resize(f.size() / 2); }},
        {"the file itself", 0, QVN_ERROR_INVALID_VALUE, "", -1,
         [](std::vector<unsigned char>& f, std::size_t) {
             // Replaces the image with the plain file, which has no padding. The walk is not asked
             // for this case.
             std::size_t n = 0;
             const unsigned char* file = quorvane_builtin_rnnoise_weight_file(&n);
             f.assign(file, file + n);
         }},
    };
    for (const image_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an unspoilt copy of the embedded image.
        std::vector<unsigned char> image = good;
        c.spoil(image, values);
        // Offset 4 shifts the whole image off a 64-byte boundary while leaving its bytes intact.
        // This is why the "misaligned" case can still be walked.
        const placed_bytes placed(image, c.offset);
        std::shared_ptr<const quorvane_weight_set> set;
        std::string reason;
        EXPECT_EQ(quorvane_weight_set::parse_image(placed.data(), image.size(), "image", QVN_RNNOISE_MODEL_NAME,
                                                   QVN_RNNOISE_TABLES, QVN_RNNOISE_TABLE_COUNT, &set, &reason),
                  c.code);
        // find("") returns 0, so cases with an empty reason check only the code.
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        if (c.code == QVN_ERROR_NONE) {
            ASSERT_NE(set, nullptr);
            // The first table's pointer is exactly the image start plus the values offset, which
            // shows no copy was made.
            EXPECT_EQ(set->table(0), reinterpret_cast<const float*>(placed.data() + values));  // in place
        } else {
            EXPECT_EQ(set, nullptr);
        }
        // The container walk that recovers the file refuses structural damage.
        std::vector<unsigned char> file;
        if (c.walkable >= 0) {
            // The misaligned and bit-flip cases must still yield a file. Non-zero padding and
            // truncation must not.
            EXPECT_EQ(quorvane_weight_file_of_image(image.data(), image.size(), &file), c.walkable == 1);
        }
    }
}

// While the passthrough_dfn_weights object exists, the set in use reports the pass-through source.
// Its gain bias and tap values are checked exactly.
TEST(Weights, PassThroughSetPassesTheNewestFrame) {
    qvn_test::passthrough_dfn_weights weights;
    const auto set = quorvane_dfn_weights();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->source(), QVN_TEST_DFN_PASSTHROUGH);
    // The gain path ends in sigmoid(30) = 1.0f; tap 4's real part is 1.
    const float* gain_bias = set->find("BatchNorm2d_erb_dec_conv0_out_1_bias_48k", 1);
    ASSERT_NE(gain_bias, nullptr);
    // The sigmoid is computed as 1/(exp(-b)+1), and it must round to exactly 1.0f in float.
    EXPECT_EQ(1.0f / (std::exp(-gain_bias[0]) + 1.0f), 1.0f);
    const float* taps = set->find("BatchNorm2d_df_dec_df_convp_3_bias_48k", 10);
    ASSERT_NE(taps, nullptr);
    // Of the ten values, only index 8 may be 1; every other one must be 0.
    for (int c = 0; c < 10; ++c) EXPECT_EQ(taps[c], c == 8 ? 1.0f : 0.0f);
}

// Each row names a corruption, the code it must produce, and a piece of the logged reason.
struct bad_file {
    const char* what;
    qvn_error_code code;
    const char* reason;  // part of the logged reason
    void (*spoil)(std::vector<unsigned char>&);
};

// Most spoilers rewrite the checksum so that only their own fault remains. The bit flip,
// truncation, empty file and missing magic leave it stale; for the last of these, the "magic"
// reason is still expected.
const bad_file BAD_FILES[] = {
    {"flipped value bit", QVN_ERROR_INVALID_VALUE, "checksum mismatch",
     [](std::vector<unsigned char>& f) { f[table_values_offset(20) + 5] ^= 0x10; }},
    {"truncated", QVN_ERROR_DATA_LENGTH, "truncated",
     [](std::vector<unsigned char>& f) { f.resize(f.size() / 2); }},
    {"empty", QVN_ERROR_DATA_LENGTH, "truncated", [](std::vector<unsigned char>& f) { f.clear(); }},
    {"trailing byte", QVN_ERROR_DATA_LENGTH, "trailing",
     [](std::vector<unsigned char>& f) {
         // Inserts a zero byte just before the checksum, making the file one byte long, then
         // re-signs it so only the length is wrong.
         f.insert(f.end() - 4, 0);
         fix_crc(f);
     }},
    {"no magic", QVN_ERROR_INVALID_VALUE, "magic", [](std::vector<unsigned char>& f) { f[0] = 'X'; }},
    {"version 2", QVN_ERROR_INVALID_VALUE, "version 2",
     [](std::vector<unsigned char>& f) {
         // The version field is the 4 bytes at offset 4.
         put_u32(f.data() + 4, 2);
         fix_crc(f);
     }},
    {"other model", QVN_ERROR_INVALID_VALUE, "model \"rnn\"",
     [](std::vector<unsigned char>& f) {
         // Overwrites the first three characters of the model name; the name's length field is
         // unchanged.
         std::memcpy(f.data() + 12, "rnn", 3);
         fix_crc(f);
     }},
    {"renamed table", QVN_ERROR_INVALID_VALUE, "is named",
     [](std::vector<unsigned char>& f) {
         // table_start(7) + 4 skips the name-length field, so this changes the first character of
         // table 7's name.
         f[table_start(7) + 4] = 'X';
         fix_crc(f);
     }},
    {"transposed shape", QVN_ERROR_INVALID_VALUE, "has shape [32][8][32], expected [8][32][32]",
     [](std::vector<unsigned char>& f) {
         const std::size_t dims = table_dims_offset(49);  // erb_dec linear_in, [8][32][32]
         // Swaps the first two dimensions, so [8][32][32] becomes [32][8][32], which has the same
         // value count.
         put_u32(f.data() + dims, 32);
         put_u32(f.data() + dims + 4, 8);
         fix_crc(f);
     }},
    {"NaN value", QVN_ERROR_INVALID_VALUE, "non-finite",
     [](std::vector<unsigned char>& f) {
         const float nan = std::numeric_limits<float>::quiet_NaN();
         // Byte offset 8 is the table's third value.
         std::memcpy(f.data() + table_values_offset(100) + 8, &nan, 4);
         fix_crc(f);
     }},
    // Finite but absurd: such sets muted every talker built with them.
    {"value 1e30", QVN_ERROR_INVALID_VALUE, "beyond the bound",
     [](std::vector<unsigned char>& f) { put_value(f, 100, 2, 1e30f); }},
    {"value -FLT_MAX", QVN_ERROR_INVALID_VALUE, "beyond the bound",
     [](std::vector<unsigned char>& f) { put_value(f, 3, 0, -std::numeric_limits<float>::max()); }},
    {"value just beyond the bound", QVN_ERROR_INVALID_VALUE, "beyond the bound",
     [](std::vector<unsigned char>& f) {
         // nextafter gives the smallest float above the limit, so the check must refuse anything
         // strictly beyond the bound.
         put_value(f, 60, 1, std::nextafter(QVN_WEIGHT_MAGNITUDE_LIMIT, std::numeric_limits<float>::infinity()));
     }},
    {"every value zero", QVN_ERROR_INVALID_VALUE, "every value of every table is zero",
     [](std::vector<unsigned char>& f) {
         // Each zero on its own is a legal value, so only the whole-set zero check can refuse this
         // file.
         for (int t = 0; t < QVN_DFN_TABLE_COUNT; ++t)
             std::memset(f.data() + table_values_offset(t), 0,
                         4 * static_cast<std::size_t>(quorvane_table_values(QVN_DFN_TABLES[t])));
         fix_crc(f);
     }},
};

TEST(Weights, BadFilesAreRefusedAndTheModelInUseStays) {
    quorvane_restore_builtin_dfn_weights();
    const auto before = quorvane_dfn_weights();
    for (const bad_file& bad : BAD_FILES) {
        SCOPED_TRACE(bad.what);
        std::vector<unsigned char> file = builtin_bytes();
        bad.spoil(file);
        // Each refusal must log exactly one error line containing "refused" and the case's reason.
        log_capture log(QVN_LOG_ERROR);
        EXPECT_EQ(quorvane_load_dfn_weights(file.data(), file.size()), bad.code);
        const auto lines = log.texts(QVN_LOG_ERROR);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("refused"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(bad.reason), std::string::npos) << lines[0];
        // Pointer equality means the very same set object is still in use, not merely an equal
        // one.
        EXPECT_EQ(quorvane_dfn_weights(), before);
    }
    log_capture log(QVN_LOG_ERROR);
    EXPECT_EQ(quorvane_load_dfn_weights("/nonexistent/dfn.qvnw"), QVN_ERROR_FILE_NOT_FOUND);
    // The cast selects the path overload, so this checks a null path rather than a null buffer.
    EXPECT_EQ(quorvane_load_dfn_weights(static_cast<const char*>(nullptr)), QVN_ERROR_DATA_NULL);
    EXPECT_EQ(log.texts(QVN_LOG_ERROR).size(), 2u);
    EXPECT_EQ(quorvane_dfn_weights(), before);
}

TEST(Weights, ValuesUpToTheBoundAreAcceptedInEitherSign) {
    // The bound is for spoilt files only: a set that reaches it exactly, in
    // either sign, passes the container check (whether the network still
    // works with such a value is the load's probe to find out).
    for (float value : {QVN_WEIGHT_MAGNITUDE_LIMIT, -QVN_WEIGHT_MAGNITUDE_LIMIT}) {
        SCOPED_TRACE(value);
        std::vector<unsigned char> file = builtin_bytes();
        // Places ±limit at value 2 of table 100 and re-signs the file.
        put_value(file, 100, 2, value);
        std::shared_ptr<const quorvane_weight_set> set;
        std::string reason;
        ASSERT_EQ(quorvane_weight_set::parse(file.data(), file.size(), "memory", QVN_DFN_MODEL_NAME, QVN_DFN_TABLES,
                                             QVN_DFN_TABLE_COUNT, &set, &reason),
                  QVN_ERROR_NONE)
            << reason;
        // The parsed set must hold the boundary value unchanged.
        EXPECT_EQ(set->table(100)[2], value);
    }
}

// A directory of its own under the test temporary folder, removed with the
// files the test puts in it.
class scratch_dir {
public:
    scratch_dir() {
        std::string pattern = ::testing::TempDir() + "qvn_weights_XXXXXX";
        // mkdtemp fills in the XXXXXX in place. On failure, path stays empty and the test is
        // marked failed.
        path = mkdtemp(pattern.data()) ? pattern : std::string();
        EXPECT_FALSE(path.empty());
    }
    // Removes every recorded file, then the directory. rmdir only succeeds if nothing else is left
    // in it.
    ~scratch_dir() {
        for (const std::string& f : files) ::unlink(f.c_str());
        ::rmdir(path.c_str());
    }
    // With null bytes, nothing is written and the path is only recorded, as for the FIFO made by
    // mkfifo, so the destructor still unlinks it.
    std::string file(const std::string& name, const std::vector<unsigned char>* bytes) {
        const std::string at = path + "/" + name;
        if (bytes)
            std::ofstream(at, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        files.push_back(at);
        return at;
    }
    std::string path;

private:
    std::vector<std::string> files;
};

TEST(Weights, HostilePathsAreRefusedWithoutReadingThem) {
    quorvane_restore_builtin_dfn_weights();
    const auto before = quorvane_dfn_weights();
    scratch_dir dir;
    const std::vector<unsigned char> whole = builtin_bytes();
    const std::vector<unsigned char> empty, half(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
    std::vector<unsigned char> longer = whole;
    longer.push_back(0);
    const std::string fifo = dir.file("fifo", nullptr);
    // Read and write for the owner only. The load must refuse this FIFO by its file type instead
    // of waiting for a writer.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* what;
        std::string path;
        qvn_error_code code;
        std::string reason;  // part of the logged line
    } cases[] = {
        {"directory", dir.path, QVN_ERROR_FILE_NOT_FOUND, "a directory"},
        {"endless device", "/dev/zero", QVN_ERROR_FILE_NOT_FOUND, "a character device"},
        {"FIFO without a writer", fifo, QVN_ERROR_FILE_NOT_FOUND, "a FIFO"},
        {"empty file", dir.file("empty.qvnw", &empty), QVN_ERROR_DATA_LENGTH, "0 bytes"},
        {"truncated file", dir.file("half.qvnw", &half), QVN_ERROR_DATA_LENGTH, "bytes, but a \"dfn\" weight file"},
        {"one byte too long", dir.file("long.qvnw", &longer), QVN_ERROR_DATA_LENGTH,
         std::to_string(whole.size() + 1) + " bytes"},
        {"nonexistent", dir.path + "/missing.qvnw", QVN_ERROR_FILE_NOT_FOUND, "cannot open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture log(QVN_LOG_ERROR);
        // Run aside, so that a load that blocks fails the test instead of
        // hanging it; a writer opened afterwards ends such a wait.
        auto load = std::async(std::launch::async, [&] { return qvn_load_dfn_weights(c.path.c_str()); });
        if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the load blocks";
            // A non-blocking write open of a FIFO succeeds only while some reader has it open. If
            // none does, the open fails and there is nothing to close.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        // get() waits for the load, so a load still blocked here would be ended by the writer
        // opened above.
        EXPECT_EQ(load.get(), c.code);
        const auto lines = log.texts(QVN_LOG_ERROR);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("refused"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        EXPECT_EQ(quorvane_dfn_weights(), before);
    }
    // The same file whole is accepted.
    EXPECT_EQ(qvn_load_dfn_weights(dir.file("whole.qvnw", &whole).c_str()), QVN_ERROR_NONE);
    quorvane_restore_builtin_dfn_weights();
}

TEST(Weights, TheCFunctionsTurnEveryFailureIntoACode) {
    // Memory running out while a file is read: the C functions report it as
    // a code and a logged line; nothing is thrown across them.
    if (!qvn_test::counting_works()) GTEST_SKIP() << "allocation hooks not in effect";
    quorvane_restore_builtin_dfn_weights();
    quorvane_restore_builtin_rnnoise_weights();
    const auto dfn_before = quorvane_dfn_weights();
    const auto rnnoise_before = quorvane_rnnoise_weights();
    scratch_dir dir;
    std::size_t size = 0;
    const unsigned char* data = quorvane_builtin_rnnoise_weight_file(&size);
    const std::vector<unsigned char> rnnoise(data, data + size);
    const std::vector<unsigned char> dfn = builtin_bytes();
    const std::string dfn_path = dir.file("dfn.qvnw", &dfn);
    const std::string rnnoise_path = dir.file("rnnoise.qvnw", &rnnoise);
    log_capture log(QVN_LOG_ERROR);
    qvn_error_code dfn_code = QVN_ERROR_NONE, rnnoise_code = QVN_ERROR_NONE;
    {
        // Both loads run while the refusal is in effect. The test expects exactly two refusals to
        // have been made by the end.
        qvn_test::allocation_refusal refusal(2, 64 * 1024);
        EXPECT_NO_THROW(dfn_code = qvn_load_dfn_weights(dfn_path.c_str()));
        EXPECT_NO_THROW(rnnoise_code = qvn_load_rnnoise_weights(rnnoise_path.c_str()));
        EXPECT_EQ(refusal.made(), 2);
    }
    // A refused allocation must come back from each load as INVALID_VALUE, with one logged line
    // per load and neither set in use replaced.
    EXPECT_EQ(dfn_code, QVN_ERROR_INVALID_VALUE);
    EXPECT_EQ(rnnoise_code, QVN_ERROR_INVALID_VALUE);
    EXPECT_EQ(log.texts(QVN_LOG_ERROR).size(), 2u);
    EXPECT_EQ(quorvane_dfn_weights(), dfn_before);
    EXPECT_EQ(quorvane_rnnoise_weights(), rnnoise_before);
}

TEST(Weights, ANewSetServesNewNetworksWhileOldOnesKeepTheirs) {
    quorvane_restore_builtin_dfn_weights();
    dfn_model old_network;
    // The raw pointer records which set the old network holds, for comparison after later
    // installs.
    const quorvane_weight_set* old_set = &old_network.weights();
    const float builtin_first = old_set->table(0)[0];

    // A valid file on disk with one value changed.
    std::vector<unsigned char> file = builtin_bytes();
    const float half = 0.5f;
    // Only the first value of table 0 changes, to 0.5, and the checksum is rewritten so the file
    // stays valid.
    std::memcpy(file.data() + table_values_offset(0), &half, 4);
    fix_crc(file);
    const std::string path = ::testing::TempDir() + "qvn_weights_test.qvnw";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                 static_cast<std::streamsize>(file.size()));
    {
        log_capture log(QVN_LOG_WARNING);
        ASSERT_EQ(quorvane_load_dfn_weights(path.c_str()), QVN_ERROR_NONE);
        // A valid load must not log any warning.
        EXPECT_TRUE(log.texts(QVN_LOG_WARNING).empty());
    }
    // The file is deleted before the set is inspected, so the checks below show the loaded values
    // no longer depend on it.
    std::remove(path.c_str());
    const auto loaded = quorvane_dfn_weights();
    EXPECT_EQ(loaded->source(), path);
    EXPECT_EQ(loaded->table(0)[0], 0.5f);
    dfn_model new_network;
    // A network built after the load uses the newly installed set itself.
    EXPECT_EQ(&new_network.weights(), loaded.get());

    // The old network's tables live on after the set is replaced again.
    quorvane_restore_builtin_dfn_weights();
    // After the built-in set is restored, the old network still holds its original set.
    EXPECT_EQ(&old_network.weights(), old_set);
    EXPECT_EQ(new_network.weights().table(0)[0], 0.5f);
    std::vector<float> frame(480, 0.1f), out(480);
    // The new network must still run on the loaded set after it has been replaced as the set in
    // use.
    new_network.process(frame.data(), out.data());
    EXPECT_EQ(quorvane_dfn_weights()->table(0)[0], builtin_first);
}

}  // namespace
