"""Trains the deep-filtering network; resumable, several processes on CPU.

    nohup nice -n 10 /usr/bin/python3 tools/train/train_dfn.py \
        --prepared /work/datasets/prepared --run-dir /work/train-runs/dfn --procs 4 &

Each of the --procs processes runs one torch thread and its own mixtures;
after every step their gradients are averaged (torch.distributed, gloo), so
the processes stay identical. The run directory holds config.json (written
once, reused on resume), train.log, and ckpt_latest.pt (weights, optimiser
state, step, training time, random states, loss history), rewritten every
--ckpt-minutes; running the same command again resumes from it. A checkpoint
given with --init (such as tools/train/checkpoints/dfn_resume.pt) starts a new
run directory from it.

Mixtures are drawn from a generator seeded by (seed, process, step), so a
resumed run sees what an uninterrupted one would have seen.

Loss (deep-filtering design): on the 480-point spectra of the output stage,
a compressed magnitude term and a compressed complex term (exponent 0.3),
plus the same two terms on the overlap-added output at 256-, 512- and
1024-point resolutions. Band-limited speech masks the bins above its
cut-off. The pre-roll (features only) and the first half second of network
output are excluded from the loss.
"""
import argparse
import json
import math
import os
import shutil
import sys
import time

import numpy as np
import torch
import torch.distributed as dist
import torch.multiprocessing as mp
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dfn_model as dm  # noqa: E402
import mixtures  # noqa: E402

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
}


def log(run_dir, text):
    line = time.strftime("%Y-%m-%d %H:%M:%S ") + text
    print(line, flush=True)
    with open(os.path.join(run_dir, "train.log"), "a") as f:
        f.write(line + "\n")


def compress(z, gamma):
    mag = z.abs().clamp_min(1e-12)
    return mag ** gamma, z * (mag ** (gamma - 1))


def spec_loss(Y, S, mask, gamma):
    """Compressed magnitude and complex MSE, masked ([B,T,F] weights)."""
    ym, yc = compress(Y, gamma)
    sm, sc = compress(S, gamma)
    denom = mask.sum().clamp_min(1.0)
    mag = (((ym - sm) ** 2) * mask).sum() / denom
    cplx = ((((yc - sc).abs()) ** 2) * mask).sum() / denom
    return mag, cplx


def mr_loss(y, s, ffts, gamma, cutoff_frac):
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
        m, c = spec_loss(Y, S, mask, gamma)
        mag_total = mag_total + m
        cplx_total = cplx_total + c
    return mag_total + cplx_total


def make_batch(corpus, cfg, rank, step, batch):
    rng = np.random.default_rng([cfg["seed"], rank, step])
    noisy, clean, cut = [], [], []
    for _ in range(batch):
        x, s, c, _ = mixtures.make_mixture(
            corpus, rng, cfg["seconds"], cfg["preroll"], snr_range=cfg["snr_range"],
            p_clean=cfg["p_clean"], p_band=cfg["p_band"], p_reverb=cfg["p_reverb"], p_eq=cfg["p_eq"],
            noise_p=cfg.get("noise_p", mixtures.NOISE_P), p_sparse=cfg.get("p_sparse", 0.0))
        noisy.append(x)
        clean.append(s)
        cut.append(c)
    return np.stack(noisy), np.stack(clean), np.array(cut, dtype=np.float32)


def prepare_inputs(noisy, clean, cfg):
    """Features over pre-roll + input; network frames only for the input part.

    The network's first frame is the first whose 480 samples start at the
    end of the pre-roll."""
    X = dm.spectrum(dm.frame_signal(noisy))            # [B,Tall,241]
    erb, df = dm.features(X)
    S = dm.spectrum(dm.frame_signal(clean))
    skip = int(cfg["preroll"] * dm.SR) // dm.HOP
    return (torch.from_numpy(X[:, skip:]), torch.from_numpy(erb[:, skip:]),
            torch.from_numpy(df[:, skip:]), torch.from_numpy(S[:, skip:]),
            skip)


