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
in), so that in doubt the network keeps the talker. With `w_word` above 0
a word term joins them: every word of the target (runs separated by 0.3 s
of silence, `word_spans`) whose projection onto the output is more than
3 dB down adds the square of the excess, so a word lost costs far more
than the noise its removal saves.

Validation (`make_validation_set`) runs on two folds of whole packages
that training never reads, per noise kind (effects, music, a babble of
three held-out voices, stationary) at 0, 5, 10 and 20 dB SNR and clean, and
counts words more than 3, 6 and 10 dB down; the score ranks a checkpoint by
its deleted words first, then by clean and high-SNR speech, then by the
SI-SDR gain of its worst noise kind and the mean (`validation_score`).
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
    "pitch_semitones": 0.0,  # talkers shifted by up to this many semitones (instead of speed_spread)
    "p_high": 0.0,           # examples at 20 to 40 dB SNR
    "babble_voices": [3, 8],  # talkers in a babble
    "babble_snr_range": None,  # babble this far below the talker (dB), as in calls
    "babble_share": 0.0,     # share of the training voices that only ever babble
    "w_word": 0.0,           # weight of the word term (square of dB lost beyond 3 dB)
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
                talker_resampler=cfg.get("talker_resampler", "scipy"),
                pitch_semitones=cfg.get("pitch_semitones", 0.0), p_high=cfg.get("p_high", 0.0),
                babble_voices=tuple(cfg.get("babble_voices", (3, 8))),
                babble_snr_range=cfg.get("babble_snr_range"))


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


WORD_GAP_S = 0.3        # silence that separates two words
WORD_FLOOR_DB = -40.0   # 10 ms frames this far below the loudest are silence
WORD_MIN_S = 0.06       # shorter runs are not words
WORD_FREE_DB = 3.0      # what a word may lose before the word term counts


def word_spans(ref, sr=dm.SR):
    """(start, end) samples of every word of a clean reference: runs of 10 ms
    frames within 40 dB of the loudest, separated by 0.3 s or more of
    silence, at least 60 ms long."""
    frame = sr // 100
    n = ref.size // frame
    if n == 0:
        return []
    e = (np.asarray(ref[:n * frame], dtype=np.float64).reshape(n, frame) ** 2).mean(axis=1)
    if e.max() <= 0:
        return []
    idx = np.nonzero(e > e.max() * 10 ** (WORD_FLOOR_DB / 10))[0]
    gap = int(round(WORD_GAP_S * 100))
    spans = []
    start = prev = idx[0]
    for k in idx[1:]:
        if k - prev - 1 >= gap:
            spans.append((start, prev + 1))
            start = k
        prev = k
    spans.append((start, prev + 1))
    return [(a * frame, b * frame) for a, b in spans if b - a >= WORD_MIN_S * 100]


def word_gains_db(out, ref):
    """Projection of the output onto each clean word, in dB (-60 when none)."""
    g = []
    for a, b in word_spans(ref):
        r = np.asarray(ref[a:b], dtype=np.float64)
        p = np.dot(np.asarray(out[a:b], dtype=np.float64), r) / (np.dot(r, r) + 1e-20)
        g.append(20 * np.log10(p) if p > 1e-3 else -60.0)
    return g


