"""The training loop both noise-suppression networks share.

One process per core, each with one torch thread and its own mixtures; after
every step the gradients are averaged over the processes (torch.distributed,
gloo), so every process holds the same weights. A step whose averaged
gradient is not finite is skipped by all processes alike. The run directory
holds config.json (written once, reused on resume), train.log,
ckpt_latest.pt (rewritten every few minutes, atomically) and ckpt_best.pt
(the checkpoint with the best validation score so far). A checkpoint holds
the weights, the optimiser state, the step, the training time, the random
states of torch, numpy and Python, and the history of losses and
validations; running the same command again resumes from ckpt_latest.pt
exactly where it stopped.

A trainer describes its network through a `Task`: how to build it, the loss
of one step, and the validation with its score (higher is better).
"""
import json
import math
import os
import random
import shutil
import sys
import time

import numpy as np
import torch
import torch.distributed as dist
import torch.multiprocessing as mp

SCHEDULE_KEYS = ("lr", "lr_min", "decay_steps", "anneal_start", "anneal_steps")


class Task:
    """What a trainer supplies. `cfg` is the run's configuration."""

    name = "network"

    def build(self, cfg):
        """Returns (network, optimiser)."""
        raise NotImplementedError

    def prepare(self, cfg, prepared, rank):
        """Loads what the steps need (corpora); rank 0 also its validation set."""

    def step_loss(self, net, cfg, rank, step):
        """Loss tensor and a dict of float parts for one step of one process."""
        raise NotImplementedError

    def validate(self, net, cfg):
        """(results dict, score, one-line summary); called on rank 0 only."""
        raise NotImplementedError

    def audio_per_step(self, cfg):
        """Seconds of audio one process passes through the network per step."""
        return 0.0


def log(run_dir, text):
    line = time.strftime("%Y-%m-%d %H:%M:%S ") + text
    print(line, flush=True)
    with open(os.path.join(run_dir, "train.log"), "a") as f:
        f.write(line + "\n")


def lr_at(step, cfg):
    """Warm-up, then a cosine from lr to lr_min over decay_steps; from
    anneal_start on, a cosine fall from the rate reached to lr_min, so a run
    cut short does not end at a full learning rate."""
    warm = cfg.get("warmup_steps", 0)
    if step < warm:
        return cfg["lr"] * (step + 1) / warm
    p = min(1.0, (step - warm) / max(1, cfg.get("decay_steps", 200000)))
    lr = cfg["lr_min"] + 0.5 * (cfg["lr"] - cfg["lr_min"]) * (1 + math.cos(math.pi * p))
    start = cfg.get("anneal_start")
    if start is not None and step >= start:
        q = min(1.0, (step - start) / max(1, cfg.get("anneal_steps", 1000)))
        lr = cfg["lr_min"] + 0.5 * (lr - cfg["lr_min"]) * (1 + math.cos(math.pi * q))
    return lr


def random_states():
    return {"torch": torch.get_rng_state(), "numpy": np.random.get_state(), "python": random.getstate()}


def restore_random_states(states):
    if not states:
        return
    torch.set_rng_state(states["torch"])
    np.random.set_state(states["numpy"])
    random.setstate(states["python"])


def save_checkpoint(path, content):
    """Writes next to `path` and renames, so a crash never leaves half a file."""
    tmp = path + ".tmp"
    torch.save(content, tmp)
    os.replace(tmp, path)


def average_gradients(params, world):
    """All-reduces the gradients; False (and nothing changed) when the mean is
    not finite, which every process then sees alike."""
    flat = torch.cat([p.grad.reshape(-1) for p in params])
    dist.all_reduce(flat)
    flat /= world
    if not torch.isfinite(flat).all():
        return False
    off = 0
    for p in params:
        n = p.numel()
        p.grad.copy_(flat[off:off + n].view_as(p))
        off += n
    return True


def average_running_buffers(net, world):
    """Batch-normalisation statistics differ per process: average them."""
    for name, b in net.named_buffers():
        if "running" in name:
            dist.all_reduce(b)
            b /= world


