"""The deep-filtering noise suppressor in torch, for training and export.

Everything here reproduces what the engine computes frame by frame
(denoise/qvn_nn_dfn_feature_extractor, denoise/quorvane_neural_network,
denoise/qvn_nn_dfn_output_layer and the network that wires them), but over
whole sequences at once so that it can be trained:

- `features` computes the network inputs of every 480-sample frame (hop 240)
  of a signal: the raw spectrum, the 32 normalised ERB levels and the 96
  unit-normalised low bins, with the engine's window, scale, band widths and
  running normalisations (alpha 0.995, same initial states).
- `DfnNet` is the network. Convolutions that see three frames of feature
  history become causal convolutions with two frames of left zero padding;
  the deep-filter pathway's 5x1 convolution sees the c0 history, which the
  engine clears on its third frame.
- `enhance` applies the ERB gains and the five-tap deep filter to the
  spectrum two frames behind the newest input, as the output stage does, and
  `synthesize` turns the enhanced spectra back into samples (overlap-add).
- `export_tables` / `load_tables` convert to and from the 126 weight tables
  of the engine's weight file, `passthrough_tables` builds the set that
  passes audio unchanged.
- `FrameEngine` is an independent frame-by-frame implementation in numpy,
  following the engine step by step; tests compare the two.

Batch normalisation trains with batch statistics and exports its running
statistics and affine parameters, which the engine applies per frame.
"""
import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

SR = 48000
N_FFT = 480
HOP = 240
BINS = 241
ERB_BANDS = 32
DF_BINS = 96
DF_ORDER = 5
DF_LOOKAHEAD = 2  # the enhanced frame trails the newest input by this many frames
ALPHA = np.float32(0.995)
CONV_CH = 64
EMB = 256
LIN_GROUPS = 8
MODEL_NAME = "dfn"


# ---------------------------------------------------------------------------
# Constants of the analysis and synthesis


def vorbis_window(n=N_FFT):
    i = np.arange(n, dtype=np.float64)
    s = np.sin((i + 0.5) * 1.5707963705062866 / (n / 2)).astype(np.float32)
    return np.sin(np.float32(1.5707964) * s * s).astype(np.float32)


WINDOW = vorbis_window()
WNORM = np.float32(1.0 / np.sum(WINDOW.astype(np.float64) ** 2) * HOP / N_FFT)


def erb_widths(n_fft=N_FFT, bands=ERB_BANDS, sr=SR):
    """Bins per ERB band, computed as the engine does."""
    n_bins = n_fft // 2 + 1
    freq_width = np.float32(sr / n_fft)

    def f2erb(hz):
        return np.float32(9.265) * np.float32(math.log1p(float(hz) / 228.8455))

    step = np.float32(f2erb(sr / 2)) / np.float32(bands)
    widths = []
    prev = 0
    carry = 0
    for i in range(1, bands + 1):
        e = float(np.float32(i) * step)
        f = np.float32((math.exp(e / 9.265) - 1.0) * 228.8455)
        x = f / freq_width
        b = int(math.floor(float(x) + 0.5))
        w = b - prev - carry
        if w < 2:
            carry = 2 - w
            w = 2
        else:
            carry = 0
        widths.append(w)
        prev = b
    widths[-1] += 1
    excess = sum(widths) - n_bins
    if excess > 0:
        widths[-1] -= excess
    return np.array(widths, dtype=np.int64)


ERB_WIDTHS = erb_widths()
assert ERB_WIDTHS.sum() == BINS, ERB_WIDTHS
assert list(ERB_WIDTHS[20:]) == [6, 8, 9, 10, 12, 14, 16, 18, 21, 25, 28, 34], ERB_WIDTHS
ERB_INDEX = np.repeat(np.arange(ERB_BANDS), ERB_WIDTHS)  # band of every bin
ERB_MEAN_INIT = np.linspace(-60, -90, ERB_BANDS).astype(np.float32)
UNIT_NORM_INIT = np.linspace(0.001, 0.0001, DF_BINS).astype(np.float32)


def erb_matrix():
    """[241][32]: averages the power of each band's bins."""
    m = np.zeros((BINS, ERB_BANDS), dtype=np.float32)
    m[np.arange(BINS), ERB_INDEX] = 1.0 / ERB_WIDTHS[ERB_INDEX]
    return m


def erb_spread():
    """[32][241]: copies each band's gain to its bins."""
    m = np.zeros((ERB_BANDS, BINS), dtype=np.float32)
    m[ERB_INDEX, np.arange(BINS)] = 1.0
    return m


# ---------------------------------------------------------------------------
# Features (no gradient: computed from the noisy input only)


