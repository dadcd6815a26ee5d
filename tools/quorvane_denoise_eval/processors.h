// The processors under evaluation: the engine through its flat interface in
// several settings, and two classical peers. Each processes 10 ms blocks
// from a fresh state; every block gives 480 output samples at 48 kHz.
#ifndef QUORVANE_DENOISE_EVAL_PROCESSORS_H
#define QUORVANE_DENOISE_EVAL_PROCESSORS_H

#include <memory>
#include <string>
#include <vector>

#include "engine/quorvane.h"

enum class processor_kind {
    engine_off, engine_low, engine_low_hand, engine_low_trained, engine_dfn, webrtc_vhigh, webrtc_mod, speex
};

struct processor_info {
    processor_kind kind;
    const char* name;
    bool by_default;  // part of a run without --only
};

// Every processor the tool knows, in table order.
const std::vector<processor_info>& known_processors();

class processor {
public:
    virtual ~processor() = default;
    // One 10 ms block: in holds input_rate() / 100 samples, out receives 480
    // samples at 48 kHz; in and out do not overlap.
    virtual void process(const float* in, float* out) = 0;
    // The rate the processor takes its input at.
    virtual int input_rate() const { return 48000; }
};

// One library instance (48 kHz, 10 ms, one output channel), for the engine
// processors of one worker thread.
class engine_library {
public:
    engine_library();
    ~engine_library();
    engine_library(const engine_library&) = delete;
    engine_library& operator=(const engine_library&) = delete;
    qvn_handle handle = nullptr;
};

// A fresh processor of kind k. Engine processors take their input at
// talker_rate (the flat interface resamples it to 48 kHz); the peers always
// take 48 kHz.
std::unique_ptr<processor> make_processor(processor_kind k, engine_library& engine, int talker_rate);

#endif  // QUORVANE_DENOISE_EVAL_PROCESSORS_H