def worker(rank, world, task, args, cfg):
    torch.set_num_threads(1)
    os.environ["MASTER_ADDR"] = "127.0.0.1"
    os.environ["MASTER_PORT"] = str(args.port)
    dist.init_process_group("gloo", rank=rank, world_size=world)
    torch.manual_seed(cfg["seed"])
    net, opt = task.build(cfg)
    latest = os.path.join(args.run_dir, "ckpt_latest.pt")
    best_path = os.path.join(args.run_dir, "ckpt_best.pt")
    st = {"step": 0, "train_seconds": 0.0, "audio_seconds": 0.0, "history": [], "best_score": None}
    source = latest if os.path.exists(latest) else args.init
    if source:
        ck = torch.load(source, map_location="cpu")
        net.load_state_dict(ck["model"])
        opt.load_state_dict(ck["optimizer"])
        for k in ("step", "train_seconds", "audio_seconds", "history"):
            st[k] = ck.get(k, st[k])
        if source == latest:
            st["best_score"] = ck.get("best_score")
        # A run continued on another machine (--init) draws what it would
        # have drawn; a process count that differs leaves the new ranks seeded.
        restore_random_states(ck.get("random_states", {}).get(rank))
        if rank == 0:
            log(args.run_dir, f"resumed from {source} at step {st['step']} "
                              f"({st['train_seconds'] / 3600:.2f} h trained)")
    net.train()
    task.prepare(cfg, args.prepared, rank)
    params = [p for p in net.parameters()]
    seg_audio = task.audio_per_step(cfg)
    last_ckpt = time.time()
    last_eval = time.time() if st["step"] > 0 and not args.validate_first else 0.0
    t_log = time.time()
    acc, n_acc, t_data = {}, 0, 0.0

    def checkpoint_content():
        # Every process's random states travel in the one file.
        gathered = [None] * world
        dist.all_gather_object(gathered, random_states())
        return {"model": net.state_dict(), "optimizer": opt.state_dict(), "step": st["step"],
                "config": cfg, "train_seconds": st["train_seconds"], "audio_seconds": st["audio_seconds"],
                "history": st["history"], "best_score": st["best_score"],
                "random_states": dict(enumerate(gathered))}

    while args.max_steps <= 0 or st["step"] < args.max_steps:
        t0 = time.time()
        for g in opt.param_groups:
            g["lr"] = lr_at(st["step"], cfg)
        opt.zero_grad(set_to_none=False)
        loss, parts = task.step_loss(net, cfg, rank, st["step"])
        loss.backward()
        ok = average_gradients(params, world)
        if ok:
            torch.nn.utils.clip_grad_norm_(params, cfg["clip_grad"])
            opt.step()
        elif rank == 0:
            log(args.run_dir, f"step {st['step']}: non-finite gradient, skipped")
        st["step"] += 1
        dt = time.time() - t0
        st["train_seconds"] += dt
        st["audio_seconds"] += seg_audio * world
        if ok:
            for k, v in dict(parts, loss=loss.item()).items():
                acc[k] = acc.get(k, 0.0) + v
            n_acc += 1
            t_data += dt
        if rank == 0 and time.time() - t_log > args.log_seconds and n_acc:
            entry = {k: v / n_acc for k, v in acc.items()}
            entry.update(step=st["step"], lr=lr_at(st["step"], cfg), hours=st["train_seconds"] / 3600,
                         audio_per_core_s=seg_audio * n_acc / max(t_data, 1e-9))
            st["history"].append(entry)
            log(args.run_dir, f"step {st['step']} " + " ".join(
                f"{k} {entry[k]:.5f}" for k in sorted(acc)) +
                f" lr {entry['lr']:.2e} {t_data / n_acc:.2f} s/step {entry['audio_per_core_s']:.2f} "
                f"s audio/s/core, {entry['hours']:.2f} h")
            acc, n_acc, t_data, t_log = {}, 0, 0.0, time.time()
        # All processes agree on when to checkpoint and validate (rank 0 decides).
        flags = torch.zeros(2)
        if rank == 0:
            flags[0] = float(time.time() - last_ckpt > args.ckpt_minutes * 60)
            flags[1] = float(time.time() - last_eval > args.eval_minutes * 60)
        dist.broadcast(flags, 0)
        if not (flags[0] or flags[1]):
            continue
        average_running_buffers(net, world)
        improved = torch.zeros(1)
        if flags[1] and rank == 0:
            t_e = time.time()
            res, score, line = task.validate(net, cfg)
            net.train()
            st["history"].append({"step": st["step"], "eval": res, "score": score})
            better = st["best_score"] is None or score > st["best_score"]
            log(args.run_dir, f"validation at step {st['step']}: {line}; score {score:.3f}"
                              f"{' (best)' if better else ''} [{time.time() - t_e:.0f} s]")
            if better:
                st["best_score"] = score
                improved[0] = 1.0
            last_eval = time.time()
        dist.broadcast(improved, 0)
        content = checkpoint_content() if (flags[0] or improved[0]) else None
        if rank == 0 and improved[0]:
            save_checkpoint(best_path, content)
        if rank == 0 and flags[0]:
            save_checkpoint(latest, content)
            log(args.run_dir, f"checkpoint at step {st['step']}")
            last_ckpt = time.time()
        dist.barrier()
    content = checkpoint_content()
    if rank == 0:
        save_checkpoint(latest, content)
        log(args.run_dir, f"finished at step {st['step']}")
    dist.destroy_process_group()


