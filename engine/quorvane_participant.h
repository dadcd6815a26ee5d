#ifndef QUORVANE_PARTICIPANT_H
#define QUORVANE_PARTICIPANT_H
#include "engine/quorvane.h"
class quorvane_participant {
public:
    void check_state(qvn_audio_control, int) const {}
    int set_state(qvn_audio_control, int) { return QVN_ERROR_NONE; }
};
#endif
