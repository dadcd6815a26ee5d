/*
 * Keeps at most one substitute per table id, behind a single mutex, and answers each lookup with
 * it or else with the compiled-in table. Ids outside 0 to count - 1 get an empty table from the
 * lookup and are ignored by the installer.
 */
#include "data/quorvane_tables.h"

#include <mutex>
#include <vector>

#include "data/quorvane_builtin_tables.h"

namespace {

std::mutex override_mutex;
quorvane_table overrides[static_cast<int>(quorvane_table_id::count)] = {};
unsigned long long installations = 0;  // guarded by override_mutex

}  // namespace

quorvane_table quorvane_get_table(quorvane_table_id id) {
    const int index = static_cast<int>(id);
    if (index < 0 || index >= static_cast<int>(quorvane_table_id::count)) return {nullptr, 0, 0};
    {
        std::lock_guard<std::mutex> lock(override_mutex);
        if (overrides[index].values) return overrides[index];
    }
    return quorvane_builtin_table(id);
}

void quorvane_set_table_override(quorvane_table_id id, const float* values, int rows,
                                 int columns) {
    const int index = static_cast<int>(id);
    if (index < 0 || index >= static_cast<int>(quorvane_table_id::count)) return;
    std::lock_guard<std::mutex> lock(override_mutex);
    // Pre-increment makes the first serial 1, so no substitute ever carries the built-in serial 0;
    // a null pointer clears the whole slot.
    overrides[index] = values ? quorvane_table{values, rows, columns, ++installations} : quorvane_table{};
}
