// A host replaces tables with its own memory, restores the built-in ones and
// frees its copy, over and over, while instances made earlier go on: the
// delay query and the equaliser's reset must read only what their instance
// took when it was made, never the table being freed. Run under
// AddressSanitizer (a read of a freed table is reported) and
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "data/quorvane_tables.h"
#include "effects/quorvane_auto_EQ.h"
#include "engine/quorvane.h"

namespace {

constexpr int ROOM = 1;
constexpr int TALKER = 1;
constexpr int LISTENER = 2;

// On its own thread until stopped: installs freshly allocated tables
// (head-related pair, or the equaliser's target), restores the built-in ones
// and frees them, as a host may once nothing is being created. No instance
// is made meanwhile.
class table_churn {
public:
    explicit table_churn(bool head_related)
        : worker([this, head_related] { head_related ? churn_head_related() : churn_target(); }) {}
    ~table_churn() { stop(); }
    void stop() {
        done = true;
        if (worker.joinable()) worker.join();
    }
    int rounds() const { return count.load(); }

private:
    // Keeps a table installed for a moment, so readers meet it installed
    // and then see it restored and freed soon after.
    static void hold() {
        for (int i = 0; i < 4; ++i) std::this_thread::yield();
    }
    void churn_head_related() {
        constexpr int TAPS = 512;
        while (!done) {
            std::unique_ptr<float[]> table(new float[static_cast<size_t>(672 * TAPS)]());
            for (int r = 0; r < 672; ++r) table[static_cast<size_t>(r * TAPS + 200)] = 0.5f;
            qvn_set_table_override(QVN_TABLE_HRIR_LEFT, table.get(), 672, TAPS);
            qvn_set_table_override(QVN_TABLE_HRIR_RIGHT, table.get(), 672, TAPS);
            hold();
            qvn_set_table_override(QVN_TABLE_HRIR_LEFT, nullptr, 0, 0);
            qvn_set_table_override(QVN_TABLE_HRIR_RIGHT, nullptr, 0, 0);
            count++;
        }
    }
    void churn_target() {
        while (!done) {
            std::unique_ptr<float[]> target(new float[1024]);
            for (int k = 0; k < 1024; ++k) target[static_cast<size_t>(k)] = -30.0f;
            qvn_set_table_override(QVN_TABLE_EQ_TARGET, target.get(), 1, 1024);
            hold();
            qvn_set_table_override(QVN_TABLE_EQ_TARGET, nullptr, 0, 0);
            count++;
        }
    }

    std::atomic<bool> done{false};
    std::atomic<int> count{0};
    std::thread worker;  // last: starts once the flags exist
};

TEST(TableOverrideConcurrency, DelayQueryReadsOnlyWhatItsInstanceTook) {
    qvn_enable_logging(false);
    qvn_error_code code = QVN_ERROR_NONE;
    qvn_handle h = qvn_initialize_library(nullptr, nullptr, &code, {48000, 480, 2, false, 1});
    qvn_enable_logging(true);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qvn_create_room(h, ROOM), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_add_participant(h, ROOM, TALKER, "talker", {48000, 1, QVN_PARTICIPANT_SOURCE_ONLY}), QVN_ERROR_NONE);
    ASSERT_EQ(qvn_add_participant(h, ROOM, LISTENER, "listener", {48000, 1, QVN_PARTICIPANT_LISTENER_ONLY}),
              QVN_ERROR_NONE);
    ASSERT_EQ(qvn_set_all_participants_state(h, ROOM, QVN_CONTROL_MIXING_3D_ENABLE, 1), QVN_ERROR_NONE);
    int first = -1;
    ASSERT_EQ(qvn_get_processing_delay(h, ROOM, TALKER, LISTENER, &first), QVN_ERROR_NONE);

    int changed = 0;
    {
        table_churn churn(true);
        for (int q = 0; q < 400 || churn.rounds() < 20; ++q) {
            int delay = -1;
            ASSERT_EQ(qvn_get_processing_delay(h, ROOM, TALKER, LISTENER, &delay), QVN_ERROR_NONE);
            if (delay != first) changed++;
        }
    }
    // The instance renders with the tables it was made with, whatever was
    // installed meanwhile; so does its report.
    EXPECT_EQ(changed, 0);
    qvn_destroy_library(h);
}

TEST(TableOverrideConcurrency, EqualiserResetReadsOnlyItsOwnTarget) {
    quorvane_auto_EQ eq(48000, 1, 480);
    const std::vector<float> target(eq.get_target_curve(), eq.get_target_curve() + quorvane_auto_EQ::HALF_BINS);
    int changed = 0;
    {
        table_churn churn(false);
        // reset() is what the talker's audio thread calls after a block that
        // went non-finite.
        for (int r = 0; r < 2000 || churn.rounds() < 20; ++r) {
            eq.reset();
            if (eq.get_target_curve()[500] != target[500]) changed++;
        }
    }
    EXPECT_EQ(changed, 0);
}

}  // namespace