def frame_signal(x):
    """x [..., L] -> frames [..., T, 480] advancing by 240 (T = (L - 480)//240 + 1)."""
    x = np.asarray(x)
    t = (x.shape[-1] - N_FFT) // HOP + 1
    idx = np.arange(t)[:, None] * HOP + np.arange(N_FFT)[None, :]
    return x[..., idx]


def spectrum(frames):
    """Windowed spectrum scaled by wnorm, [..., T, 241] complex64."""
    X = np.fft.rfft(frames.astype(np.float64) * WINDOW, axis=-1) * float(WNORM)
    return X.astype(np.complex64)


def _running_mean(v, init, alpha=ALPHA):
    """m[t] = m[t-1] alpha + v[t] (1 - alpha) along axis -2, m[-1] = init."""
    from scipy.signal import lfilter
    a = float(alpha)
    zi = np.broadcast_to(a * init.astype(np.float64), v.shape[:-2] + (1, v.shape[-1])).copy()
    out, _ = lfilter([1.0 - a], [1.0, -a], v.astype(np.float64), axis=-2, zi=zi)
    return out


def features(X):
    """X [..., T, 241] raw spectra -> (erb [..., T, 32] float32, df [..., T, 96] complex64).

    erb: (level - running mean) / 40 with level = 10 log10(mean band power + 1e-16);
    df: bins 0..95 divided by sqrt of the running mean magnitude.
    """
    Xd = X.astype(np.complex128)
    power = Xd.real ** 2 + Xd.imag ** 2
    level = 10.0 * np.log10(power @ erb_matrix().astype(np.float64) + 1e-16)
    mean = _running_mean(level, ERB_MEAN_INIT)
    erb = ((level - mean) / 40.0).astype(np.float32)
    low = Xd[..., :DF_BINS]
    state = _running_mean(np.abs(low), UNIT_NORM_INIT)
    df = (low / np.sqrt(state)).astype(np.complex64)
    return erb, df


# ---------------------------------------------------------------------------
# Network


class GroupedLinear(nn.Module):
    """out[g*Og + h] = sum_j in[g*Ig + j] W[g][j][h]."""

    def __init__(self, n_in, n_out, groups=LIN_GROUPS):
        super().__init__()
        self.groups, self.ig, self.og = groups, n_in // groups, n_out // groups
        w = torch.empty(groups, self.ig, self.og)
        nn.init.uniform_(w, -1 / math.sqrt(self.ig), 1 / math.sqrt(self.ig))
        self.weight = nn.Parameter(w)

    def forward(self, x):
        shape = x.shape[:-1]
        x = x.reshape(*shape, self.groups, self.ig)
        y = torch.einsum("...gi,gio->...go", x, self.weight)
        return y.reshape(*shape, self.groups * self.og)


