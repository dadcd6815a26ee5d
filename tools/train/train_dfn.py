"""Trains the deep-filtering network; resumable, several processes on CPU.

    nohup nice -n 10 /usr/bin/python3 tools/train/train_dfn.py \
        --prepared /work/datasets/prepared --run-dir /work/train-runs/dfn --procs 4 &

The loop, its processes, checkpoints and resumption are train_loop.py's.
A checkpoint given with --init (such as tools/train/checkpoints/dfn_resume.pt)
starts a new run directory from it. Mixtures are drawn from a generator
seeded by (seed, process, step), so a resumed run sees what an
uninterrupted one would have seen. Validation runs on mixtures of the
validation packages only (split.py), which training never reads; the best
validated checkpoint is kept as ckpt_best.pt.

Loss (deep-filtering design): on the 480-point spectra of the output stage,
a compressed magnitude term and a compressed complex term (exponent 0.3),
plus the same two terms on the overlap-added output at 256-, 512- and
1024-point resolutions. Band-limited speech masks the bins above its
cut-off. The pre-roll (features only) and the first half second of network
output are excluded from the loss, except in cold-start examples, whose
features start with the example and whose every frame counts. With
`w_under` above 1, the magnitude terms count output below the target
(speech taken away) that many times more than output above it (noise left
in), so that in doubt the network keeps the talker.
"""
import argparse
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dfn_model as dm  # noqa: E402
import mixtures  # noqa: E402
import train_loop  # noqa: E402
from train_loop import log  # noqa: E402,F401  (kept for scripts that import it from here)

DEFAULTS = {
    "seed": 1,
    "batch_per_proc": 2,
    "seconds": 3.0,          # network input per example
    "preroll": 2.0,          # features only, before the network input
    "warm_seconds": 0.5,     # network output excluded from the loss
    "lr": 5e-4,
    "lr_min": 5e-5,
    "warmup_steps": 100,
    "decay_steps": 200000,   # cosine from lr to lr_min
    "anneal_start": None,    # step from which the rate instead falls to lr_min
    "anneal_steps": 1000,    # ... over this many steps (cosine)
    "weight_decay": 0.01,
    "clip_grad": 1.0,
    "gamma": 0.3,            # magnitude compression
    "w_spec_mag": 1000.0,
    "w_spec_cplx": 1000.0,
    "w_mr": 500.0,
    "mr_ffts": [256, 512, 1024],
    "snr_range": [-5, 40],
    "p_clean": 0.1,
    "p_band": 0.5,
    "p_reverb": 0.3,
    "p_eq": 0.3,
    "noise_p": list(mixtures.NOISE_P),  # file, babble, stationary, two
    "p_sparse": 0.0,         # examples with long pauses between clips
    "w_pause": 0.0,          # extra loss weight on frames where the target is silent
    "w_under": 1.0,          # weight of output below the target in the magnitude terms
    "level_range": [-40, -15],
    "speed_spread": 0.0,     # talkers sped up or slowed down by up to this fraction
    "p_step": 0.0,           # examples with a level step
    "p_cold": 0.0,           # examples that start cold, without pre-roll
    "p_bandlimit": 0.0,      # whole mixtures band-limited as resampled talkers are
    "p_tones": 0.0,          # examples with tone-pair bursts in the target
    "talker_resampler": "engine",  # the filter band-limited talkers come back up through
    "balance_packages": False,
}



def compress(z, gamma):
    mag = z.abs().clamp_min(1e-12)
    return mag ** gamma, z * (mag ** (gamma - 1))


def spec_loss(Y, S, mask, gamma, w_under=1.0):
    """Compressed magnitude and complex MSE, masked ([B,T,F] weights); output
    magnitudes below the target's count w_under times."""
    ym, yc = compress(Y, gamma)
    sm, sc = compress(S, gamma)
    denom = mask.sum().clamp_min(1.0)
    d = ym - sm
    if w_under != 1.0:
        d = torch.where(d < 0, d * (w_under ** 0.5), d)
    mag = ((d ** 2) * mask).sum() / denom
    cplx = ((((yc - sc).abs()) ** 2) * mask).sum() / denom
    return mag, cplx


