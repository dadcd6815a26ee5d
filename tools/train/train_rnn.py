"""Trains the low-level suppressor's recurrent network (rnn_model.py).

    nohup nice -n 10 /usr/bin/python3 tools/train/train_rnn.py \
        --prepared /work/datasets/prepared --run-dir /work/train-runs/rnn --procs 2 &

Same mixtures, process layout, checkpointing and resumption as
train_dfn.py (gradients averaged over single-thread processes, mixtures
seeded by (seed, process, step), ckpt_latest.pt rewritten every few minutes;
the same command resumes; --init starts a new run directory from a
checkpoint such as tools/train/checkpoints/rnn_resume.pt). Logs the loss and, every --eval-minutes, the
SI-SDR of the gains applied to held-out mixtures.
"""
import argparse
import json
import os
import sys
import time

import numpy as np
import torch
import torch.distributed as dist
import torch.multiprocessing as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mixtures  # noqa: E402
import rnn_model as rm  # noqa: E402
from train_dfn import log, si_sdr  # noqa: E402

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
}
SCALE = 32768.0


def example(corpus, cfg, rng):
    x, s, cut, _ = mixtures.make_mixture(corpus, rng, cfg["seconds"], cfg["preroll"],
                                         snr_range=cfg["snr_range"], p_clean=cfg["p_clean"],
                                         p_band=cfg["p_band"], p_reverb=cfg["p_reverb"], p_eq=cfg["p_eq"])
    f, X, _ = rm.features(x.astype(np.float64) * SCALE)
    S = rm.stft(s.astype(np.float64) * SCALE)
    g, vad = rm.targets(X, S, cut)
    return f, g, vad


