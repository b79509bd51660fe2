"""Trains the suppressor network on dataset.npz for a bounded time, checkpointing as it goes.
One thread unless told otherwise, so other work on the machine keeps a core. The data sets are
unpacked once into .npy files beside them and memory-mapped, so runs side by side share one copy."""

import argparse
import math
import os
import time

import numpy as np
import torch

import features as F
import sources as S
from model import Net


def mapped(work, name):
    """The arrays x, g, m of a data set, memory-mapped from .npy files unpacked beside it (again when
    the set is rebuilt)."""
    base = os.path.join(work, name[:-4] if name.endswith(".npz") else name)
    stamp = os.path.getmtime(base + ".npz")
    if not all(os.path.exists(f"{base}.{k}.npy") and os.path.getmtime(f"{base}.{k}.npy") >= stamp
               for k in ("x", "g", "m")):
        with np.load(base + ".npz") as d:
            for k in ("x", "g", "m"):
                part = f"{base}.{k}.{os.getpid()}.part.npy"  # runs started together unpack side by side
                np.save(part, d[k])
                os.replace(part, f"{base}.{k}.npy")
    return {k: np.load(f"{base}.{k}.npy", mmap_mode="r") for k in ("x", "g", "m")}


def loss_fn(pred, gain, mask, voice_weight=2.0, keep_weight=6.0):
    """Squared error of the square-rooted gains; taking more of the voice away than the target does
    costs voice_weight times as much, and more again where the voice dominates the band (target gain
    near 1: a good SNR or a clean voice), where any gain below 1 only takes voice away."""
    e = torch.sqrt(pred + 1e-8) - torch.sqrt(gain)
    under = (e < 0).float()
    w = mask * (1.0 + under * ((voice_weight - 1.0) + keep_weight * gain ** 4))
    return (w * e * e).sum() / mask.sum().clamp(min=1.0)


def voice_and_noise(x, gain, mask):
    """Band energies of the voice and of the noise in a mixture: the band energy comes back from the
    log-energy features, the voice's part of it is gain² (the target gains are amplitude ratios)."""
    e_band = torch.clamp(10.0 ** x[..., :F.BANDS].double() - F.ENERGY_FLOOR, min=0.0) * mask
    e_voice = gain.double() ** 2 * e_band
    return e_voice, (e_band - e_voice).clamp(min=0.0)


def seg_loss(x, pred, gain, mask):
    """Minus the segmental SNR of the output, in dB, over the frames within 40 dB of the loudest voice
    frame of each sequence, clamped per frame to -10 … 35 dB as the evaluation does. A frame's error is
    the voice taken away plus the noise let through, Σ (1 - pred)² E_voice + pred² E_noise, the two
    being uncorrelated. Unlike the level alone, raising a gain where noise dominates costs here."""
    e_voice, e_noise = voice_and_noise(x, gain, mask)
    p = pred.double()
    fc = e_voice.sum(2)
    fe = ((1.0 - p) ** 2 * e_voice + p ** 2 * e_noise).sum(2)
    speech = ((fc > fc.amax(1, keepdim=True) * 1e-4) & (fc > 1e3 * F.BANDS)).double()
    seg = torch.clamp(10.0 * torch.log10((fc + 1e-9) / (fe + 1e-9)), -10.0, 35.0)
    return (-(seg * speech).sum() / speech.sum().clamp(min=1.0)).float()


