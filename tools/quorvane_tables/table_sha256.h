// SHA-256 of a file, for the provenance record of the generated tables.
#ifndef QUORVANE_TABLES_TABLE_SHA256_H
#define QUORVANE_TABLES_TABLE_SHA256_H

#include <cstdint>
#include <string>
#include <vector>

namespace qvt {

// Lower-case hexadecimal digest of `data`.
std::string sha256_hex(const std::vector<uint8_t>& data);

}  // namespace qvt

#endif  // QUORVANE_TABLES_TABLE_SHA256_H