def compute_loss(net, noisy, clean, cut, cfg):
    X, erb, df, S, skip = prepare_inputs(noisy, clean, cfg)
    m, coefs = net(erb, df)
    Y = net.enhance(X, m, coefs)                        # Y[t] ~ S[t-2]
    T = Y.shape[1]
    warm = int(cfg["warm_seconds"] * dm.SR) // dm.HOP
    Sd = F.pad(S, (0, 0, dm.DF_LOOKAHEAD, 0))[:, :T]
    bins = torch.arange(dm.BINS, dtype=torch.float32) * (dm.SR / dm.N_FFT)
    cutoff = torch.from_numpy(cut)
    fmask = (bins[None, :] <= cutoff[:, None]).float()  # [B,241]
    tmask = torch.zeros(T)
    tmask[warm:] = 1.0
    mask = tmask[None, :, None] * fmask[:, None, :]
    if cfg.get("w_pause", 0.0) > 0:
        # Frames 40 dB or more below the example's loudest target frame are
        # pauses: residual noise there is what a listener hears most.
        e = (Sd.abs() ** 2).sum(-1)  # [B,T]
        quiet = (e < e.amax(dim=1, keepdim=True) * 1e-4).float()
        mask = mask * (1.0 + cfg["w_pause"] * quiet)[:, :, None]
    mag, cplx = spec_loss(Y, Sd, mask, cfg["gamma"])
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
        mr = mr_loss(y_seg, s_seg, cfg["mr_ffts"], cfg["gamma"], cutoff / (dm.SR / 2))
        loss = loss + cfg["w_mr"] * mr
    return loss, {"mag": mag.item(), "cplx": cplx.item(), "mr": float(mr)}


def si_sdr(est, ref):
    ref = ref - ref.mean()
    est = est - est.mean()
    a = np.dot(est, ref) / (np.dot(ref, ref) + 1e-12)
    e = est - a * ref
    return 10 * np.log10((np.dot(a * ref, a * ref) + 1e-12) / (np.dot(e, e) + 1e-12))


def make_eval_set(prepared, seed=12345, per_snr=6):
    """Fixed held-out mixtures: held-out talkers and noise files at 0, 5, 10
    and 20 dB SNR plus clean, 3 s after a 2 s pre-roll."""
    corpus = mixtures.Corpus(prepared, "eval")
    rng = np.random.default_rng(seed)
    items = []
    for snr in (0, 5, 10, 20, None):
        for _ in range(per_snr):
            if snr is None:
                x, s, c, _ = mixtures.make_mixture(corpus, rng, 3.0, 2.0, p_clean=1.0, augment=False)
            else:
                x, s, c, _ = mixtures.make_mixture(corpus, rng, 3.0, 2.0, snr=snr, augment=False)
            items.append((snr, x, s))
    return items