def level_loss(x, pred, gain, mask, margin=0.1, dominated=0.0):
    """What the gains take off the voice level of each sequence beyond most of what the evaluation
    allows, squared, in dB. A band's output is pred · (voice + noise); with the two uncorrelated its
    part along the voice is pred · E_voice, so the level kept is Σ pred · E_voice / Σ E_voice, E_voice
    = gain² · E_band (the band energy comes back from the log-energy features). The per-band error
    alone cannot see this: its targets, the ideal gains, take voice away wherever noise shares the
    band. The allowance falls from 0.5 dB at 0 dB SNR to 0.2 dB at 15 dB and above; margin dB of it
    is kept in hand for the steps after the network and for voices harder than the training ones.
    With dominated > 0 the level kept counts only the bands where the voice has at least that share of
    the energy, so the term asks nothing of the gains where noise dominates."""
    e_voice, e_noise = voice_and_noise(x, gain, mask)
    voice = e_voice.sum((1, 2))
    noise = e_noise.sum((1, 2))
    counted = e_voice * (gain.double() ** 2 >= dominated).double() if dominated > 0 else e_voice
    kept = (pred.double() * counted).sum((1, 2)) / counted.sum((1, 2)).clamp(min=1e-9)
    lost_db = -10.0 * torch.log10(kept.clamp(min=1e-6))
    snr_db = 10.0 * torch.log10(voice.clamp(min=1e-9) / noise.clamp(min=1e-9))
    allowed = torch.clamp(0.5 - 0.02 * snr_db, 0.2, 0.5) - margin
    has_voice = (voice > 1e3 * mask.sum((1, 2))).double()  # above about -75 dBFS per band
    if dominated > 0:  # a sequence where the voice dominates no band has no level to keep there
        has_voice = has_voice * (counted.sum((1, 2)) > 0).double()
    excess = torch.relu(lost_db - allowed) * has_voice
    return (excess.pow(2).sum() / has_voice.sum().clamp(min=1.0)).float()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=45.0, help="training time; the learning rate falls "
                    "along a cosine over it")
    ap.add_argument("--stop-at", type=float, help="stop (with a checkpoint) after this many minutes, "
                    "keeping the schedule of --minutes: a later run with --resume goes on")
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--crop", type=int, default=300, help="frames per training sequence")
    ap.add_argument("--data", nargs="+", default=["dataset.npz"], help="data sets in the work folder")
    ap.add_argument("--resume", action="store_true")
    ap.add_argument("--voice-weight", type=float, default=2.0,
                    help="cost of taking away too much voice, relative to leaving too much noise")
    ap.add_argument("--init", help="start from these weights (a best*.pt, a checkpoint*.pt or an exported "
                    ".bin) instead of from scratch; the feature normalisation then comes with them")
    ap.add_argument("--keep-weight", type=float, default=6.0,
                    help="extra cost of taking away voice where the voice dominates the band")
    ap.add_argument("--level-weight", type=float, default=0.0,
                    help="weight of the voice level lost beyond the allowance (level_loss), per dB²")
    ap.add_argument("--level-margin", type=float, default=0.1,
                    help="dB of the level allowance the network should keep in hand")
    ap.add_argument("--level-dominated", type=float, default=0.0,
                    help="count in the level term only the bands where the voice has this share of the "
                    "energy or more (0: all)")
    ap.add_argument("--seg-weight", type=float, default=0.0,
                    help="weight of minus the segmental SNR of the output in dB (seg_loss)")
    ap.add_argument("--reset-best", action="store_true",
                    help="on resuming with other loss weights: the old best validation loss is not comparable")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--tag", default="", help="suffix of the checkpoint and best-model file names")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(1)
    work = S.cache_dir()
    sets = [mapped(work, name) for name in args.data]
    # The last twentieth of the first set validates (the same sequences whichever sets are added);
    # a training sequence is (set, index) through one table.
    n_first = len(sets[0]["x"])
    n_val = max(1, n_first // 20)
    table = np.concatenate([np.stack([np.full(len(d["x"]), i), np.arange(len(d["x"]))], 1)
                            for i, d in enumerate(sets)])
    table = np.delete(table, np.s_[n_first - n_val:n_first], axis=0)
    frames = sets[0]["x"].shape[1]
    xv, gv, mv = (torch.from_numpy(sets[0][k][n_first - n_val:].astype(np.float32)) for k in ("x", "g", "m"))

    def batch(idx, s, n):
        rows = table[idx]
        return [torch.from_numpy(np.stack([sets[i][k][j, s:s + n] for i, j in rows]).astype(np.float32))
                for k in ("x", "g", "m")]

    net = Net()
    # Feature normalisation from every fourth training sequence, summed chunk by chunk.
    total, total_sq, count = np.zeros(F.FEATURES), np.zeros(F.FEATURES), 0
    for i in range(0, len(table), 64):
        chunk = batch(np.arange(i, min(i + 16, len(table))), 0, frames)[0]
        chunk = chunk.reshape(-1, F.FEATURES).double().numpy()
        total, total_sq, count = total + chunk.sum(0), total_sq + (chunk ** 2).sum(0), count + len(chunk)
    mean = total / count
    std = np.sqrt(np.maximum(total_sq / count - mean ** 2, 0.0))
    net.feature_mean.copy_(torch.from_numpy(mean))
    net.feature_std.copy_(torch.from_numpy(np.maximum(std, 0.05)))
    if args.init:
        import export
        if args.init.endswith(".bin"):
            export.read(args.init, net)
        else:
            export.load(args.init, net)
    opt = torch.optim.Adam(net.parameters(), lr=args.lr)
    ckpt = os.path.join(work, f"checkpoint{args.tag}.pt")
    best_path = os.path.join(work, f"best{args.tag}.pt")
    step, best, spent = 0, float("inf"), 0.0
    loss_weights = [args.voice_weight, args.keep_weight]
    if args.level_weight:
        loss_weights += [args.level_weight, args.level_margin]
    if args.level_dominated:
        loss_weights += ["dominated", args.level_dominated]
    if args.seg_weight:
        loss_weights += ["seg", args.seg_weight]

    def total_loss(xb, gb, mb):
        pred = net(xb)
        loss = loss_fn(pred, gb, mb, args.voice_weight, args.keep_weight)
        if args.level_weight > 0:
            loss = loss + args.level_weight * level_loss(xb, pred, gb, mb, args.level_margin,
                                                         args.level_dominated)
        if args.seg_weight > 0:
            loss = loss + args.seg_weight * seg_loss(xb, pred, gb, mb)
        return loss

    if args.resume and os.path.exists(ckpt):
        state = torch.load(ckpt)
        net.load_state_dict(state["net"])
        opt.load_state_dict(state["opt"])
        step, best, spent = state["step"], state["best"], state["spent"]
        # The validation loss of other loss weights is not comparable: the best starts anew.
        if args.reset_best or state.get("loss", loss_weights) != loss_weights:
            best = float("inf")
        print(f"resumed at step {step}, {spent / 60:.1f} min spent", flush=True)

    budget = args.minutes * 60
    stop = min(budget, (args.stop_at or args.minutes) * 60)
    rng = np.random.default_rng(step)
    start = time.time() - spent
    last_check = time.time()
    while True:
        elapsed = time.time() - start
        if elapsed >= stop:
            break
        lr = 1e-4 + 0.5 * (args.lr - 1e-4) * (1 + math.cos(math.pi * elapsed / budget))
        for group in opt.param_groups:
            group["lr"] = lr
        # Random crops: shorter sequences give more updates per minute; the GRUs still start from
        # zero state as in the program, and the noise-floor feature carries the long memory.
        idx = rng.integers(0, len(table), args.batch)
        s = rng.integers(0, frames - args.crop + 1)
        xb, gb, mb = batch(idx, s, args.crop)
        loss = total_loss(xb, gb, mb)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        step += 1
        if time.time() - last_check > 120 or time.time() - start >= stop:
            with torch.no_grad():
                val = float(total_loss(xv, gv, mv))
            if val < best:
                best = val
                torch.save(net.state_dict(), best_path)
            torch.save({"net": net.state_dict(), "opt": opt.state_dict(), "step": step, "best": best,
                        "spent": time.time() - start, "loss": loss_weights}, ckpt)
            print(f"step {step} {(time.time() - start) / 60:.1f} min lr {lr:.2e} train {float(loss):.4f} "
                  f"val {val:.4f} best {best:.4f}", flush=True)
            last_check = time.time()
    print("done", flush=True)


if __name__ == "__main__":
    main()
