"""Trains the low-level suppressor's recurrent network (rnn_model.py).

    nohup nice -n 10 /usr/bin/python3 tools/train/train_rnn.py \
        --prepared /work/datasets/prepared --run-dir /work/train-runs/rnn --procs 2 &

The loop, its processes, checkpoints and resumption are train_loop.py's,
shared with train_dfn.py; --init starts a new run directory from a
checkpoint such as tools/train/checkpoints/rnn_resume.pt. Mixtures are
train_dfn.py's, with this network's own settings. Validation applies the
network's band gains to mixtures of the validation packages (split.py) and
keeps the best validated checkpoint as ckpt_best.pt.
"""
import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mixtures  # noqa: E402
import rnn_model as rm  # noqa: E402
import train_loop  # noqa: E402
from train_dfn import mixture_options, projection_db, si_sdr  # noqa: E402

DEFAULTS = {
    "seed": 2,
    "batch_per_proc": 8,
    "seconds": 4.0,
    "preroll": 0.5,
    "lr": 1e-3,
    "weight_decay": 1e-4,
    "clip_grad": 1.0,
    "snr_range": [-5, 40],
    "p_clean": 0.1,
    "p_band": 0.5,
    "p_reverb": 0.3,
    "p_eq": 0.3,
    "under_weight": 3.0,
    "noise_p": list(mixtures.NOISE_P),
    "p_sparse": 0.0,
    "level_range": [-40, -15],
    "speed_spread": 0.0,
    "p_step": 0.0,
    "p_cold": 0.0,
    "p_bandlimit": 0.0,
    "p_tones": 0.0,
    "talker_resampler": "engine",
    "balance_packages": False,
    "lr_min": 1e-3,          # a constant rate unless the schedule is changed
    "warmup_steps": 0,
}
SCALE = 32768.0


def example(corpus, cfg, rng):
    x, s, cut, _ = mixtures.make_mixture(corpus, rng, cfg["seconds"], cfg["preroll"], **mixture_options(cfg))
    f, X, _ = rm.features(x.astype(np.float64) * SCALE)
    S = rm.stft(s.astype(np.float64) * SCALE)
    g, vad = rm.targets(X, S, cut)
    return f, g, vad


def make_validation_set(prepared, seed=4322, per_condition=6):
    """Validation-package mixtures, 3 s after 0.5 s: 0, 5 and 20 dB SNR and
    clean; white noise at 5 dB on talkers band-limited to 4 and 8 kHz (back
    up through the engine's resampler); and
    tone-pair bursts at 20 dB SNR."""
    corpus = mixtures.Corpus(prepared, "val", balance_packages=True)
    rng = np.random.default_rng(seed)
    kinds = ["file", "music", "babble", "stationary"]
    base = dict(augment=True, p_band=0.0, p_reverb=0.0, p_eq=0.0, p_clean=0.0, level_range=(-36, -20))
    items = []
    for snr in (0, 5, 20, None):
        for i in range(per_condition):
            if snr is None:
                x, s, _, _ = mixtures.make_mixture(corpus, rng, 3.0, 0.5, **dict(base, p_clean=1.0))
            else:
                x, s, _, _ = mixtures.make_mixture(corpus, rng, 3.0, 0.5, snr=snr, noise_kind=kinds[i % 4],
                                                   **base)
            items.append(("clean" if snr is None else f"{snr}dB", x, s))
    for i in range(per_condition):
        x, s, _, _ = mixtures.make_mixture(corpus, rng, 3.0, 0.5, snr=5, noise_kind="stationary",
                                           band_ratio=((1, 6), (1, 3))[i % 2], talker_resampler="engine",
                                           **base)
        items.append(("narrow", x, s))
    for i in range(per_condition // 2):
        x, s, _, _ = mixtures.make_mixture(corpus, rng, 3.0, 0.5, snr=20, noise_kind="stationary",
                                           **dict(base, p_tones=1.0))
        items.append(("tones", x, s))
    return items


class RnnTask(train_loop.Task):
    name = "rnn"

    def build(self, cfg):
        net = rm.RnnNet()
        return net, torch.optim.AdamW(net.parameters(), lr=cfg["lr"], weight_decay=cfg["weight_decay"])

    def prepare(self, cfg, prepared, rank):
        self.corpus = mixtures.Corpus(prepared, "train", cfg.get("balance_packages", False))
        self.val_items = make_validation_set(prepared) if rank == 0 else None

    def step_loss(self, net, cfg, rank, step):
        rng = np.random.default_rng([cfg["seed"], rank, step])
        ex = [example(self.corpus, cfg, rng) for _ in range(cfg["batch_per_proc"])]
        f = torch.from_numpy(np.stack([e[0] for e in ex]))
        g = torch.from_numpy(np.stack([e[1] for e in ex]))
        v = torch.from_numpy(np.stack([e[2] for e in ex]))
        skip = int(cfg["preroll"] * rm.SR) // rm.HOP
        gains, vad = net(f)
        loss, gl, vl = rm.loss_fn(gains[:, skip:], vad[:, skip:], g[:, skip:], v[:, skip:],
                                  cfg.get("under_weight", 1.0))
        return loss, {"gain": gl, "vad": vl}

    def validate(self, net, cfg):
        net.eval()
        res = {}
        with torch.no_grad():
            for key, x, s in self.val_items:
                ff, X, _ = rm.features(x.astype(np.float64) * SCALE)
                gg, _ = net(torch.from_numpy(ff)[None])
                y = rm.apply_gains(X, gg[0].numpy().astype(np.float64)) / SCALE
                st = int(0.5 * rm.SR)
                L = s.size - st - rm.HOP
                out, ref, inp = y[st + rm.HOP:st + rm.HOP + L], s[st:st + L], x[st:st + L]
                r = res.setdefault(key, [[], [], []])
                r[0].append(si_sdr(out, ref))
                r[1].append(si_sdr(out, ref) - si_sdr(inp, ref))
                r[2].append(projection_db(out, ref))
        res = {k: [float(np.mean(v[0])), float(np.mean(v[1])), float(np.mean(v[2]))] for k, v in res.items()}
        gain = (res["0dB"][1] + res["5dB"][1]) / 2
        level = (res["0dB"][2] + res["5dB"][2]) / 2
        score = gain + 2 * min(0.0, level + 1.5) + 2 * min(0.0, res["20dB"][2] + 0.5)
        score += 0.5 * res["narrow"][1] + min(0.0, res["tones"][2] + 3.0) + 0.2 * min(0.0, res["clean"][0] - 25)
        line = ", ".join(f"{k} {v[0]:.1f} ({v[1]:+.1f}, speech {v[2]:+.1f})" for k, v in res.items())
        return res, score, "SI-SDR (improvement, speech dB) " + line

    def audio_per_step(self, cfg):
        return cfg["batch_per_proc"] * cfg["seconds"]


def main():
    ap = argparse.ArgumentParser()
    train_loop.add_arguments(ap, "/work/train-runs/rnn", 29527, 2)
    args = ap.parse_args()
    cfg = train_loop.run_config(args, DEFAULTS, "train_rnn.py")
    train_loop.main(RnnTask(), args, cfg)


if __name__ == "__main__":
    main()