def word_loss(y, s):
    """Mean over the batch's words of (dB lost beyond WORD_FREE_DB)^2; the
    projection is made positive smoothly so a word taken away entirely still
    has a gradient back."""
    total = y.new_zeros(())
    count = 0
    ref = s.detach().numpy()
    for b in range(y.shape[0]):
        for a, e in word_spans(ref[b]):
            r = s[b, a:e]
            p = (y[b, a:e] * r).sum() / ((r * r).sum() + 1e-12)
            p = F.softplus(20.0 * p) / 20.0
            lost = -20.0 * torch.log10(p + 1e-4)
            total = total + F.relu(lost - WORD_FREE_DB) ** 2
            count += 1
    return total / max(count, 1)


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
    wl = torch.zeros(())
    w_word = cfg.get("w_word", 0.0)
    if cfg["w_mr"] > 0 or w_word > 0:
        y = dm.synthesize(Y)                            # output sample i ~ input sample i - 480
        lag = dm.DF_LOOKAHEAD * dm.HOP
        start = skip * dm.HOP + warm * dm.HOP
        ref = torch.from_numpy(clean)
        L = min(y.shape[1] - warm * dm.HOP - lag, ref.shape[1] - start)
        y_seg = y[:, warm * dm.HOP + lag: warm * dm.HOP + lag + L]
        s_seg = ref[:, start:start + L]
        if cfg["w_mr"] > 0:
            mr = mr_loss(y_seg, s_seg, cfg["mr_ffts"], cfg["gamma"], cutoff / (dm.SR / 2), w_under)
            loss = loss + cfg["w_mr"] * mr
        if w_word > 0:
            wl = word_loss(y_seg, s_seg)
            loss = loss + w_word * wl
    return loss, {"mag": mag.item(), "cplx": cplx.item(), "mr": float(mr), "word": float(wl)}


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


VALIDATION_KINDS = ("file", "music", "babble", "stationary")
VALIDATION_SNRS = (0, 5, 10, 20)
VALIDATION_FOLDS = ("val", "val2")
NEAR_CLEAN_DB = 40.0  # inputs above this SI-SDR count as clean, not as noisy


def make_validation_set(prepared, seed=4321, per_condition=3, preroll=2.0, extras=("step-30", "cold", "narrow")):
    """Fixed mixtures of the validation packages only (talkers, babble and
    noises training never read), 3 s after a pre-roll, in both folds: every
    noise kind (effect and ambience files, music, a babble of three voices
    the talkers never use, stationary) at 0, 5, 10 and 20 dB SNR and clean
    speech; in the first fold also, as `extras` asks, a -30 dB step of the
    whole input at 10 dB SNR, cold starts at 5 dB SNR, stationary noise at
    5 dB on talkers band-limited to 4 and 8 kHz (back up through the
    engine's resampler) and tone-pair bursts at 20 dB SNR. Items are
    (key, fold, noisy, clean, cold, step_s)."""
    items = []
    base = dict(augment=True, p_band=0.0, p_reverb=0.0, p_eq=0.0, p_clean=0.0, level_range=(-36, -20),
                babble_voices=(3, 3))
    for f, fold in enumerate(VALIDATION_FOLDS):
        corpus = mixtures.Corpus(prepared, fold, balance_packages=True, babble_share=0.34)
        if "speech" not in corpus.clips:
            continue
        rng = np.random.default_rng([seed, f])
        for snr in VALIDATION_SNRS:
            for kind in VALIDATION_KINDS:
                for _ in range(per_condition):
                    x, s, _, _ = mixtures.make_mixture(corpus, rng, 3.0, preroll, snr=snr, noise_kind=kind, **base)
                    items.append((f"{kind}@{snr}", fold, x, s, False, None))
        for _ in range(3 * per_condition):
            x, s, _, _ = mixtures.make_mixture(corpus, rng, 3.0, preroll, **dict(base, p_clean=1.0))
            items.append(("clean", fold, x, s, False, None))
        if fold != "val":
            continue
        if "step-30" in extras:
            for i in range(3):
                info = {}
                x, s, _, _ = mixtures.make_mixture(corpus, rng, 3.0, preroll, snr=10,
                                                   noise_kind=VALIDATION_KINDS[i % 4], step_db=-30.0, info=info,
                                                   **base)
                items.append(("step-30", fold, x, s, False, info["step_s"]))
        if "cold" in extras:
            for i in range(3):
                x, s, _, _ = mixtures.make_mixture(corpus, rng, 3.0, preroll, snr=5,
                                                   noise_kind=VALIDATION_KINDS[i % 4], **dict(base, p_cold=1.0))
                items.append(("cold", fold, x, s, True, None))
        if "narrow" in extras:
            for i in range(3):
                x, s, _, _ = mixtures.make_mixture(corpus, rng, 3.0, preroll, snr=5, noise_kind="stationary",
                                                   band_ratio=((1, 6), (1, 3))[i % 2], talker_resampler="engine",
                                                   **base)
                items.append(("narrow", fold, x, s, False, None))
        if "tones" in extras:
            for i in range(3):
                x, s, _, _ = mixtures.make_mixture(corpus, rng, 3.0, preroll, snr=20, noise_kind="stationary",
                                                   **dict(base, p_tones=1.0))
                items.append(("tones", fold, x, s, False, None))
    return items