def add_arguments(ap, run_dir, port, procs):
    ap.add_argument("--prepared", default="/work/datasets/prepared")
    ap.add_argument("--run-dir", default=run_dir)
    ap.add_argument("--procs", type=int, default=procs)
    ap.add_argument("--init", default=None, help="checkpoint to start a new run directory from")
    ap.add_argument("--max-steps", type=int, default=0)
    ap.add_argument("--ckpt-minutes", type=float, default=5.0)
    ap.add_argument("--eval-minutes", type=float, default=20.0)
    ap.add_argument("--log-seconds", type=float, default=60.0)
    ap.add_argument("--validate-first", action="store_true", help="validate right after starting")
    ap.add_argument("--port", type=int, default=port)
    ap.add_argument("--set", nargs="*", default=[],
                    help="config overrides key=json_value; on a resumed run only the rate schedule "
                         "(" + ", ".join(SCHEDULE_KEYS) + ")")


def run_config(args, defaults, script):
    """The run's configuration: config.json of an existing run (only its rate
    schedule may change, and the change is recorded), or the defaults, then
    the configuration of --init's checkpoint, then --set."""
    os.makedirs(args.run_dir, exist_ok=True)
    cfg_path = os.path.join(args.run_dir, "config.json")
    sets = {}
    for kv in args.set:
        k, v = kv.split("=", 1)
        sets[k] = json.loads(v)
    if os.path.exists(cfg_path):
        with open(cfg_path) as f:
            cfg = json.load(f)
        bad = [k for k in sets if k not in SCHEDULE_KEYS]
        if bad:
            sys.exit(f"{script}: {', '.join(bad)} cannot change in a resumed run "
                     f"(only {', '.join(SCHEDULE_KEYS)})")
        if sets:
            # The mixtures depend on (seed, process, step) only, so a run stays
            # reproducible from its config.json and the logged schedule changes.
            cfg.update(sets)
            cfg.setdefault("schedule_changes", []).append(sets)
            with open(cfg_path, "w") as f:
                json.dump(cfg, f, indent=1)
            log(args.run_dir, f"schedule changed: {json.dumps(sets)}")
        return cfg
    cfg = dict(defaults)
    if args.init:
        cfg.update(torch.load(args.init, map_location="cpu").get("config", {}))
        cfg.pop("schedule_changes", None)
    cfg.update(sets)
    cfg["procs"] = args.procs
    cfg["torch"] = torch.__version__
    cfg["numpy"] = np.__version__
    with open(cfg_path, "w") as f:
        json.dump(cfg, f, indent=1)
    idx = os.path.join(args.prepared, "index.json")
    if os.path.exists(idx):
        shutil.copy(idx, os.path.join(args.run_dir, "data_index.json"))
    return cfg


def main(task, args, cfg):
    log(args.run_dir, f"starting {args.procs} processes; config {json.dumps(cfg)}")
    mp.spawn(worker, args=(args.procs, task, args, cfg), nprocs=args.procs, join=True)
