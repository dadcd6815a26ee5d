// Pins the low-level suppressor that talkers and rnnoise_create get for the
// life of the object, whatever the build's default, and restores the choice
// before it afterwards. For tests that describe one suppressor's design.
#ifndef QVN_TEST_SUPPRESSOR_CHOICE_H
#define QVN_TEST_SUPPRESSOR_CHOICE_H

#include "engine/quorvane_rnnoise_weights.h"

namespace qvn_test {

class suppressor_choice {
public:
    explicit suppressor_choice(int model) : before(qvn_get_rnnoise_model()) { qvn_use_rnnoise_model(model); }
    ~suppressor_choice() { qvn_use_rnnoise_model(before); }
    suppressor_choice(const suppressor_choice&) = delete;
    suppressor_choice& operator=(const suppressor_choice&) = delete;

private:
    int before;
};

}  // namespace qvn_test

#endif  // QVN_TEST_SUPPRESSOR_CHOICE_H