def measure_outputs(items, run, preroll):
    """Per condition (and fold): SI-SDR of the output, its improvement over
    the input, the speech component's level (dB) after the first half
    second, and the words' gains; for the level step, the speech level over
    the second after the step; for the cold starts, the improvement over the
    first half second. `run(noisy, cold)` gives the output aligned with the
    input (its sample i answers input sample i). Returns {key: {"sisdr",
    "imp", "level", "words", "down3", "down6", "down10", "worst"}} under
    "fold/key" and, merged over the folds, under "key"."""
    acc = {}
    s0 = int(preroll * dm.SR)
    for key, fold, x, s, cold, step_s in items:
        y = run(x, cold)
        L = min(y.size, s.size) - s0 - dm.N_FFT
        out, ref, inp = y[s0:s0 + L], s[s0:s0 + L], x[s0:s0 + L]
        if cold:
            a, b = 0, dm.SR // 2
        elif step_s is not None:
            a = int(step_s * dm.SR)
            b = min(L, a + dm.SR)
        else:
            a, b = dm.SR // 2, L
        sdr = si_sdr(out[a:b], ref[a:b])
        sdr_in = si_sdr(inp[a:b], ref[a:b])
        vals = (sdr, sdr - sdr_in, projection_db(out[a:b], ref[a:b]))
        words = word_gains_db(out[a:b], ref[a:b])
        for k in (f"{fold}/{key}", key):
            r = acc.setdefault(k, {"sisdr": [], "imp": [], "level": [], "words": []})
            r["sisdr"].append(vals[0])
            # A noise excerpt that happens to be silent leaves the input
            # clean: its "improvement" would only measure the output's
            # distance from clean speech, which the clean items measure.
            if sdr_in < NEAR_CLEAN_DB or key == "clean":
                r["imp"].append(vals[1])
            r["level"].append(vals[2])
            r["words"].extend(words)
    res = {}
    for k, r in acc.items():
        w = np.array(r["words"]) if r["words"] else np.zeros(0)
        res[k] = {"sisdr": float(np.mean(r["sisdr"])), "imp": float(np.mean(r["imp"])) if r["imp"] else 0.0,
                  "level": float(np.mean(r["level"])), "words": int(w.size),
                  "down3": int((w < -3).sum()), "down6": int((w < -6).sum()), "down10": int((w < -10).sum()),
                  "worst": float(w.min()) if w.size else 0.0}
    return res


def validate(net, items, preroll=2.0):
    """measure_outputs of the network over the validation items."""
    net.eval()
    cfg = {"preroll": preroll}
    lag = dm.DF_LOOKAHEAD * dm.HOP

    def run(x, cold):
        X, erb, df, S, skip = prepare_inputs(x[None], x[None], cfg, np.array([cold]))
        m, coefs = net(erb, df)
        y = dm.synthesize(net.enhance(X, m, coefs))[0].numpy()[lag:]
        return np.concatenate([np.zeros(skip * dm.HOP, dtype=y.dtype), y])

    with torch.no_grad():
        res = measure_outputs(items, run, preroll)
    net.train()
    return res


def _share(res, keys, field):
    """Percentage of the words of `keys` counted under `field`."""
    n = sum(res[k]["words"] for k in keys if k in res)
    return 100.0 * sum(res[k][field] for k in keys if k in res) / max(n, 1)


