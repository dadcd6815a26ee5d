// Installing weight sets while other threads build networks and run them:
// every network keeps a whole set (never a half-loaded or freed one).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "data/quorvane_weights.h"
#include "denoise/dfn_model.h"
#include "engine/quorvane_logger.h"

// Stresses weight installation against concurrent use. One thread loads a copy of the built-in dfn
// file six times and restores the built-in set after each load. Meanwhile two threads keep
// building networks, check that each one sees 126 tables, and run three frames through it. The
// atomic flag stops those loops only after the loader's last restore. Logging is off during the
// run, and a final restore leaves the built-in set in place.
TEST(WeightsConcurrency, LoadingWhileNetworksAreBuiltAndRun) {
    quorvane_restore_builtin_dfn_weights();
    std::size_t size = 0;
    const unsigned char* file = quorvane_builtin_dfn_weight_file(&size);
    const std::vector<unsigned char> copy(file, file + size);
    qvn_logger::get_logger()->set_enabled(false);
    std::atomic<bool> done{false};
    std::thread loader([&] {
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(quorvane_load_dfn_weights(copy.data(), copy.size()), QVN_ERROR_NONE);
            quorvane_restore_builtin_dfn_weights();
        }
        done = true;
    });
    std::vector<std::thread> talkers;
    for (int t = 0; t < 2; ++t)
        talkers.emplace_back([&] {
            std::vector<float> frame(480, 0.25f), out(480);
            // A do-while, so each talker builds and runs at least one network even if the loader
            // has already finished.
            do {
                dfn_model net;
                EXPECT_EQ(net.weights().table_count(), 126);
                for (int i = 0; i < 3; ++i) net.process(frame.data(), out.data());
            } while (!done);
        });
    loader.join();
    for (std::thread& t : talkers) t.join();
    qvn_logger::get_logger()->set_enabled(true);
    quorvane_restore_builtin_dfn_weights();
}