def worker(rank, world, args, cfg):
    torch.set_num_threads(1)
    os.environ["MASTER_ADDR"] = "127.0.0.1"
    os.environ["MASTER_PORT"] = str(args.port)
    dist.init_process_group("gloo", rank=rank, world_size=world)
    torch.manual_seed(cfg["seed"])
    net = rm.RnnNet()
    opt = torch.optim.AdamW(net.parameters(), lr=cfg["lr"], weight_decay=cfg["weight_decay"])
    ckpt = os.path.join(args.run_dir, "ckpt_latest.pt")
    step, secs, history = 0, 0.0, []
    start = ckpt if os.path.exists(ckpt) else args.init
    if start:
        ck = torch.load(start, map_location="cpu")
        net.load_state_dict(ck["model"])
        opt.load_state_dict(ck["optimizer"])
        step, secs, history = ck["step"], ck["train_seconds"], ck["history"]
        if rank == 0:
            log(args.run_dir, f"resumed at step {step} from {start}")
    corpus = mixtures.Corpus(args.prepared, "train")
    eval_items = None
    if rank == 0:
        ec = mixtures.Corpus(args.prepared, "eval")
        erng = np.random.default_rng(12345)
        eval_items = [(snr,) + mixtures.make_mixture(ec, erng, 3.0, 0.5, snr=snr, augment=False)[:2]
                      for snr in (0, 5, 10, 20) for _ in range(4)]
    params = list(net.parameters())
    last_ckpt = last_eval = time.time()
    acc, n_acc, t_log = [0.0, 0.0, 0.0], 0, time.time()
    while args.max_steps <= 0 or step < args.max_steps:
        t0 = time.time()
        rng = np.random.default_rng([cfg["seed"], rank, step])
        ex = [example(corpus, cfg, rng) for _ in range(cfg["batch_per_proc"])]
        f = torch.from_numpy(np.stack([e[0] for e in ex]))
        g = torch.from_numpy(np.stack([e[1] for e in ex]))
        v = torch.from_numpy(np.stack([e[2] for e in ex]))
        skip = int(cfg["preroll"] * rm.SR) // rm.HOP
        gains, vad = net(f)
        loss, gl, vl = rm.loss_fn(gains[:, skip:], vad[:, skip:], g[:, skip:], v[:, skip:],
                                  cfg.get("under_weight", 1.0))
        opt.zero_grad(set_to_none=False)
        loss.backward()
        flat = torch.cat([p.grad.reshape(-1) for p in params])
        dist.all_reduce(flat)
        flat /= world
        off = 0
        for p in params:
            p.grad.copy_(flat[off:off + p.numel()].view_as(p))
            off += p.numel()
        torch.nn.utils.clip_grad_norm_(params, cfg["clip_grad"])
        opt.step()
        step += 1
        secs += time.time() - t0
        acc = [acc[0] + loss.item(), acc[1] + gl, acc[2] + vl]
        n_acc += 1
        if rank == 0 and time.time() - t_log > args.log_seconds:
            e = {"step": step, "loss": acc[0] / n_acc, "gain": acc[1] / n_acc, "vad": acc[2] / n_acc,
                 "hours": secs / 3600}
            history.append(e)
            log(args.run_dir, f"step {step} loss {e['loss']:.4f} (gain {e['gain']:.4f} vad {e['vad']:.4f}) "
                              f"{secs / 3600:.2f} h")
            acc, n_acc, t_log = [0.0, 0.0, 0.0], 0, time.time()
        flags = torch.zeros(2)
        if rank == 0:
            flags[0] = float(time.time() - last_ckpt > args.ckpt_minutes * 60)
            flags[1] = float(time.time() - last_eval > args.eval_minutes * 60)
        dist.broadcast(flags, 0)
        if flags[1] and rank == 0:
            res = {}
            with torch.no_grad():
                for snr, x, s in eval_items:
                    ff, X, _ = rm.features(x.astype(np.float64) * SCALE)
                    gg, _ = net(torch.from_numpy(ff)[None])
                    y = rm.apply_gains(X, gg[0].numpy().astype(np.float64)) / SCALE
                    st = int(0.5 * rm.SR)
                    L = s.size - st - rm.HOP
                    out, ref, inp = y[st + rm.HOP:st + rm.HOP + L], s[st:st + L], x[st:st + L]
                    res.setdefault(snr, []).append(si_sdr(out, ref) - si_sdr(inp, ref))
            log(args.run_dir, "held-out SI-SDR improvement: " +
                ", ".join(f"{k} dB {np.mean(v):+.1f}" for k, v in res.items()))
            history.append({"step": step, "eval": {str(k): float(np.mean(v)) for k, v in res.items()}})
            last_eval = time.time()
        if flags[0] and rank == 0:
            tmp = ckpt + ".tmp"
            torch.save({"model": net.state_dict(), "optimizer": opt.state_dict(), "step": step,
                        "train_seconds": secs, "history": history, "config": cfg}, tmp)
            os.replace(tmp, ckpt)
            last_ckpt = time.time()
        if flags[0] or flags[1]:
            dist.barrier()
    if rank == 0:
        torch.save({"model": net.state_dict(), "optimizer": opt.state_dict(), "step": step,
                    "train_seconds": secs, "history": history, "config": cfg}, ckpt)
    dist.destroy_process_group()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--prepared", default="/work/datasets/prepared")
    ap.add_argument("--run-dir", default="/work/train-runs/rnn")
    ap.add_argument("--procs", type=int, default=2)
    ap.add_argument("--max-steps", type=int, default=0)
    ap.add_argument("--ckpt-minutes", type=float, default=5.0)
    ap.add_argument("--eval-minutes", type=float, default=20.0)
    ap.add_argument("--log-seconds", type=float, default=60.0)
    ap.add_argument("--port", type=int, default=29527)
    ap.add_argument("--init", default=None,
                    help="checkpoint to start from when the run directory has none (e.g. the committed one)")
    args = ap.parse_args()
    os.makedirs(args.run_dir, exist_ok=True)
    cfg_path = os.path.join(args.run_dir, "config.json")
    if os.path.exists(cfg_path):
        with open(cfg_path) as f:
            cfg = json.load(f)
    elif args.init:
        cfg = torch.load(args.init, map_location="cpu")["config"]
        with open(cfg_path, "w") as f:
            json.dump(cfg, f, indent=1)
    else:
        cfg = dict(DEFAULTS, procs=args.procs)
        with open(cfg_path, "w") as f:
            json.dump(cfg, f, indent=1)
    log(args.run_dir, f"starting {args.procs} processes; config {json.dumps(cfg)}")
    mp.spawn(worker, args=(args.procs, args, cfg), nprocs=args.procs, join=True)


if __name__ == "__main__":
    main()