def validation_score(res):
    """Higher is better, in the order of what matters to a call: words
    deleted first (the share of words more than 10 dB down at 0 and 5 dB
    SNR, more than 6 dB down at 5 dB beyond 5 %, and clean words more than
    3 dB down), then clean and high-SNR speech (clean SI-SDR short of
    25 dB, SI-SDR improvement below 0 at 10 and 20 dB, speech level at
    20 dB below -0.5 dB), the speech level of the worst kind at 0/5 dB below
    -4 dB and of the mean below -3 dB, then the SI-SDR gain at 0/5 dB (mean
    and worst kind), and as before the level step, cold starts and
    band-limited talkers."""
    kinds = [k for k in VALIDATION_KINDS if f"{k}@0" in res]
    at = lambda snr: [f"{k}@{snr}" for k in kinds]  # noqa: E731
    gain_kind = [(res[f"{k}@0"]["imp"] + res[f"{k}@5"]["imp"]) / 2 for k in kinds]
    level_kind = [(res[f"{k}@0"]["level"] + res[f"{k}@5"]["level"]) / 2 for k in kinds]
    score = np.mean(gain_kind) + 0.5 * min(gain_kind)
    score -= 1.0 * _share(res, at(5), "down10") + 0.3 * _share(res, at(0), "down10")
    score -= 0.3 * max(0.0, _share(res, at(5), "down6") - 5.0)
    score -= 1.0 * _share(res, ["clean"], "down3")
    score += 0.2 * min(0.0, res["clean"]["sisdr"] - 25.0)
    for snr in (10, 20):
        score += min(0.0, float(np.mean([res[k]["imp"] for k in at(snr)])))
    score += 2 * min(0.0, float(np.mean([res[k]["level"] for k in at(20)])) + 0.5)
    score += 2 * min(0.0, min(level_kind) + 4.0) + 2 * min(0.0, float(np.mean(level_kind)) + 3.0)
    if "step-30" in res:
        score += min(0.0, res["step-30"]["level"] + 3.0)
    if "cold" in res and "narrow" in res:
        score += 0.25 * res["cold"]["imp"] + 0.25 * res["narrow"]["imp"]
    if "tones" in res:
        score += min(0.0, res["tones"]["level"] + 3.0)
    return float(score)


def validation_line(res):
    """One log line: per kind at 0/5/10/20 dB the SI-SDR improvement, speech
    level and words more than 10 dB down; clean speech; the extras."""
    parts = []
    for k in VALIDATION_KINDS:
        cells = []
        for snr in VALIDATION_SNRS:
            r = res.get(f"{k}@{snr}")
            if r:
                cells.append(f"{snr}:{r['imp']:+.1f}/{r['level']:+.1f}/{r['down10']}")
        parts.append(f"{k} " + " ".join(cells))
    c = res["clean"]
    parts.append(f"clean {c['sisdr']:.1f} dB, words >3 dB down {c['down3']}/{c['words']} (worst {c['worst']:.1f})")
    w5 = [res[f"{k}@5"] for k in VALIDATION_KINDS if f"{k}@5" in res]
    parts.append(f"5 dB words >6/>10 dB down {sum(r['down6'] for r in w5)}/{sum(r['down10'] for r in w5)} "
                 f"of {sum(r['words'] for r in w5)} (worst {min(r['worst'] for r in w5):.1f})")
    for k in ("step-30", "cold", "narrow", "tones"):
        if k in res:
            parts.append(f"{k} {res[k]['imp']:+.1f}/{res[k]['level']:+.1f}")
    return "improvement/speech dB/words >10 dB down: " + "; ".join(parts)


class DfnTask(train_loop.Task):
    name = "dfn"

    def build(self, cfg):
        net = dm.DfnNet().init_for_training()
        return net, torch.optim.AdamW(net.parameters(), lr=cfg["lr"], weight_decay=cfg["weight_decay"])

    def prepare(self, cfg, prepared, rank):
        self.corpus = mixtures.Corpus(prepared, "train", cfg.get("balance_packages", False),
                                      cfg.get("babble_share", 0.0))
        self.val_items = make_validation_set(prepared) if rank == 0 else None

    def step_loss(self, net, cfg, rank, step):
        noisy, clean, cut, cold = make_batch(self.corpus, cfg, rank, step, cfg["batch_per_proc"])
        return compute_loss(net, noisy, clean, cut, cfg, cold)

    def validate(self, net, cfg):
        res = validate(net, self.val_items)
        return res, validation_score(res), validation_line(res)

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