def mr_loss(y, s, ffts, gamma, cutoff_frac, w_under=1.0):
    mag_total = 0.0
    cplx_total = 0.0
    for n in ffts:
        w = torch.hann_window(n)
        # Scaled by 1/n like the engine's spectra, so all terms weigh alike.
        Y = torch.stft(y, n, n // 4, window=w, return_complex=True).transpose(1, 2) / n
        S = torch.stft(s, n, n // 4, window=w, return_complex=True).transpose(1, 2) / n
        bins = Y.shape[-1]
        f = torch.arange(bins, dtype=torch.float32) / (bins - 1)
        mask = (f[None, :] <= cutoff_frac[:, None]).float()[:, None, :].expand(Y.shape)
        m, c = spec_loss(Y, S, mask, gamma, w_under)
        mag_total = mag_total + m
        cplx_total = cplx_total + c
    return mag_total + cplx_total


def mixture_options(cfg):
    return dict(snr_range=cfg["snr_range"], p_clean=cfg["p_clean"], p_band=cfg["p_band"],
                p_reverb=cfg["p_reverb"], p_eq=cfg["p_eq"], noise_p=cfg.get("noise_p", mixtures.NOISE_P),
                p_sparse=cfg.get("p_sparse", 0.0), level_range=cfg.get("level_range", (-40, -15)),
                speed_spread=cfg.get("speed_spread", 0.0), p_step=cfg.get("p_step", 0.0),
                p_cold=cfg.get("p_cold", 0.0), p_bandlimit=cfg.get("p_bandlimit", 0.0),
                p_tones=cfg.get("p_tones", 0.0),
                talker_resampler=cfg.get("talker_resampler", "scipy"))


def make_batch(corpus, cfg, rank, step, batch):
    rng = np.random.default_rng([cfg["seed"], rank, step])
    noisy, clean, cut, cold = [], [], [], []
    for _ in range(batch):
        info = {}
        x, s, c, _ = mixtures.make_mixture(corpus, rng, cfg["seconds"], cfg["preroll"], info=info,
                                           **mixture_options(cfg))
        noisy.append(x)
        clean.append(s)
        cut.append(c)
        cold.append(info["cold"])
    return np.stack(noisy), np.stack(clean), np.array(cut, dtype=np.float32), np.array(cold)


def prepare_inputs(noisy, clean, cfg, cold=None):
    """Features over pre-roll + input; network frames only for the input part.

    The network's first frame is the first whose 480 samples start at the
    end of the pre-roll. The features of a cold example start there too, as
    a new talker's do."""
    X = dm.spectrum(dm.frame_signal(noisy))            # [B,Tall,241]
    skip = int(cfg["preroll"] * dm.SR) // dm.HOP
    erb, df = dm.features(X)
    if cold is not None and np.any(cold):
        for b in np.nonzero(cold)[0]:
            erb[b, skip:], df[b, skip:] = dm.features(X[b, skip:])
    S = dm.spectrum(dm.frame_signal(clean))
    return (torch.from_numpy(X[:, skip:]), torch.from_numpy(erb[:, skip:]),
            torch.from_numpy(df[:, skip:]), torch.from_numpy(S[:, skip:]),
            skip)


def compute_loss(net, noisy, clean, cut, cfg, cold=None):
    X, erb, df, S, skip = prepare_inputs(noisy, clean, cfg, cold)
    m, coefs = net(erb, df)
    Y = net.enhance(X, m, coefs)                        # Y[t] ~ S[t-2]
    T = Y.shape[1]
    warm = int(cfg["warm_seconds"] * dm.SR) // dm.HOP
    Sd = F.pad(S, (0, 0, dm.DF_LOOKAHEAD, 0))[:, :T]
    bins = torch.arange(dm.BINS, dtype=torch.float32) * (dm.SR / dm.N_FFT)
    cutoff = torch.from_numpy(cut)
    fmask = (bins[None, :] <= cutoff[:, None]).float()  # [B,241]
    tmask = torch.zeros(noisy.shape[0], T)
    tmask[:, warm:] = 1.0
    if cold is not None:
        tmask[torch.from_numpy(np.asarray(cold, dtype=bool))] = 1.0
    mask = tmask[:, :, None] * fmask[:, None, :]
    if cfg.get("w_pause", 0.0) > 0:
        # Frames 40 dB or more below the example's loudest target frame are
        # pauses: residual noise there is what a listener hears most.
        e = (Sd.abs() ** 2).sum(-1)  # [B,T]
        quiet = (e < e.amax(dim=1, keepdim=True) * 1e-4).float()
        mask = mask * (1.0 + cfg["w_pause"] * quiet)[:, :, None]
    w_under = cfg.get("w_under", 1.0)
    mag, cplx = spec_loss(Y, Sd, mask, cfg["gamma"], w_under)
    loss = cfg["w_spec_mag"] * mag + cfg["w_spec_cplx"] * cplx
    mr = torch.zeros(())
    if cfg["w_mr"] > 0:
        y = dm.synthesize(Y)                            # output sample i ~ input sample i - 480
        lag = dm.DF_LOOKAHEAD * dm.HOP
        start = skip * dm.HOP + warm * dm.HOP
        ref = torch.from_numpy(clean)
        L = min(y.shape[1] - warm * dm.HOP - lag, ref.shape[1] - start)
        y_seg = y[:, warm * dm.HOP + lag: warm * dm.HOP + lag + L]
        s_seg = ref[:, start:start + L]
        mr = mr_loss(y_seg, s_seg, cfg["mr_ffts"], cfg["gamma"], cutoff / (dm.SR / 2), w_under)
        loss = loss + cfg["w_mr"] * mr
    return loss, {"mag": mag.item(), "cplx": cplx.item(), "mr": float(mr)}


def si_sdr(est, ref):
    ref = ref - ref.mean()
    est = est - est.mean()
    a = np.dot(est, ref) / (np.dot(ref, ref) + 1e-12)
    e = est - a * ref
    return 10 * np.log10((np.dot(a * ref, a * ref) + 1e-12) / (np.dot(e, e) + 1e-12))


def projection_db(out, ref):
    """How much of the reference comes through: 20 log10 <out, ref> / <ref, ref>."""
    a = np.dot(out, ref) / (np.dot(ref, ref) + 1e-20)
    return 20 * np.log10(max(a, 1e-6))


VALIDATION_SNRS = (0, 5, 20, None)


def make_validation_set(prepared, seed=4321, per_condition=6):
    """Fixed mixtures of the validation packages only (talkers, babble and
    noises training never read), 3 s after a 2 s pre-roll: 0, 5 and 20 dB
    SNR and clean speech; a -30 dB step of the whole input at 10 dB SNR; and
    cold starts at 5 dB SNR; stationary noise at 5 dB on talkers band-limited
    to 4 and 8 kHz, back up through the engine's resampler. Noise kinds:
    files, music, babble, stationary."""
    corpus = mixtures.Corpus(prepared, "val", balance_packages=True)
    rng = np.random.default_rng(seed)
    kinds = ["file", "music", "babble", "stationary"]
    items = []
    base = dict(augment=True, p_band=0.0, p_reverb=0.0, p_eq=0.0, p_clean=0.0, level_range=(-36, -20))
    for snr in VALIDATION_SNRS:
        for i in range(per_condition):
            kind = kinds[i % len(kinds)]
            if snr is None:
                x, s, _, _ = mixtures.make_mixture(corpus, rng, 3.0, 2.0, **dict(base, p_clean=1.0))
            else:
                x, s, _, _ = mixtures.make_mixture(corpus, rng, 3.0, 2.0, snr=snr, noise_kind=kind, **base)
            items.append(("clean" if snr is None else f"{snr}dB", x, s, False, None))
    for i in range(per_condition // 2):
        info = {}
        x, s, _, _ = mixtures.make_mixture(corpus, rng, 3.0, 2.0, snr=10, noise_kind=kinds[i % 4],
                                           step_db=-30.0, info=info, **base)
        items.append(("step-30", x, s, False, info["step_s"]))
    for i in range(per_condition // 2):
        x, s, _, _ = mixtures.make_mixture(corpus, rng, 3.0, 2.0, snr=5, noise_kind=kinds[i % 4],
                                           **dict(base, p_cold=1.0))
        items.append(("cold", x, s, True, None))
    for i in range(per_condition // 2):
        x, s, _, _ = mixtures.make_mixture(corpus, rng, 3.0, 2.0, snr=5, noise_kind="stationary",
                                           band_ratio=((1, 6), (1, 3))[i % 2], talker_resampler="engine", **base)
        items.append(("narrow", x, s, False, None))
    return items


def validate(net, items):
    """Per condition: SI-SDR of the output, its improvement over the input and
    the speech component's level (dB) after the first half second; for the
    level step, the speech level over the second after the step; for the
    cold starts, the improvement over the first half second."""
    net.eval()
    res = {}
    cfg = {"preroll": 2.0}
    lag = dm.DF_LOOKAHEAD * dm.HOP
    with torch.no_grad():
        for key, x, s, cold, step_s in items:
            X, erb, df, S, skip = prepare_inputs(x[None], s[None], cfg, np.array([cold]))
            m, coefs = net(erb, df)
            y = dm.synthesize(net.enhance(X, m, coefs))[0].numpy()
            y = y[lag:]
            s0 = skip * dm.HOP
            L = min(y.size, s.size - s0) - dm.N_FFT
            out, ref, inp = y[:L], s[s0:s0 + L], x[s0:s0 + L]
            if cold:
                a, b = 0, dm.SR // 2
            elif step_s is not None:
                a = int(step_s * dm.SR)
                b = min(L, a + dm.SR)
            else:
                a, b = dm.SR // 2, L
            r = res.setdefault(key, [[], [], []])
            r[0].append(si_sdr(out[a:b], ref[a:b]))
            r[1].append(si_sdr(out[a:b], ref[a:b]) - si_sdr(inp[a:b], ref[a:b]))
            r[2].append(projection_db(out[a:b], ref[a:b]))
    net.train()
    return {k: [float(np.mean(v[0])), float(np.mean(v[1])), float(np.mean(v[2]))] for k, v in res.items()}


def validation_score(res):
    """Higher is better: the SI-SDR improvement at 0 and 5 dB, less what the
    talker loses beyond 1.5 dB there, beyond 0.5 dB at 20 dB and beyond
    3 dB after the level step, and what clean speech falls short of 25 dB;
    a quarter of the cold-start and band-limited improvements."""
    gain = (res["0dB"][1] + res["5dB"][1]) / 2
    level = (res["0dB"][2] + res["5dB"][2]) / 2
    score = gain + 2 * min(0.0, level + 1.5) + 2 * min(0.0, res["20dB"][2] + 0.5)
    score += min(0.0, res["step-30"][2] + 3.0) + 0.2 * min(0.0, res["clean"][0] - 25.0)
    return score + 0.25 * res["cold"][1] + 0.25 * res["narrow"][1]


class DfnTask(train_loop.Task):
    name = "dfn"

    def build(self, cfg):
        net = dm.DfnNet().init_for_training()
        return net, torch.optim.AdamW(net.parameters(), lr=cfg["lr"], weight_decay=cfg["weight_decay"])

    def prepare(self, cfg, prepared, rank):
        self.corpus = mixtures.Corpus(prepared, "train", cfg.get("balance_packages", False))
        self.val_items = make_validation_set(prepared) if rank == 0 else None

    def step_loss(self, net, cfg, rank, step):
        noisy, clean, cut, cold = make_batch(self.corpus, cfg, rank, step, cfg["batch_per_proc"])
        return compute_loss(net, noisy, clean, cut, cfg, cold)

    def validate(self, net, cfg):
        res = validate(net, self.val_items)
        line = ", ".join(f"{k} {v[0]:.1f} ({v[1]:+.1f}, speech {v[2]:+.1f})" for k, v in res.items())
        return res, validation_score(res), "SI-SDR (improvement, speech dB) " + line

    def audio_per_step(self, cfg):
        return cfg["batch_per_proc"] * cfg["seconds"]


def main():
    ap = argparse.ArgumentParser()
    train_loop.add_arguments(ap, "/work/train-runs/dfn", 29517, 4)
    args = ap.parse_args()
    cfg = train_loop.run_config(args, DEFAULTS, "train_dfn.py")
    train_loop.main(DfnTask(), args, cfg)


if __name__ == "__main__":
    main()