def _conv(cin, cout, kt, kf, stride=1, groups=1):
    return nn.Conv2d(cin, cout, (kt, kf), stride=(1, stride), padding=(0, kf // 2),
                     groups=groups, bias=False)


def _convt():
    return nn.ConvTranspose2d(CONV_CH, CONV_CH, (1, 3), stride=(1, 2), padding=(0, 1),
                              output_padding=(0, 1), groups=CONV_CH, bias=False)


# (kind, path, constructor) of the 48 layers, in the engine's order.
LAYERS = [
    ("Conv2d", "enc_erb_conv0_1", lambda: _conv(1, CONV_CH, 3, 3)),
    ("BatchNorm2d", "enc_erb_conv0_2", lambda: nn.BatchNorm2d(CONV_CH)),
    ("Conv2d", "enc_erb_conv1_0", lambda: _conv(CONV_CH, CONV_CH, 1, 3, 2, CONV_CH)),
    ("Conv2d", "enc_erb_conv1_1", lambda: _conv(CONV_CH, CONV_CH, 1, 1)),
    ("BatchNorm2d", "enc_erb_conv1_2", lambda: nn.BatchNorm2d(CONV_CH)),
    ("Conv2d", "enc_erb_conv2_0", lambda: _conv(CONV_CH, CONV_CH, 1, 3, 2, CONV_CH)),
    ("Conv2d", "enc_erb_conv2_1", lambda: _conv(CONV_CH, CONV_CH, 1, 1)),
    ("BatchNorm2d", "enc_erb_conv2_2", lambda: nn.BatchNorm2d(CONV_CH)),
    ("Conv2d", "enc_erb_conv3_0", lambda: _conv(CONV_CH, CONV_CH, 1, 3, 1, CONV_CH)),
    ("Conv2d", "enc_erb_conv3_1", lambda: _conv(CONV_CH, CONV_CH, 1, 1)),
    ("BatchNorm2d", "enc_erb_conv3_2", lambda: nn.BatchNorm2d(CONV_CH)),
    ("Conv2d", "enc_df_conv0_1", lambda: _conv(2, CONV_CH, 3, 3, 1, 2)),
    ("Conv2d", "enc_df_conv0_2", lambda: _conv(CONV_CH, CONV_CH, 1, 1)),
    ("BatchNorm2d", "enc_df_conv0_3", lambda: nn.BatchNorm2d(CONV_CH)),
    ("Conv2d", "enc_df_conv1_0", lambda: _conv(CONV_CH, CONV_CH, 1, 3, 2, CONV_CH)),
    ("Conv2d", "enc_df_conv1_1", lambda: _conv(CONV_CH, CONV_CH, 1, 1)),
    ("BatchNorm2d", "enc_df_conv1_2", lambda: nn.BatchNorm2d(CONV_CH)),
    ("GroupedLinearEinsum", "enc_df_fc_emb_0", lambda: GroupedLinear(3072, 512)),
    ("GroupedLinearEinsum", "enc_emb_gru_linear_in_0", lambda: GroupedLinear(1024, EMB)),
    ("GRU", "enc_emb_gru_gru", lambda: nn.GRU(EMB, EMB, batch_first=True)),
    ("GroupedLinearEinsum", "erb_dec_emb_gru_linear_in_0", lambda: GroupedLinear(EMB, EMB)),
    ("GRU", "erb_dec_emb_gru_gru", lambda: nn.GRU(EMB, EMB, batch_first=True)),
    ("GroupedLinearEinsum", "erb_dec_emb_gru_linear_out_0", lambda: GroupedLinear(EMB, 512)),
    ("Conv2d", "erb_dec_conv3p_0", lambda: _conv(CONV_CH, CONV_CH, 1, 1, 1, CONV_CH)),
    ("BatchNorm2d", "erb_dec_conv3p_1", lambda: nn.BatchNorm2d(CONV_CH)),
    ("Conv2d", "erb_dec_convt3_0", lambda: _conv(CONV_CH, CONV_CH, 1, 3, 1, CONV_CH)),
    ("Conv2d", "erb_dec_convt3_1", lambda: _conv(CONV_CH, CONV_CH, 1, 1)),
    ("BatchNorm2d", "erb_dec_convt3_2", lambda: nn.BatchNorm2d(CONV_CH)),
    ("Conv2d", "erb_dec_conv2p_0", lambda: _conv(CONV_CH, CONV_CH, 1, 1, 1, CONV_CH)),
    ("BatchNorm2d", "erb_dec_conv2p_1", lambda: nn.BatchNorm2d(CONV_CH)),
    ("ConvTranspose2d", "erb_dec_convt2_0", _convt),
    ("Conv2d", "erb_dec_convt2_1", lambda: _conv(CONV_CH, CONV_CH, 1, 1)),
    ("BatchNorm2d", "erb_dec_convt2_2", lambda: nn.BatchNorm2d(CONV_CH)),
    ("Conv2d", "erb_dec_conv1p_0", lambda: _conv(CONV_CH, CONV_CH, 1, 1, 1, CONV_CH)),
    ("BatchNorm2d", "erb_dec_conv1p_1", lambda: nn.BatchNorm2d(CONV_CH)),
    ("ConvTranspose2d", "erb_dec_convt1_0", _convt),
    ("Conv2d", "erb_dec_convt1_1", lambda: _conv(CONV_CH, CONV_CH, 1, 1)),
    ("BatchNorm2d", "erb_dec_convt1_2", lambda: nn.BatchNorm2d(CONV_CH)),
    ("Conv2d", "erb_dec_conv0p_0", lambda: _conv(CONV_CH, CONV_CH, 1, 1, 1, CONV_CH)),
    ("BatchNorm2d", "erb_dec_conv0p_1", lambda: nn.BatchNorm2d(CONV_CH)),
    ("Conv2d", "erb_dec_conv0_out_0", lambda: _conv(CONV_CH, 1, 1, 3)),
    ("BatchNorm2d", "erb_dec_conv0_out_1", lambda: nn.BatchNorm2d(1)),
    ("Conv2d", "df_dec_df_convp_1", lambda: _conv(CONV_CH, 10, 5, 1, 1, 2)),
    ("Conv2d", "df_dec_df_convp_2", lambda: _conv(10, 10, 1, 1)),
    ("BatchNorm2d", "df_dec_df_convp_3", lambda: nn.BatchNorm2d(10)),
    ("GroupedLinearEinsum", "df_dec_df_gru_linear_in_0", lambda: GroupedLinear(EMB, EMB)),
    ("GRU", "df_dec_df_gru_gru", lambda: nn.GRU(EMB, EMB, batch_first=True)),
    ("GroupedLinearEinsum", "df_dec_df_out_0", lambda: GroupedLinear(EMB, 960)),
]

# Channel of the df_convp output that becomes the real part of tap 4 (the
# frame being enhanced): r[10 f + 2 t] is the real part of tap t.
IDENTITY_CHANNEL = 2 * (DF_ORDER - 1)


class DfnNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.layers = nn.ModuleDict({path: make() for _, path, make in LAYERS})
        self.register_buffer("erb_spread", torch.from_numpy(erb_spread()))

    def init_for_training(self, gain_bias=2.0, df_bn_weight=0.1):
        """The deep filter starts at identity (real part 1 at tap 4) through the
        df_convp batch-norm bias; the ERB gains start mostly open."""
        with torch.no_grad():
            bn = self.layers["df_dec_df_convp_3"]
            bn.bias.zero_()
            bn.bias[IDENTITY_CHANNEL] = 1.0
            bn.weight.fill_(df_bn_weight)
            self.layers["df_dec_df_out_0"].weight.mul_(0.1)
            self.layers["erb_dec_conv0_out_1"].bias.fill_(gain_bias)
        return self

    def L(self, name):
        return self.layers[name]

    # The convolutions below compute exactly what nn.Conv2d /
    # nn.ConvTranspose2d with the modules' weights compute, but as shifted
    # multiply-adds and matrix products: torch's CPU convolution is slow for
    # these grouped and depthwise shapes, above all in the backward pass.

    def conv_in(self, name, x):
        """3x3 input convolution, one input channel per group: x [B,C,T+2,F]
        (two frames of left padding) -> [B,64,T,F]; one ungrouped
        convolution per group (the fast path of torch's CPU convolution)."""
        W = self.L(name).weight                                       # [64,1,3,3]
        C = x.shape[1]
        per = W.shape[0] // C
        return torch.cat([F.conv2d(x[:, g:g + 1], W[g * per:(g + 1) * per], padding=(0, 1))
                          for g in range(C)], dim=1)

    def depthwise(self, name, x, stride=1, transposed=False):
        """1x3 depthwise convolution along bins (padding 1), or its
        transposed twin (stride 2, output padding 1). Channels-last input
        takes torch's fast CPU path, forward and backward."""
        W = self.L(name).weight
        x = x.contiguous(memory_format=torch.channels_last)
        if transposed:
            return F.conv_transpose2d(x, W, stride=(1, 2), padding=(0, 1), output_padding=(0, 1),
                                      groups=W.shape[0])
        return F.conv2d(x, W, stride=(1, stride), padding=(0, 1), groups=W.shape[0])

    def pointwise(self, name, x):
        W = self.L(name).weight[:, :, 0, 0]                           # [O,C]
        if W.shape[1] == 1 and W.shape[0] == x.shape[1]:               # depthwise 1x1
            return W[None, :, 0, None, None] * x
        B, C, T, Fb = x.shape
        return (W @ x.reshape(B, C, T * Fb)).reshape(B, W.shape[0], T, Fb)

    def conv_out(self, name, x):
        """64 -> 1 channel, 1x3 kernel along bins."""
        return F.conv2d(x, self.L(name).weight, padding=(0, 1))

    def conv_df5(self, c0):
        """5x1 convolution over the last five c0 frames (four frames of zeros
        before the first), two groups of 32 input channels -> 10 channels."""
        W = self.L("df_dec_df_convp_1").weight                        # [10,32,5,1]
        T = c0.shape[2]
        return torch.cat([F.conv2d(c, W[5 * g:5 * (g + 1)], padding=(4, 0))[:, :, :T]
                          for g, c in enumerate(c0.chunk(2, dim=1))], dim=1)

    def forward(self, erb, df):
        """erb [B, T, 32], df [B, T, 96] complex -> (m [B, T, 32], coefs [B, T, 5, 96] complex).

        Frame t of the outputs is what the engine computes on its (t+1)-th call.
        """
        L = self.L
        relu = F.relu
        pw, dw = self.pointwise, self.depthwise
        B, T, _ = erb.shape
        x = F.pad(erb.unsqueeze(1), (0, 0, 2, 0))                    # [B,1,T+2,32]
        e0 = relu(L("enc_erb_conv0_2")(self.conv_in("enc_erb_conv0_1", x)))   # [B,64,T,32]
        e1 = relu(L("enc_erb_conv1_2")(pw("enc_erb_conv1_1", dw("enc_erb_conv1_0", e0, 2))))
        e2 = relu(L("enc_erb_conv2_2")(pw("enc_erb_conv2_1", dw("enc_erb_conv2_0", e1, 2))))
        e3 = relu(L("enc_erb_conv3_2")(pw("enc_erb_conv3_1", dw("enc_erb_conv3_0", e2, 1))))

        d = torch.stack([df.real, df.imag], dim=1)                    # [B,2,T,96]
        d = F.pad(d, (0, 0, 2, 0))
        c0 = relu(L("enc_df_conv0_3")(pw("enc_df_conv0_2", self.conv_in("enc_df_conv0_1", d))))
        c1 = relu(L("enc_df_conv1_2")(pw("enc_df_conv1_1", dw("enc_df_conv1_0", c0, 2))))  # [B,64,T,48]
        cemb = relu(L("enc_df_fc_emb_0")(c1.permute(0, 2, 3, 1).reshape(B, T, 3072)))

        x = torch.cat([e3.permute(0, 2, 3, 1).reshape(B, T, 512), cemb], dim=-1)
        emb, _ = L("enc_emb_gru_gru")(relu(L("enc_emb_gru_linear_in_0")(x)))

        a = relu(L("erb_dec_emb_gru_linear_in_0")(emb))
        b = L("erb_dec_emb_gru_gru")(a)[0] + a
        dd = relu(L("erb_dec_emb_gru_linear_out_0")(b))                # [B,T,512] = [8][64]
        dT = dd.reshape(B, T, 8, CONV_CH).permute(0, 3, 1, 2)          # [B,64,T,8]

        p3 = relu(L("erb_dec_conv3p_1")(pw("erb_dec_conv3p_0", e3))) + dT
        d3 = relu(L("erb_dec_convt3_2")(pw("erb_dec_convt3_1", dw("erb_dec_convt3_0", p3, 1))))
        p2 = relu(L("erb_dec_conv2p_1")(pw("erb_dec_conv2p_0", e2))) + d3
        d2 = relu(L("erb_dec_convt2_2")(pw("erb_dec_convt2_1", dw("erb_dec_convt2_0", p2, transposed=True))))
        p1 = relu(L("erb_dec_conv1p_1")(pw("erb_dec_conv1p_0", e1))) + d2
        d1 = relu(L("erb_dec_convt1_2")(pw("erb_dec_convt1_1", dw("erb_dec_convt1_0", p1, transposed=True))))
        p0 = relu(L("erb_dec_conv0p_1")(pw("erb_dec_conv0p_0", e0))) + d1
        m = torch.sigmoid(L("erb_dec_conv0_out_1")(self.conv_out("erb_dec_conv0_out_0", p0)))  # [B,1,T,32]
        m = m[:, 0]

        # c0 history: the engine clears it on its third frame, so from frame 2
        # on the 5x1 convolution sees zeros in place of frames 0 and 1; frames
        # 0 and 1 see them (their outputs meet only zero spectra).
        if T > 2:
            first, rest = torch.split(c0, [2, T - 2], dim=2)
            h = torch.cat([self.conv_df5(first), self.conv_df5(rest)], dim=2)
        else:
            h = self.conv_df5(c0)
        c0p = relu(L("df_dec_df_convp_3")(pw("df_dec_df_convp_2", h)))  # [B,10,T,96]
        c0pT = c0p.permute(0, 2, 3, 1)                                 # [B,T,96,10]

        a2 = relu(L("df_dec_df_gru_linear_in_0")(emb))
        b2 = L("df_dec_df_gru_gru")(a2)[0] + a2
        r = torch.tanh(L("df_dec_df_out_0")(b2)).reshape(B, T, DF_BINS, 10) + c0pT
        r = r.reshape(B, T, DF_BINS, DF_ORDER, 2).permute(0, 1, 3, 2, 4)  # [B,T,5,96,2]
        coefs = torch.complex(r[..., 0].contiguous(), r[..., 1].contiguous())
        return m, coefs

    def enhance(self, X, m, coefs):
        """X [B, T, 241] raw spectra of frames 0..T-1; returns Y [B, T, 241]:
        Y[t] is the engine's enhanced spectrum on call t+1, the frame t-2."""
        B, T, _ = X.shape
        Xd = F.pad(X, (0, 0, DF_LOOKAHEAD, 0))[:, :T]                  # spectrum of frame t-2
        g = m @ self.erb_spread                                        # [B,T,241]
        G = Xd * g
        low = F.pad(G[..., :DF_BINS], (0, 0, DF_ORDER - 1, 0))         # [B,T+4,96]
        hist = low.unfold(1, DF_ORDER, 1)                              # [B,T,96,5] tap 0 oldest
        filt = (hist.permute(0, 1, 3, 2) * coefs).sum(dim=2)           # [B,T,96]
        return torch.cat([filt, G[..., DF_BINS:]], dim=-1)


def synthesize(Y):
    """Enhanced spectra [B, T, 241] -> samples via the engine's synthesis:
    unscaled inverse DFT times the window, overlap-added with hop 240.
    Output sample i of frame t lands at 240 t + i; the engine's output is this
    signal, which reconstructs the input delayed by 2 hops."""
    w = torch.from_numpy(WINDOW).to(Y.real.dtype)
    fr = torch.fft.irfft(Y, n=N_FFT) * N_FFT * w                       # [B,T,480]
    B, T, _ = fr.shape
    out = F.fold(fr.transpose(1, 2), output_size=(1, (T - 1) * HOP + N_FFT),
                 kernel_size=(1, N_FFT), stride=(1, HOP))
    return out.reshape(B, -1)


# ---------------------------------------------------------------------------
# Export


def table_specs():
    """(name, shape) of the 126 tables, in order."""
    specs = []
    net = DfnNet()
    for kind, path, _ in LAYERS:
        mod = net.layers[path]
        for name, arr in _module_tables(kind, path, mod):
            specs.append((name, arr.shape))
    return specs


def _module_tables(kind, path, mod):
    def nm(param):
        return f"{kind}_{path}_{param}_48k"

    def np32(t):
        return t.detach().cpu().numpy().astype(np.float32).copy()

    if kind in ("Conv2d", "ConvTranspose2d", "GroupedLinearEinsum"):
        return [(nm("weight"), np32(mod.weight))]
    if kind == "BatchNorm2d":
        return [(nm(p), np32(getattr(mod, p))) for p in ("weight", "bias", "running_mean", "running_var")]
    if kind == "GRU":
        out = []
        for part in ("weight_ih_l0", "weight_hh_l0", "bias_ih_l0", "bias_hh_l0"):
            full = np32(getattr(mod, part))
            for gate, chunk in zip("rzn", np.split(full, 3, axis=0)):
                out.append((nm(f"{part}_{gate}"), chunk.copy()))
        # order: weight_ih r,z,n, weight_hh r,z,n, bias_ih r,z,n, bias_hh r,z,n
        return out
    raise ValueError(kind)


def export_tables(net):
    tables = []
    for kind, path, _ in LAYERS:
        tables.extend(_module_tables(kind, path, net.layers[path]))
    assert len(tables) == 126, len(tables)
    assert sum(a.size for _, a in tables) == 1517904
    return tables


def load_tables(net, tables):
    """Loads (name, array) pairs in export order into net."""
    by_name = dict(tables)
    with torch.no_grad():
        for kind, path, _ in LAYERS:
            mod = net.layers[path]
            for name, ref in _module_tables(kind, path, mod):
                if name not in by_name or by_name[name].shape != ref.shape:
                    raise ValueError(f"table {name} missing or of wrong shape")
            if kind == "GRU":
                for part in ("weight_ih_l0", "weight_hh_l0", "bias_ih_l0", "bias_hh_l0"):
                    full = np.concatenate([by_name[f"{kind}_{path}_{part}_{g}_48k"] for g in "rzn"], axis=0)
                    getattr(mod, part).copy_(torch.from_numpy(full))
            elif kind == "BatchNorm2d":
                for p in ("weight", "bias", "running_mean", "running_var"):
                    getattr(mod, p).copy_(torch.from_numpy(by_name[f"{kind}_{path}_{p}_48k"]))
            else:
                mod.weight.copy_(torch.from_numpy(by_name[f"{kind}_{path}_weight_48k"]))
    return net


# sigmoid(x) is exactly 1.0f in single precision for x >= 17 (expf(-17) <
# 2^-24); 40 leaves a wide margin.
PASSTHROUGH_GAIN_BIAS = 40.0


def passthrough_tables():
    """Every ERB gain exactly 1, the deep filter exactly the identity at tap 4.

    The gain path ends in a batch norm of weight 0 and a large bias; the deep
    filter's decoder output is zeroed (tanh(0) = 0) and the df_convp batch norm
    gives 1 on the real part of tap 4 (weight 0, bias 1) and 0 elsewhere.
    Everything else is zero, with unit running variances."""
    net = DfnNet()
    with torch.no_grad():
        for p in net.parameters():
            p.zero_()
        for kind, path, _ in LAYERS:
            if kind == "BatchNorm2d":
                bn = net.layers[path]
                bn.running_mean.zero_()
                bn.running_var.fill_(1.0)
        net.layers["erb_dec_conv0_out_1"].bias.fill_(PASSTHROUGH_GAIN_BIAS)
        net.layers["df_dec_df_convp_3"].bias[IDENTITY_CHANNEL] = 1.0
    return export_tables(net)


# ---------------------------------------------------------------------------
# Frame-by-frame reference, step by step as the engine runs (numpy)


def _sigmoid(x):
    return (1.0 / (np.exp(-x.astype(np.float64)) + 1.0))


class FrameEngine:
    """One call = one 480-sample frame; returns (out [480], m [32], coefs [5][96] complex).

    Written from the engine's per-frame definitions with loops over the
    layer formulas, independently of DfnNet, in float64."""

    def __init__(self, tables):
        self.t = {name: np.asarray(a, dtype=np.float64) for name, a in tables}
        self.count = 0
        self.means = ERB_MEAN_INIT.astype(np.float64).copy()
        self.unit = UNIT_NORM_INIT.astype(np.float64).copy()
        self.erb_hist = np.zeros((3, ERB_BANDS))
        self.re_hist = np.zeros((3, DF_BINS))
        self.im_hist = np.zeros((3, DF_BINS))
        self.spec_hist = np.zeros((3, BINS), dtype=np.complex128)
        self.c0_hist = np.zeros((CONV_CH, 5, DF_BINS))
        self.h = {p: np.zeros(EMB) for p in ("enc_emb_gru_gru", "erb_dec_emb_gru_gru", "df_dec_df_gru_gru")}
        self.df_hist = np.zeros((5, DF_BINS), dtype=np.complex128)
        self.window = WINDOW.astype(np.float64)

    def w(self, kind, path, param="weight"):
        return self.t[f"{kind}_{path}_{param}_48k"]

    def conv(self, path, x, kt, kf, stride, groups):
        """x [C][T][F] (T = kt) -> [O][Fo]; bins padded kf//2 each side."""
        W = self.w("Conv2d", path)
        O, Ci = W.shape[0], W.shape[1]
        C, T, Fin = x.shape
        p = kf // 2
        xp = np.zeros((C, T, Fin + 2 * p))
        xp[:, :, p:p + Fin] = x
        Fo = (Fin + 2 * p - kf) // stride + 1
        Co = O // groups
        out = np.zeros((O, Fo))
        for o in range(O):
            g = o // Co
            for k in range(Ci):
                for t in range(kt):
                    for mm in range(kf):
                        out[o] += W[o, k, t, mm] * xp[g * Ci + k, t, mm:mm + stride * (Fo - 1) + 1:stride]
        return out

    def pointwise(self, path, x, groups=1):
        W = self.w("Conv2d", path)[:, :, 0, 0]
        if groups == 1:
            return W @ x
        return W[:, 0:1] * x  # depthwise 1x1

    def bn(self, path, x):
        g = self.w("BatchNorm2d", path, "weight")
        b = self.w("BatchNorm2d", path, "bias")
        mu = self.w("BatchNorm2d", path, "running_mean")
        var = self.w("BatchNorm2d", path, "running_var")
        return (x - mu[:, None]) * (g / np.sqrt(var + 1e-5))[:, None] + b[:, None]

    def convt(self, path, x):
        W = self.w("ConvTranspose2d", path)[:, 0, 0, :]
        C, Fin = x.shape
        Fa = (Fin - 1) * 2 + 3
        Fo = (Fin - 1) * 2 + 3 - 2 + 1
        acc = np.zeros((C, Fa + 1))
        for k in range(Fin):
            for mm in range(3):
                acc[:, 2 * k + mm] += W[:, mm] * x[:, k]
        return acc[:, 1:1 + Fo]

    def glin(self, path, x):
        W = self.w("GroupedLinearEinsum", path)
        G, Ig, Og = W.shape
        return np.concatenate([x[g * Ig:(g + 1) * Ig] @ W[g] for g in range(G)])

    def gru(self, path, x):
        def t(part, gate):
            return self.w("GRU", path, f"{part}_l0_{gate}")
        h = self.h[path]
        r = _sigmoid(t("weight_ih", "r") @ x + t("bias_ih", "r") + t("weight_hh", "r") @ h + t("bias_hh", "r"))
        z = _sigmoid(t("weight_ih", "z") @ x + t("bias_ih", "z") + t("weight_hh", "z") @ h + t("bias_hh", "z"))
        n = np.tanh(t("weight_ih", "n") @ x + t("bias_ih", "n") + r * (t("weight_hh", "n") @ h + t("bias_hh", "n")))
        h = (1 - z) * n + z * h
        self.h[path] = h
        return h.copy()

    def features(self, frame):
        X = np.fft.rfft(np.asarray(frame, np.float64) * self.window) * float(WNORM)
        self.spec_hist = np.roll(self.spec_hist, -1, axis=0)
        self.spec_hist[2] = X
        spec = self.spec_hist[0].copy()
        power = X.real ** 2 + X.imag ** 2
        level = 10 * np.log10(power @ erb_matrix().astype(np.float64) + 1e-16)
        a = float(ALPHA)
        self.means = self.means * a + level * (1 - a)
        feat = (level - self.means) / 40
        self.erb_hist = np.roll(self.erb_hist, -1, axis=0)
        self.erb_hist[2] = feat
        low = X[:DF_BINS]
        self.unit = self.unit * a + np.abs(low) * (1 - a)
        low = low / np.sqrt(self.unit)
        self.re_hist = np.roll(self.re_hist, -1, axis=0)
        self.re_hist[2] = low.real
        self.im_hist = np.roll(self.im_hist, -1, axis=0)
        self.im_hist[2] = low.imag
        return self.erb_hist.copy(), np.stack([self.re_hist, self.im_hist]), spec

    def process(self, frame):
        relu = lambda v: np.maximum(v, 0)
        self.count += 1
        erb, df, spec = self.features(frame)
        e0 = relu(self.bn("enc_erb_conv0_2", self.conv("enc_erb_conv0_1", erb[None], 3, 3, 1, 1)))
        e1 = relu(self.bn("enc_erb_conv1_2", self.pointwise("enc_erb_conv1_1",
                  self.conv("enc_erb_conv1_0", e0[:, None], 1, 3, 2, 64))))
        e2 = relu(self.bn("enc_erb_conv2_2", self.pointwise("enc_erb_conv2_1",
                  self.conv("enc_erb_conv2_0", e1[:, None], 1, 3, 2, 64))))
        e3 = relu(self.bn("enc_erb_conv3_2", self.pointwise("enc_erb_conv3_1",
                  self.conv("enc_erb_conv3_0", e2[:, None], 1, 3, 1, 64))))
        c0 = relu(self.bn("enc_df_conv0_3", self.pointwise("enc_df_conv0_2",
                  self.conv("enc_df_conv0_1", df, 3, 3, 1, 2))))
        if self.count == 3:
            self.c0_hist[:] = 0
        self.c0_hist = np.roll(self.c0_hist, -1, axis=1)
        self.c0_hist[:, 4] = c0
        c1 = relu(self.bn("enc_df_conv1_2", self.pointwise("enc_df_conv1_1",
                  self.conv("enc_df_conv1_0", c0[:, None], 1, 3, 2, 64))))
        cemb = relu(self.glin("enc_df_fc_emb_0", c1.T.reshape(-1)))
        x = np.concatenate([e3.T.reshape(-1), cemb])
        emb = self.gru("enc_emb_gru_gru", relu(self.glin("enc_emb_gru_linear_in_0", x)))
        a = relu(self.glin("erb_dec_emb_gru_linear_in_0", emb))
        b = self.gru("erb_dec_emb_gru_gru", a) + a
        d = relu(self.glin("erb_dec_emb_gru_linear_out_0", b))
        dT = d.reshape(8, 64).T
        p3 = relu(self.bn("erb_dec_conv3p_1", self.pointwise("erb_dec_conv3p_0", e3, 64))) + dT
        d3 = relu(self.bn("erb_dec_convt3_2", self.pointwise("erb_dec_convt3_1",
                  self.conv("erb_dec_convt3_0", p3[:, None], 1, 3, 1, 64))))
        p2 = relu(self.bn("erb_dec_conv2p_1", self.pointwise("erb_dec_conv2p_0", e2, 64))) + d3
        d2 = relu(self.bn("erb_dec_convt2_2", self.pointwise("erb_dec_convt2_1", self.convt("erb_dec_convt2_0", p2))))
        p1 = relu(self.bn("erb_dec_conv1p_1", self.pointwise("erb_dec_conv1p_0", e1, 64))) + d2
        d1 = relu(self.bn("erb_dec_convt1_2", self.pointwise("erb_dec_convt1_1", self.convt("erb_dec_convt1_0", p1))))
        p0 = relu(self.bn("erb_dec_conv0p_1", self.pointwise("erb_dec_conv0p_0", e0, 64))) + d1
        m = _sigmoid(self.bn("erb_dec_conv0_out_1", self.conv("erb_dec_conv0_out_0", p0[:, None], 1, 3, 1, 1)))[0]
        # 5x1 convolution over the c0 history, 2 groups of 32 input channels
        W5 = self.w("Conv2d", "df_dec_df_convp_1")  # [10][32][5][1]
        h = np.zeros((10, DF_BINS))
        for o in range(10):
            g = 0 if o < 5 else 1
            h[o] = np.einsum("kt,ktf->f", W5[o, :, :, 0], self.c0_hist[g * 32:(g + 1) * 32])
        c0p = relu(self.bn("df_dec_df_convp_3", self.pointwise("df_dec_df_convp_2", h)))
        a2 = relu(self.glin("df_dec_df_gru_linear_in_0", emb))
        b2 = self.gru("df_dec_df_gru_gru", a2) + a2
        r = np.tanh(self.glin("df_dec_df_out_0", b2)).reshape(DF_BINS, 10) + c0p.T
        coefs = (r[:, 0::2] + 1j * r[:, 1::2]).T  # [5][96]
        # output stage
        gains = m[ERB_INDEX]
        G = spec * gains
        self.df_hist = np.roll(self.df_hist, -1, axis=0)
        self.df_hist[4] = G[:DF_BINS]
        Y = G.copy()
        Y[:DF_BINS] = (coefs * self.df_hist).sum(axis=0)
        Yr = Y.copy()
        Yr[0] = Yr[0].real
        Yr[-1] = Yr[-1].real
        out = np.fft.irfft(Yr, n=N_FFT) * N_FFT * self.window
        return out, m, coefs, (erb[2], df[:, 2])
