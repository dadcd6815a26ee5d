/*
 * Runs each 480-sample frame through the analysis, a recurrent network whose layers point into a
 * shared weight set, and then the synthesis. The constructor checks the set's model name and then
 * builds the network, looking up every table by name. process cleans the input, computes the
 * features into the network's own array, runs the network into its gains array and checks the
 * result. If anything is non-finite it resets everything and outputs silence; otherwise it
 * synthesises. features() and gains() expose those two arrays, so they change with every process
 * call and after reset.
 */
#include "denoise/qvn_rnnoise_denoiser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>

#include "data/quorvane_rnnoise_tables.h"
#include "denoise/qvn_nn_kernels.h"
#include "denoise/quorvane_neural_network.h"
#include "engine/quorvane_exception.h"
#include "engine/quorvane_vector_math.h"

namespace {

constexpr int F = QVN_RNNOISE_FEATURES;
constexpr int NB = QVN_RNNOISE_BANDS;
constexpr int D = QVN_RNNOISE_INPUT_DENSE;
constexpr int V = QVN_RNNOISE_VAD_GRU;
constexpr int N = QVN_RNNOISE_NOISE_GRU;
constexpr int S = QVN_RNNOISE_DENOISE_GRU;
static_assert(F == qvn_rnnoise_analysis::FEATURES && NB == qvn_rnnoise_analysis::BANDS,
              "the network reads the analysis' features and gives its bands");

// Largest input magnitude taken as it is (about 50 dB above 16-bit full scale).
constexpr float INPUT_LIMIT = 1e7f;

// Finds the name in QVN_RNNOISE_TABLES to get the value count the set must hold, then asks the set
// for that name and count. A name missing from the list, or a set without the table, both end in
// the throw.
const float* table(const quorvane_weight_set& set, const char* name) {
    for (const quorvane_weight_table_info& info : QVN_RNNOISE_TABLES)
        if (std::strcmp(name, info.name) == 0) {
            const float* t = set.find(info.name, quorvane_table_values(info));
            if (t != nullptr) return t;
            break;
        }
    throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                             "The noise suppressor's weights lack the table %s", name);
}

// Names are composed on the stack, so building a talker's network leaves no
// short-lived heap strings between its long-lived blocks.
qvn_nn_gru_layer* make_gru(const quorvane_weight_set& set, const char* p, int in, int hidden) {
    // Each name is "<prefix>_<kind>", for example "vad_gru_weight_ih_r". snprintf cuts it at 63
    // characters, and a cut name would then fail the lookup.
    char names[12][64];
    const char* kinds[12] = {"weight_ih_r", "weight_ih_z", "weight_ih_n", "weight_hh_r", "weight_hh_z", "weight_hh_n",
                             "bias_ih_r",   "bias_ih_z",   "bias_ih_n",   "bias_hh_r",   "bias_hh_z",   "bias_hh_n"};
    const float* t[12];
    for (int i = 0; i < 12; ++i) {
        std::snprintf(names[i], sizeof names[i], "%s_%s", p, kinds[i]);
        t[i] = table(set, names[i]);
    }
    // The tables follow the order of kinds: input weights, hidden weights, input biases, hidden
    // biases, each as r, z, n.
    const qvn_nn_gru_tables tables = {t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10], t[11]};
    return new qvn_nn_gru_layer(in, hidden, tables);
}

}  // namespace

struct qvn_rnnoise_denoiser::network {
    // Dense layers take (bias, weight, inputs, outputs). The GRU input sizes match the
    // concatenations that run builds.
    explicit network(const quorvane_weight_set& w)
        : input_dense(table(w, "input_dense_bias"), table(w, "input_dense_weight"), F, D),
          vad_out(table(w, "vad_out_bias"), table(w, "vad_out_weight"), V, 1),
          denoise_out(table(w, "denoise_out_bias"), table(w, "denoise_out_weight"), S, NB),
          vad_gru(make_gru(w, "vad_gru", D, V)),
          noise_gru(make_gru(w, "noise_gru", D + V + F, N)),
          denoise_gru(make_gru(w, "denoise_gru", N + V + F, S)) {}

