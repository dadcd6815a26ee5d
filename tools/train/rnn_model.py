"""The low-level suppressor as a small recurrent network (band gains and
voice activity), written from the 2018 description of the hybrid DSP /
deep-learning design behind the `rnnoise_*` interface.

- Frames of 480 samples at 48 kHz (10 ms) analysed with a 960-sample
  power-complementary (Vorbis) window: 481 bins of 50 Hz.
- 22 triangular bands whose centres follow the Opus layout (0, 200, ...,
  1600 Hz every 200 Hz, then wider up to 20 kHz); each bin's energy is shared
  by the two nearest centres, so the gains interpolate smoothly back onto the
  bins.
- 42 features per frame: 22 cepstral coefficients (DCT of the log band
  energies), first and second differences of the first 6, the first 6 DCT
  coefficients of the per-band pitch correlation, the pitch period, and a
  spectral non-stationarity measure.
- Network: dense 24 (tanh), GRU 24, voice activity = sigmoid(dense 1);
  GRU 48 over (dense, GRU 24, features); GRU 96 over (GRU 48, GRU 24,
  features); band gains = sigmoid(dense 22).
- Loss: (sqrt(g) - sqrt(g_hat))^2 on the bands with energy (an under-estimate
  weighted `under_weight` times, so that speech is kept rather than noise
  removed when the network is unsure), plus the binary cross-entropy of the
  voice activity.

The paper's pitch comb filter (which removes noise between harmonics) is not
part of the training targets; the gains are learnt on the unfiltered bins.
Samples are taken in the 16-bit range, as the interface passes them.
"""
import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F
from scipy.fft import dct

SR = 48000
HOP = 480
WIN = 960
BINS = WIN // 2 + 1
NB = 22
NB_FEATURES = 42
BAND_HZ = [0, 200, 400, 600, 800, 1000, 1200, 1400, 1600, 2000, 2400, 2800, 3200, 4000, 4800, 5600,
           6800, 8000, 9600, 12000, 15600, 20000]
