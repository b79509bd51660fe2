"""The suppressor network: a dense layer, three stacked GRUs with skip connections and 32 sigmoid
band gains. src/mic/neural_suppressor.cpp runs the same arithmetic (PyTorch's GRU gate order r, z, n)."""

import os

import torch
import torch.nn as nn

import features as F

DENSE = 32
GRU1, GRU2, GRU3 = 48, 64, 96
# Other widths for an experiment, "DENSE,GRU1,GRU2,GRU3"; the program reads the standard ones.
if os.environ.get("TUNEVOX_DENOISE_WIDTHS"):
    DENSE, GRU1, GRU2, GRU3 = (int(v) for v in os.environ["TUNEVOX_DENOISE_WIDTHS"].split(","))


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("feature_mean", torch.zeros(F.FEATURES))
        self.register_buffer("feature_std", torch.ones(F.FEATURES))
        self.dense = nn.Linear(F.FEATURES, DENSE)
        self.gru1 = nn.GRU(DENSE, GRU1, batch_first=True)
        self.gru2 = nn.GRU(DENSE + GRU1, GRU2, batch_first=True)
        self.gru3 = nn.GRU(DENSE + GRU2, GRU3, batch_first=True)
        self.out = nn.Linear(GRU1 + GRU2 + GRU3, F.BANDS)

    def forward(self, x):
        """x: raw features [batch, frames, FEATURES]; returns band gains [batch, frames, BANDS]."""
        x = (x - self.feature_mean) / self.feature_std
        d = torch.tanh(self.dense(x))
        g1, _ = self.gru1(d)
        g2, _ = self.gru2(torch.cat([d, g1], -1))
        g3, _ = self.gru3(torch.cat([d, g2], -1))
        return torch.sigmoid(self.out(torch.cat([g1, g2, g3], -1)))

    def tensors(self):
        """The exported tensors, in file order, each as (name, 2-D float32 array)."""
        out = [("feature_mean", self.feature_mean[None, :]), ("feature_std", self.feature_std[None, :]),
               ("dense.weight", self.dense.weight), ("dense.bias", self.dense.bias[None, :])]
        for name in ("gru1", "gru2", "gru3"):
            g = getattr(self, name)
            out += [(f"{name}.weight_ih", g.weight_ih_l0), (f"{name}.weight_hh", g.weight_hh_l0),
                    (f"{name}.bias_ih", g.bias_ih_l0[None, :]), (f"{name}.bias_hh", g.bias_hh_l0[None, :])]
        out += [("out.weight", self.out.weight), ("out.bias", self.out.bias[None, :])]
        return [(n, t.detach().float().cpu().numpy()) for n, t in out]
