"""Pruned models under data-parallel training: PyTorch DistributedDataParallel (two gloo
processes on CPU) and TensorFlow's MirroredStrategy (two logical CPU devices).

Each run happens in child processes with a timeout (distributed_workers.py); the checks
here read what the children saved.
"""
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import torch
from torch.nn.modules.utils import consume_prefix_in_state_dict_if_present

from distributed_workers import small_cnn
from quenfold.faultbook import QuenfoldError
from quenfold.pytorch.pruning_utils.common import is_pruned_model
from quenfold.pytorch.pruning_utils.maskrestore import maskrestore

WORKERS = str(pathlib.Path(__file__).with_name("distributed_workers.py"))
TIMEOUT = 180


def _finish(procs):
    """Wait for every child; on a timeout kill them all. Returns (returncode, stderr) each."""
    results = []
    try:
        for proc in procs:
            _, err = proc.communicate(timeout=TIMEOUT)
            results.append((proc.returncode, err))
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    return results


@pytest.fixture(scope="module")
def ddp_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("ddp")
    store = out / "store"
    procs = [subprocess.Popen([sys.executable, WORKERS, "ddp", str(rank), str(store), str(out)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
             for rank in (0, 1)]
    for rank, (code, err) in enumerate(_finish(procs)):
        assert code == 0, f"rank {rank} failed:\n{err}"
    return out


def _load(path):
    return torch.load(path, weights_only=True)


def test_ddp_ranks_keep_identical_masks_and_effective_weights(ddp_run):
    rank0, rank1 = _load(ddp_run / "rank0.pt"), _load(ddp_run / "rank1.pt")
    assert list(rank0["masks"]) == ["0", "2", "6"]
    for name, mask in rank0["masks"].items():
        assert torch.equal(mask, rank1["masks"][name]), name
        assert torch.equal(rank0["weights"][name], rank1["weights"][name]), name
        # The last pruning (rate 0.7) is in force, and the effective weight follows its mask.
        assert float((mask == 0).float().mean()) >= 0.6, name
        assert torch.equal(rank0["weights"][name] != 0, mask != 0), name


def test_ddp_checkpoint_of_rank_0_restores_into_fresh_model(ddp_run):
    saved = _load(ddp_run / "checkpoint.pt")
    state_dict = dict(saved["state_dict"])
    assert all(key.startswith("module.") for key in state_dict)
    consume_prefix_in_state_dict_if_present(state_dict, "module.")
    fresh = small_cnn()
    maskrestore(fresh, state_dict)
    restored = fresh.state_dict()
    assert list(restored) == list(state_dict)
    for key, value in state_dict.items():
        assert torch.equal(restored[key], value), key
    with torch.no_grad():
        assert torch.equal(fresh(saved["input"]), saved["output"])
    masks = _load(ddp_run / "rank0.pt")["masks"]
    for name, mask in masks.items():
        assert torch.equal(fresh.get_submodule(name).weight_mask, mask), name


@pytest.mark.parametrize("strict", [True, False])
def test_ddp_wrapper_state_dict_needs_its_prefix_stripped(ddp_run, strict):
    wrapper_state = _load(ddp_run / "checkpoint.pt")["state_dict"]
    fresh = small_cnn()
    before = {key: value.clone() for key, value in fresh.state_dict().items()}
    if strict:
        with pytest.raises(QuenfoldError, match="PT_LPSD_005"):
            maskrestore(fresh, wrapper_state, strict=True)
    else:
        assert maskrestore(fresh, wrapper_state, strict=False) is None
    # Nothing of the checkpoint arrived: no masks, the model's own values.
    assert not is_pruned_model(fresh)
    after = fresh.state_dict()
    assert list(after) == list(before)
    for key, value in before.items():
        assert torch.equal(after[key], value), key


@pytest.mark.parametrize("place", ["replica", "cross", "fit"])
def test_mirrored_strategy_replicas_keep_identical_masks(tmp_path, place):
    out_file = tmp_path / "kernels.npz"
    proc = subprocess.run([sys.executable, WORKERS, "mirrored", place, str(out_file)],
                          capture_output=True, text=True, timeout=TIMEOUT,
                          env={**os.environ, "TF_CPP_MIN_LOG_LEVEL": "3"})
    assert proc.returncode == 0, proc.stderr
    saved = np.load(out_file)
    assert int(saved["iterations"]) == 8
    for i in range(2):
        replica0, replica1 = saved[f"kernel{i}_replica0"], saved[f"kernel{i}_replica1"]
        np.testing.assert_array_equal(replica0, replica1)
        # The schedule's 0.6 reached: Conv2D [3, 3, 8, 16] prunes 21 of 36 folded norms
        # (58 %), Dense [16, 4] 4 of 8 (50 %); ties can only add zeros.
        assert np.mean(replica0 == 0) >= 0.5, i
