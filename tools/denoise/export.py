"""Writes the trained network in our weight format, read by src/mic/neural_weights.cpp:
"TVNS", u32 version 1, u32 tensor count, then per tensor: u32 name length, the name (ASCII),
u32 rows, u32 cols, rows × cols float32 row-major. All integers and floats little-endian."""

import argparse
import os
import struct

import numpy as np
import torch

import sources as S
from model import Net

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "..", "..", "src", "mic", "neural_suppressor_weights.bin")


def write(net, path):
    tensors = net.tensors()
    with open(path, "wb") as f:
        f.write(b"TVNS" + struct.pack("<II", 1, len(tensors)))
        for name, t in tensors:
            f.write(struct.pack("<I", len(name)) + name.encode("ascii"))
            f.write(struct.pack("<II", *t.shape))
            f.write(np.ascontiguousarray(t, dtype="<f4").tobytes())


def read(path, net=None):
    """A network with the weights of a file written by write(). Into a given net, a file of an
    earlier, narrower input (fewer features) fills the leading input columns; the new columns of the
    first layer start at zero, so the network starts out computing what the file's did."""
    net = Net() if net is None else net
    params = dict(net.named_parameters())
    params.update(dict(net.named_buffers()))
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"TVNS"
    _, count = struct.unpack_from("<II", data, 4)
    pos = 12
    with torch.no_grad():
        for _ in range(count):
            (n,) = struct.unpack_from("<I", data, pos)
            name = data[pos + 4:pos + 4 + n].decode()
            rows, cols = struct.unpack_from("<II", data, pos + 4 + n)
            pos += 12 + n
            values = np.frombuffer(data, "<f4", rows * cols, pos).reshape(rows, cols)
            pos += 4 * rows * cols
            for layer in ("gru1", "gru2", "gru3"):
                if name.startswith(layer + "."):
                    name += "_l0"
            target = params[name]
            if target.dim() == 2 and target.shape[0] == rows and target.shape[1] > cols:
                target[:, cols:] = 0.0
                target[:, :cols] = torch.from_numpy(values.copy())
            elif target.dim() == 1 and rows == 1 and target.shape[0] > cols:
                target[:cols] = torch.from_numpy(values[0].copy())
            else:
                target.copy_(torch.from_numpy(values.copy()).reshape(target.shape))
    return net


def load(path, net):
    """Fills net from a best*.pt (a state dict) or a checkpoint*.pt (its network as it was saved)."""
    state = torch.load(path)
    net.load_state_dict(state["net"] if "net" in state else state)
    return net


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", default=os.path.join(S.cache_dir(), "best.pt"),
                    help="a best*.pt, or a checkpoint*.pt (its network as it was when saved)")
    ap.add_argument("--out", default=DEFAULT_OUT)
    args = ap.parse_args()
    net = load(args.model, Net())
    write(net, os.path.abspath(args.out))
    print(f"wrote {os.path.abspath(args.out)} ({os.path.getsize(args.out)} bytes)")


if __name__ == "__main__":
    main()