def evaluate(net, items):
    """SI-SDR of the network's output (and its improvement over the input) per SNR."""
    net.eval()
    res = {}
    cfg = {"preroll": 2.0}
    lag = dm.DF_LOOKAHEAD * dm.HOP
    with torch.no_grad():
        for snr, x, s in items:
            X, erb, df, S, skip = prepare_inputs(x[None], s[None], cfg)
            m, coefs = net(erb, df)
            y = dm.synthesize(net.enhance(X, m, coefs))[0].numpy()
            start = skip * dm.HOP + dm.SR // 2
            L = min(y.size - dm.SR // 2 - lag, s.size - start) - dm.N_FFT
            out = y[dm.SR // 2 + lag: dm.SR // 2 + lag + L]
            ref = s[start:start + L]
            inp = x[start:start + L]
            key = "clean" if snr is None else f"{snr}dB"
            r = res.setdefault(key, [[], []])
            r[0].append(si_sdr(out, ref))
            r[1].append(si_sdr(out, ref) - si_sdr(inp, ref))
    net.train()
    return {k: (float(np.mean(v[0])), float(np.mean(v[1]))) for k, v in res.items()}


SCHEDULE_KEYS = ("lr", "lr_min", "decay_steps", "anneal_start", "anneal_steps")


def lr_at(step, cfg):
    if step < cfg["warmup_steps"]:
        return cfg["lr"] * (step + 1) / cfg["warmup_steps"]
    p = min(1.0, (step - cfg["warmup_steps"]) / max(1, cfg["decay_steps"]))
    lr = cfg["lr_min"] + 0.5 * (cfg["lr"] - cfg["lr_min"]) * (1 + math.cos(math.pi * p))
    start = cfg.get("anneal_start")
    if start is not None and step >= start:
        # A run cut short ends with its own cosine fall from the rate it had
        # reached, so the last weights are not those of a full learning rate.
        q = min(1.0, (step - start) / max(1, cfg.get("anneal_steps", 1000)))
        lr = cfg["lr_min"] + 0.5 * (lr - cfg["lr_min"]) * (1 + math.cos(math.pi * q))
    return lr


def save_checkpoint(path, net, opt, step, cfg, train_seconds, history, audio_seconds):
    tmp = path + ".tmp"
    torch.save({
        "model": net.state_dict(),
        "optimizer": opt.state_dict(),
        "step": step,
        "config": cfg,
        "train_seconds": train_seconds,
        "audio_seconds": audio_seconds,
        "history": history,
        "torch_rng": torch.get_rng_state(),
        "numpy_note": "mixtures are seeded by (seed, process, step)",
    }, tmp)
    os.replace(tmp, path)


def worker(rank, world, args, cfg):
    torch.set_num_threads(1)
    os.environ["MASTER_ADDR"] = "127.0.0.1"
    os.environ["MASTER_PORT"] = str(args.port)
    dist.init_process_group("gloo", rank=rank, world_size=world)
    torch.manual_seed(cfg["seed"])
    net = dm.DfnNet().init_for_training()
    opt = torch.optim.AdamW(net.parameters(), lr=cfg["lr"], weight_decay=cfg["weight_decay"])
    ckpt_path = os.path.join(args.run_dir, "ckpt_latest.pt")
    step, train_seconds, audio_seconds, history = 0, 0.0, 0.0, []
    source = ckpt_path if os.path.exists(ckpt_path) else args.init
    if source:
        ck = torch.load(source, map_location="cpu")
        net.load_state_dict(ck["model"])
        opt.load_state_dict(ck["optimizer"])
        step = ck["step"]
        train_seconds = ck.get("train_seconds", 0.0)
        audio_seconds = ck.get("audio_seconds", 0.0)
        history = ck.get("history", [])
        if "torch_rng" in ck:
            torch.set_rng_state(ck["torch_rng"])
        if rank == 0:
            log(args.run_dir, f"resumed from {source} at step {step} "
                              f"({train_seconds / 3600:.2f} h trained)")
    net.train()
    corpus = mixtures.Corpus(args.prepared, "train")
    eval_items = make_eval_set(args.prepared) if rank == 0 else None
    params = [p for p in net.parameters()]
    last_ckpt = time.time()
    last_eval = time.time() if step > 0 else 0.0
    t_log = time.time()
    acc = {"loss": 0.0, "mag": 0.0, "cplx": 0.0, "mr": 0.0, "n": 0, "data": 0.0, "net": 0.0}
    seg_audio = cfg["batch_per_proc"] * cfg["seconds"]  # audio through the network per process
    while args.max_steps <= 0 or step < args.max_steps:
        t0 = time.time()
        noisy, clean, cut = make_batch(corpus, cfg, rank, step, cfg["batch_per_proc"])
        t1 = time.time()
        for g in opt.param_groups:
            g["lr"] = lr_at(step, cfg)
        opt.zero_grad(set_to_none=False)
        loss, parts = compute_loss(net, noisy, clean, cut, cfg)
        loss.backward()
        flat = torch.cat([p.grad.reshape(-1) for p in params])
        dist.all_reduce(flat)
        flat /= world
        if not torch.isfinite(flat).all():
            if rank == 0:
                log(args.run_dir, f"step {step}: non-finite gradient, skipped")
            step += 1
            continue
        off = 0
        for p in params:
            n = p.numel()
            p.grad.copy_(flat[off:off + n].view_as(p))
            off += n
        torch.nn.utils.clip_grad_norm_(params, cfg["clip_grad"])
        opt.step()
        t2 = time.time()
        step += 1
        dt = t2 - t0
        train_seconds += dt
        audio_seconds += seg_audio * world
        acc["loss"] += loss.item()
        for k in ("mag", "cplx", "mr"):
            acc[k] += parts[k]
        acc["n"] += 1
        acc["data"] += t1 - t0
        acc["net"] += t2 - t1
        if rank == 0 and time.time() - t_log > args.log_seconds:
            n = acc["n"]
            # Audio through the network per second per process (one core each).
            rate = seg_audio * n / (acc["data"] + acc["net"])
            entry = {"step": step, "loss": acc["loss"] / n, "mag": acc["mag"] / n,
                     "cplx": acc["cplx"] / n, "mr": acc["mr"] / n, "lr": lr_at(step, cfg),
                     "hours": train_seconds / 3600, "audio_per_core_s": rate}
            history.append(entry)
            log(args.run_dir, f"step {step} loss {entry['loss']:.4f} (mag {entry['mag']:.5f} "
                              f"cplx {entry['cplx']:.5f} mr {entry['mr']:.5f}) lr {entry['lr']:.2e} "
                              f"data {acc['data'] / n:.2f}s net {acc['net'] / n:.2f}s/step "
                              f"{rate:.2f} s audio/s/core, {train_seconds / 3600:.2f} h")
            acc = {k: 0.0 for k in acc}
            acc["n"] = 0
            t_log = time.time()
        # All processes agree on when to checkpoint and evaluate (rank 0 decides).
        flags = torch.zeros(2)
        if rank == 0:
            flags[0] = float(time.time() - last_ckpt > args.ckpt_minutes * 60)
            flags[1] = float(time.time() - last_eval > args.eval_minutes * 60)
        dist.broadcast(flags, 0)
        if flags[0] or flags[1]:
            # Batch-norm running statistics differ per process: average them.
            for name, b in net.named_buffers():
                if "running" in name:
                    dist.all_reduce(b)
                    b /= world
        if flags[1] and rank == 0:
            t_e = time.time()
            res = evaluate(net, eval_items)
            history.append({"step": step, "eval": res})
            log(args.run_dir, "held-out SI-SDR (out dB, improvement dB): " +
                ", ".join(f"{k} {v[0]:.1f} ({v[1]:+.1f})" for k, v in res.items()) +
                f" [{time.time() - t_e:.0f} s]")
            last_eval = time.time()
        if flags[0] and rank == 0:
            save_checkpoint(ckpt_path, net, opt, step, cfg, train_seconds, history, audio_seconds)
            log(args.run_dir, f"checkpoint at step {step}")
            last_ckpt = time.time()
        if flags[0] or flags[1]:
            dist.barrier()
    if rank == 0:
        save_checkpoint(ckpt_path, net, opt, step, cfg, train_seconds, history, audio_seconds)
        log(args.run_dir, f"finished at step {step}")
    dist.destroy_process_group()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--prepared", default="/work/datasets/prepared")
    ap.add_argument("--run-dir", default="/work/train-runs/dfn")
    ap.add_argument("--procs", type=int, default=4)
    ap.add_argument("--init", default=None, help="checkpoint to start a new run from")
    ap.add_argument("--max-steps", type=int, default=0)
    ap.add_argument("--ckpt-minutes", type=float, default=5.0)
    ap.add_argument("--eval-minutes", type=float, default=20.0)
    ap.add_argument("--log-seconds", type=float, default=60.0)
    ap.add_argument("--port", type=int, default=29517)
    ap.add_argument("--set", nargs="*", default=[],
                    help="config overrides key=json_value; on a resumed run only the rate schedule "
                         "(" + ", ".join(SCHEDULE_KEYS) + ")")
    args = ap.parse_args()
    os.makedirs(args.run_dir, exist_ok=True)
    cfg_path = os.path.join(args.run_dir, "config.json")
    if os.path.exists(cfg_path):
        with open(cfg_path) as f:
            cfg = json.load(f)
        changes = {}
        for kv in args.set:
            k, v = kv.split("=", 1)
            if k not in SCHEDULE_KEYS:
                sys.exit(f"train_dfn.py: {k} cannot change in a resumed run (only {', '.join(SCHEDULE_KEYS)})")
            changes[k] = json.loads(v)
        if changes:
            # The mixtures depend on (seed, process, step) only, so a run stays
            # reproducible from its config.json and the logged schedule changes.
            cfg.update(changes)
            cfg.setdefault("schedule_changes", []).append(changes)
            with open(cfg_path, "w") as f:
                json.dump(cfg, f, indent=1)
            log(args.run_dir, f"schedule changed: {json.dumps(changes)}")
    else:
        cfg = dict(DEFAULTS)
        if args.init:
            cfg.update(torch.load(args.init, map_location="cpu").get("config", {}))
        for kv in args.set:
            k, v = kv.split("=", 1)
            cfg[k] = json.loads(v)
        cfg["procs"] = args.procs
        cfg["torch"] = torch.__version__
        cfg["numpy"] = np.__version__
        with open(cfg_path, "w") as f:
            json.dump(cfg, f, indent=1)
        idx = os.path.join(args.prepared, "index.json")
        if os.path.exists(idx):
            shutil.copy(idx, os.path.join(args.run_dir, "data_index.json"))
    log(args.run_dir, f"starting {args.procs} processes; config {json.dumps(cfg)}")
    mp.spawn(worker, args=(args.procs, args, cfg), nprocs=args.procs, join=True)


if __name__ == "__main__":
    main()
