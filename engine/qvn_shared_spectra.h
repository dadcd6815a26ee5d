// Response spectra shared between library instances.
//
// The head-related and cross-talk spectra depend only on the constant tables
// they are computed from and on a few sizes, never change once built, and are
// large (megabytes) and slow to build (tens of milliseconds). Every instance
// that asks for the same spectra therefore receives the same set:
// qvn_shared_spectra_cache hands out one set per key while anyone holds it,
// and the set is freed when its last holder (a common object) lets it go.
//
// A key must name everything the spectra are computed from, including the
// identity of each table (its address, shape and the serial that
// quorvane_get_table reports), so a substituted table never meets spectra of
// another.
#ifndef QVN_SHARED_SPECTRA_H
#define QVN_SHARED_SPECTRA_H

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/quorvane_complex.h"

// One built set: arrays of row pointers, each array's rows laid out in one
// slab that its first pointer starts. Frees every slab and array it holds
// (also a partly built set). Read-only for everyone but its builder.
struct qvn_spectra_set {
    qvn_spectra_set() = default;
    ~qvn_spectra_set();
    qvn_spectra_set(const qvn_spectra_set&) = delete;
    qvn_spectra_set& operator=(const qvn_spectra_set&) = delete;

    // A new array of `rows` null pointers, owned by the set.
    Ipp32fc** add_array(int rows);

    std::vector<Ipp32fc**> arrays;
};

// A process-wide map from Key (equality comparable) to the set built for it,
// holding only weak references: a set lives as long as some caller keeps the
// shared pointer it was given.
//
// Threading: get may be called from any thread. Builds run under the cache's
// lock, so callers that ask for one key at the same time build it once; a
// caller asking for another key waits for a running build. Construction of
// library instances only, never the audio path.
template <class Key>
class qvn_shared_spectra_cache {
public:
    // The set for key: the one some holder still keeps, otherwise a new one
    // from build() (a callable returning std::shared_ptr<qvn_spectra_set>).
    // An exception from build() leaves the cache unchanged and propagates.
    template <class Build>
    std::shared_ptr<const qvn_spectra_set> get(const Key& key, Build&& build) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [](const entry& e) { return e.set.expired(); }),
                      entries.end());
        for (const entry& e : entries)
            if (e.key == key)
                if (std::shared_ptr<const qvn_spectra_set> held = e.set.lock()) return held;
        std::shared_ptr<const qvn_spectra_set> built = build();
        entries.push_back({key, built});
        return built;
    }

    // Sets still held by someone (for tests).
    int live_sets() {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                              [](const entry& e) { return !e.set.expired(); }));
    }

private:
    struct entry {
        Key key;
        std::weak_ptr<const qvn_spectra_set> set;
    };
    std::mutex mutex;
    std::vector<entry> entries;  // guarded by mutex
};

#endif  // QVN_SHARED_SPECTRA_H