BAND_BINS = [f // 50 for f in BAND_HZ]
PITCH_MIN, PITCH_MAX = 60, 768   # samples at 48 kHz
MODEL_NAME = "rnnoise"


def window():
    i = np.arange(WIN)
    s = np.sin(np.pi * (i + 0.5) / WIN)
    return np.sin(np.pi / 2 * s * s)


WINDOW = window()


def band_matrix():
    """[481][22] triangular weights; columns sum to the band's share."""
    m = np.zeros((BINS, NB))
    for b in range(NB - 1):
        lo, hi = BAND_BINS[b], BAND_BINS[b + 1]
        for k in range(lo, hi):
            frac = (k - lo) / (hi - lo)
            m[k, b] += 1 - frac
            m[k, b + 1] += frac
    m[BAND_BINS[-1]:, NB - 1] = 1.0
    return m


BAND = band_matrix()
# Gains back onto the bins: the same triangles, normalised per bin.
INTERP = (BAND / np.maximum(BAND.sum(axis=1, keepdims=True), 1e-9)).T  # [22][481]


def frames_of(x):
    """x [L] -> windowed frames [T][960]; frame t ends at sample 480 (t + 2)."""
    xp = np.concatenate([np.zeros(HOP), x])
    t = (xp.size - WIN) // HOP + 1
    idx = np.arange(t)[:, None] * HOP + np.arange(WIN)[None, :]
    return xp[idx]


def stft(x):
    return np.fft.rfft(frames_of(x) * WINDOW, axis=-1)


def decimate4(x):
    """Mean of each run of 4 samples: a 12 kHz copy for the pitch search."""
    n = x.size // 4
    return x[:4 * n].reshape(n, 4).mean(axis=1)


PITCH_LMIN, PITCH_LMAX = PITCH_MIN // 4, PITCH_MAX // 4   # lags at 12 kHz
PITCH_WIN = WIN // 4                                      # 240 samples at 12 kHz
PITCH_HIST = PITCH_WIN + PITCH_LMAX                       # history the search reads
PITCH_START = 2 * PITCH_MIN                               # period before any voiced frame


def pitch_track(x):
    """Pitch period (samples at 48 kHz) and its normalised correlation for each
    frame: the lag of the largest normalised autocorrelation of the 12 kHz
    copy over the 240 samples (20 ms) ending with the frame, lags 15..192.
    The signal is taken as silent before its start; a frame with no energy
    keeps the previous period."""
    xd = np.concatenate([np.zeros(PITCH_HIST), decimate4(x)])
    n = x.size // HOP
    periods = np.zeros(n, dtype=np.int64)
    gains = np.zeros(n)
    L = PITCH_WIN
    lags = np.arange(PITCH_LMIN, PITCH_LMAX + 1)
    csum = np.concatenate([[0.0], np.cumsum(xd * xd)])
    prev = PITCH_START
    for t in range(n):
        end = PITCH_HIST + (t + 1) * HOP // 4
        start = end - L
        seg = xd[start:end]
        e = np.dot(seg, seg)
        if e < 1e-3:
            periods[t] = prev
            continue
        # Rows: the L samples ending `lag` samples earlier, for every lag.
        base = xd[start - PITCH_LMAX:end - PITCH_LMIN]
        win = np.lib.stride_tricks.sliding_window_view(base, L)[::-1]   # lag lmin first
        c = win @ seg
        er = np.maximum(csum[end - lags] - csum[start - lags], 0.0)
        r = c / np.sqrt(e * er + 1e-9)
        i = int(np.argmax(r))
        prev = periods[t] = lags[i] * 4
        gains[t] = max(float(r[i]), 0.0)
    return periods, gains


def features(x):
    """x: samples in the 16-bit range -> (features [T][42], X [T][481], Ex [T][22])."""
    X = stft(x)
    Ex = (np.abs(X) ** 2) @ BAND
    T = X.shape[0]
    periods, _ = pitch_track(x)
    periods = periods[:T] if periods.size >= T else np.pad(periods, (0, T - periods.size), mode="edge")
    # Pitch-delayed signal, analysed like the input.
    xp = np.concatenate([np.zeros(HOP + PITCH_MAX), x])
    idx = (np.arange(T) * HOP + PITCH_MAX - periods)[:, None] + np.arange(WIN)[None, :]
    P = np.fft.rfft(xp[idx] * WINDOW, axis=-1)
    Ep = (np.abs(P) ** 2) @ BAND
    Exp = np.real(X * np.conj(P)) @ BAND
    corr = Exp / np.sqrt(1e-3 + Ex * Ep)
    logE = np.log10(1e-2 + Ex)
    cep = dct(logE, type=2, norm="ortho", axis=1)
    cep[:, 0] -= 40
    cep[:, 1] -= 6
    c6 = cep[:, :6]
    prev1 = np.vstack([c6[:1], c6[:-1]])
    prev2 = np.vstack([c6[:1], c6[:1], c6[:-2]]) if T > 1 else c6
    d1 = c6 - prev2
    d2 = c6 - 2 * prev1 + prev2
    pc = dct(corr, type=2, norm="ortho", axis=1)[:, :6]
    pc[:, 0] -= 1.3
    pc[:, 1] -= 0.9
    pitch = (periods - 300) / 100.0
    prevc = np.vstack([cep[:1], cep[:-1]])
    nonstat = np.log10(1e-2 + ((cep - prevc) ** 2).sum(axis=1)) - 1
    feats = np.concatenate([cep, d1, d2, pc, pitch[:, None], nonstat[:, None]], axis=1)
    assert feats.shape[1] == NB_FEATURES
    return feats.astype(np.float32), X, Ex


def targets(X, S, cutoff_hz=SR / 2):
    """Ideal band gains sqrt(E_clean / E_noisy) (capped at 1; -1 where a band
    holds no energy or lies above the clean speech's cut-off) and voice activity."""
    Ex = (np.abs(X) ** 2) @ BAND
    Es = (np.abs(S) ** 2) @ BAND
    g = np.minimum(np.sqrt(Es / (Ex + 1e-3)), 1.0)
    g[(Ex < 1e-1) & (Es < 1e-1)] = -1
    centres = np.array(BAND_HZ)
    g[:, centres > cutoff_hz] = -1
    frame_e = (np.abs(S) ** 2).sum(axis=1)
    vad = (10 * np.log10(frame_e + 1e-9) > 10 * np.log10(frame_e.max() + 1e-9) - 30).astype(np.float32)
    vad[frame_e < 1e3] = 0
    return g.astype(np.float32), vad


class RnnNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.input_dense = nn.Linear(NB_FEATURES, 24)
        self.vad_gru = nn.GRU(24, 24, batch_first=True)
        self.vad_out = nn.Linear(24, 1)
        self.noise_gru = nn.GRU(24 + 24 + NB_FEATURES, 48, batch_first=True)
        self.denoise_gru = nn.GRU(48 + 24 + NB_FEATURES, 96, batch_first=True)
        self.denoise_out = nn.Linear(96, NB)

    def forward(self, f):
        d = torch.tanh(self.input_dense(f))
        v, _ = self.vad_gru(d)
        vad = torch.sigmoid(self.vad_out(v))[..., 0]
        n, _ = self.noise_gru(torch.cat([d, v, f], dim=-1))
        s, _ = self.denoise_gru(torch.cat([n, v, f], dim=-1))
        return torch.sigmoid(self.denoise_out(s)), vad


def loss_fn(gains, vad, g_t, vad_t, under_weight=1.0):
    """Gain error on the square-root scale where the target is defined, an
    under-estimate (speech taken away) counting under_weight times as much
    as an over-estimate (noise left in), plus half the voice-activity
    cross-entropy."""
    valid = (g_t >= 0).float()
    err = gains.clamp_min(1e-8).sqrt() - g_t.clamp_min(0).sqrt()
    w = valid * torch.where(err < 0, torch.full_like(err, under_weight), torch.ones_like(err))
    gl = ((err ** 2) * w).sum() / valid.sum().clamp_min(1)
    vl = F.binary_cross_entropy(vad.clamp(1e-6, 1 - 1e-6), vad_t)
    return gl + 0.5 * vl, gl.item(), vl.item()


def apply_gains(X, gains):
    """Band gains [T][22] onto the spectra and back to samples (overlap-add);
    the output trails the input by one frame (480 samples)."""
    Y = X * (gains @ INTERP)
    fr = np.fft.irfft(Y, n=WIN, axis=-1) * WINDOW
    T = fr.shape[0]
    out = np.zeros((T + 1) * HOP)
    for t in range(T):
        out[t * HOP:t * HOP + WIN] += fr[t]
    return out


# Weight-file layout (model "rnnoise"): dense weights [inputs][outputs] as the
# inference layers read them, GRU matrices [hidden][input] and biases
# [hidden] one table per gate (r, z, n), in this order.
GRUS = (("vad_gru", 24, 24), ("noise_gru", 24 + 24 + NB_FEATURES, 48), ("denoise_gru", 48 + 24 + NB_FEATURES, 96))
DENSES = (("input_dense", NB_FEATURES, 24), ("vad_out", 24, 1), ("denoise_out", 96, NB))
LAYER_ORDER = ("input_dense", "vad_gru", "vad_out", "noise_gru", "denoise_gru", "denoise_out")


def table_list():
    """(name, shape) of every table in file order."""
    out = []
    dense = {n: (i, o) for n, i, o in DENSES}
    gru = {n: (i, h) for n, i, h in GRUS}
    for layer in LAYER_ORDER:
        if layer in dense:
            i, o = dense[layer]
            out += [(f"{layer}_weight", (i, o)), (f"{layer}_bias", (o,))]
        else:
            i, h = gru[layer]
            for kind, cols in (("ih", i), ("hh", h)):
                out += [(f"{layer}_weight_{kind}_{g}", (h, cols)) for g in "rzn"]
            for kind in ("ih", "hh"):
                out += [(f"{layer}_bias_{kind}_{g}", (h,)) for g in "rzn"]
    return out


def export_tables(net):
    """(name, float32 array) pairs in the order of table_list()."""
    sd = {k: v.detach().numpy().astype(np.float32) for k, v in net.state_dict().items()}
    tables = {}
    for layer, _, _ in DENSES:
        tables[f"{layer}_weight"] = np.ascontiguousarray(sd[f"{layer}.weight"].T)
        tables[f"{layer}_bias"] = sd[f"{layer}.bias"]
    for layer, _, _ in GRUS:
        for kind in ("ih", "hh"):
            for part in ("weight", "bias"):
                chunks = np.split(sd[f"{layer}.{part}_{kind}_l0"], 3, axis=0)
                for g, c in zip("rzn", chunks):
                    tables[f"{layer}_{part}_{kind}_{g}"] = np.ascontiguousarray(c)
    out = []
    for name, shape in table_list():
        a = tables[name]
        assert a.shape == tuple(shape), (name, a.shape, shape)
        out.append((name, a))
    return out


class FrameEngine:
    """Float64 frame-by-frame reference of the network as the engine runs it,
    from exported tables (name -> array): features in, gains and voice
    probability out, the GRU states carried between calls."""

    def __init__(self, tables):
        self.t = dict(tables)
        self.h = {name: np.zeros(hidden) for name, _, hidden in GRUS}

    def dense(self, name, x):
        return x @ self.t[f"{name}_weight"].astype(np.float64) + self.t[f"{name}_bias"]

    def gru(self, name, x):
        t, h = self.t, self.h[name]
        g = {k: t[f"{name}_weight_ih_{k}"].astype(np.float64) @ x + t[f"{name}_bias_ih_{k}"] for k in "rzn"}
        r_ = {k: t[f"{name}_weight_hh_{k}"].astype(np.float64) @ h + t[f"{name}_bias_hh_{k}"] for k in "rzn"}
        r = 1 / (1 + np.exp(-(g["r"] + r_["r"])))
        z = 1 / (1 + np.exp(-(g["z"] + r_["z"])))
        n = np.tanh(g["n"] + r * r_["n"])
        self.h[name] = (1 - z) * n + z * h
        return self.h[name]

    def process(self, f):
        f = f.astype(np.float64)
        d = np.tanh(self.dense("input_dense", f))
        v = self.gru("vad_gru", d)
        vad = 1 / (1 + np.exp(-self.dense("vad_out", v)[0]))
        n = self.gru("noise_gru", np.concatenate([d, v, f]))
        s = self.gru("denoise_gru", np.concatenate([n, v, f]))
        g = 1 / (1 + np.exp(-self.dense("denoise_out", s)))
        return g, vad