    // features -> gains (NB) and the voice probability.
    float run(const float* f, float* g) noexcept {
        input_dense.process(f, d);
        qvn_nn_tanh(d, d, D);
        vad_gru->process(d, v);
        float vad = 0.0f;
        vad_out.process(v, &vad);
        qvn_nn_sigmoid(&vad, &vad, 1);
        // [d, v, f] and [n, v, f]: the GRU outputs go straight into place.
        std::memcpy(noise_in, d, sizeof d);
        std::memcpy(noise_in + D, v, sizeof v);
        std::memcpy(noise_in + D + V, f, sizeof(float) * F);
        // noise_gru writes its N outputs to the front of denoise_in, so only v and f are appended
        // after it.
        noise_gru->process(noise_in, denoise_in);
        std::memcpy(denoise_in + N, v, sizeof v);
        std::memcpy(denoise_in + N + V, f, sizeof(float) * F);
        denoise_gru->process(denoise_in, s);
        denoise_out.process(s, g);
        qvn_nn_sigmoid(g, g, NB);
        return vad;
    }
    // Checks only the recurrent states; process also checks vad and the gains.
    bool state_finite() const noexcept {
        return qvn_all_finite(vad_gru->hidden_state(), V) && qvn_all_finite(noise_gru->hidden_state(), N) &&
               qvn_all_finite(denoise_gru->hidden_state(), S);
    }
    void reset() noexcept {
        vad_gru->reset();
        noise_gru->reset();
        denoise_gru->reset();
    }

    qvn_nn_dense_layer input_dense, vad_out, denoise_out;
    std::unique_ptr<qvn_nn_gru_layer> vad_gru, noise_gru, denoise_gru;
    float d[D] = {}, v[V] = {}, s[S] = {};
    float noise_in[D + V + F] = {};
    float denoise_in[N + V + F] = {};
    float features[F] = {};
    float gains[NB] = {};
};

qvn_rnnoise_denoiser::qvn_rnnoise_denoiser(std::shared_ptr<const quorvane_weight_set> weights)
    : set(std::move(weights)) {
    // Refusing any other model first means a set with differently sized tables is never looked up.
    if (!set || set->model() != QVN_RNNOISE_MODEL_NAME)
        throw quorvane_exception(QVN_LOG_ERROR, QVN_ERROR_INVALID_VALUE,
                                 "The noise suppressor needs weights of model %s", QVN_RNNOISE_MODEL_NAME);
    // set is kept as a member, so the tables the layers point into stay alive as long as the
    // network.
    net.reset(new network(*set));
}

qvn_rnnoise_denoiser::~qvn_rnnoise_denoiser() = default;

const float* qvn_rnnoise_denoiser::features() const noexcept { return net->features; }
const float* qvn_rnnoise_denoiser::gains() const noexcept { return net->gains; }

// Clears the exposed features and gains as well, so readers see zeros until the next frame.
void qvn_rnnoise_denoiser::reset() noexcept {
    analysis.reset();
    net->reset();
    std::fill(std::begin(net->features), std::end(net->features), 0.0f);
    std::fill(std::begin(net->gains), std::end(net->gains), 0.0f);
}

float qvn_rnnoise_denoiser::process(float* out, const float* in) noexcept {
    float frame[FRAME];
    // The copy lets in and out be the same array. A NaN becomes 0, and 3e7 is held at 1e7.
    for (int i = 0; i < FRAME; ++i) frame[i] = std::isfinite(in[i]) ? std::clamp(in[i], -INPUT_LIMIT, INPUT_LIMIT) : 0.0f;
    analysis.process(frame, net->features);
    float vad = net->run(net->features, net->gains);
    // Checks in this order: the voice probability, the GRU states, then the gains.
    if (!std::isfinite(vad) || !net->state_finite() || !qvn_all_finite(net->gains, NB)) {
        // The layers keep their last finite state; starting again from
        // silence is the only way to be sure no bad value lingers.
        reset();
        std::fill(out, out + FRAME, 0.0f);
        return 0.0f;
    }
    analysis.synthesize(net->gains, out);
    // vad is finite at this point; the clamp keeps it within [0, 1].
    return std::min(std::max(vad, 0.0f), 1.0f);
}
