"""Child processes of test_distributed.py, run as scripts (never imported by pytest).

    python distributed_workers.py ddp RANK STORE_FILE OUT_DIR
    python distributed_workers.py mirrored PLACE OUT_FILE

`ddp`: one of two ranks that prune a small CNN with kvq_prune before wrapping it in
DistributedDataParallel (gloo, CPU, localhost), train it, prune it harder under the wrapper
(gradual pruning) and train on. Each rank starts from its own random weights and sees its
own data, so only the wrapper's synchronisation can make the ranks agree. Every rank saves
its masks and effective weights; rank 0 also saves the wrapper's state dictionary and the
wrapped model's output on a fixed input.

`mirrored`: a Keras model trained under tf.distribute.MirroredStrategy on two logical CPU
devices, its masks updated by kvq_update_mask at PLACE: "replica" (inside the replica
function of a custom step), "cross" (after strategy.run, in the tf.function) or "fit"
(a callback of model.fit). Saves every replica's copy of every kernel.
"""
import os
import sys

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")


def small_cnn():
    from torch import nn
    return nn.Sequential(
        nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(),
        nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(),
        nn.AdaptiveAvgPool2d(2), nn.Flatten(),
        nn.Linear(32 * 2 * 2, 10),
    )


def prune_all(model, rate):
    from torch import nn

    from quenfold.pytorch.pruning_utils.sievemask import kvq_prune
    for layer in model.modules():
        if isinstance(layer, (nn.Conv2d, nn.Linear)):
            kvq_prune(layer, "weight", rate, block_size=8, mac_group=2)


def ddp_rank(rank, store, out_dir):
    import torch
    import torch.distributed as dist
    from torch.nn.parallel import DistributedDataParallel

    os.environ["GLOO_SOCKET_IFNAME"] = "lo"  # localhost only
    torch.set_num_threads(1)                  # two ranks share the machine
    dist.init_process_group("gloo", init_method=f"file://{store}", rank=rank, world_size=2)
    torch.manual_seed(rank)                   # different weights on each rank
    model = small_cnn()
    prune_all(model, 0.3)                     # before wrapping: the masks are buffers DDP sees
    ddp = DistributedDataParallel(model)
    optimizer = torch.optim.SGD(ddp.parameters(), lr=0.05, momentum=0.9)
    data = torch.Generator().manual_seed(100 + rank)  # different data on each rank
    for rate in (0.5, 0.7):
        for _ in range(4):
            x = torch.randn(8, 3, 8, 8, generator=data)
            y = torch.randint(0, 10, (8,), generator=data)
            optimizer.zero_grad()
            torch.nn.functional.cross_entropy(ddp(x), y).backward()
            optimizer.step()
        prune_all(ddp.module, rate)           # gradual pruning under the wrapper
    layers = {name: layer for name, layer in model.named_modules() if hasattr(layer, "weight_mask")}
    torch.save({"masks": {name: layer.weight_mask for name, layer in layers.items()},
                "weights": {name: layer.weight.detach() for name, layer in layers.items()}},
               os.path.join(out_dir, f"rank{rank}.pt"))
    if rank == 0:
        x = torch.randn(4, 3, 8, 8, generator=torch.Generator().manual_seed(7))
        with torch.no_grad():  # not ddp(x): its forward is a collective (buffer broadcast)
            torch.save({"state_dict": ddp.state_dict(), "input": x, "output": model(x)},
                       os.path.join(out_dir, "checkpoint.pt"))
    dist.barrier()
    dist.destroy_process_group()


def mirrored(place, out_file):
    import tensorflow as tf

    # Two logical devices must be configured before TensorFlow initialises its devices.
    cpu = tf.config.list_physical_devices("CPU")[0]
    tf.config.set_logical_device_configuration(cpu, [tf.config.LogicalDeviceConfiguration()] * 2)
    import keras
    import numpy as np

    from quenfold.sievecore import kvq_update_mask
    from quenfold.sieveknobs import SieveKnobs

    SieveKnobs.get_instance().set_sieveknobs(4, mac_group=2, peak_search="L1")
    strategy = tf.distribute.MirroredStrategy(["/cpu:0", "/cpu:1"])
    assert strategy.num_replicas_in_sync == 2
    with strategy.scope():
        inp = keras.Input((8, 8, 8))
        x = keras.layers.Conv2D(16, 3, activation="relu")(inp)
        x = keras.layers.GlobalAveragePooling2D()(x)
        model = keras.Model(inp, keras.layers.Dense(4)(x))
        optimizer = keras.optimizers.SGD(0.1)
        model.compile(optimizer, "mse")
    kernels = [layer.kernel for layer in model.layers if hasattr(layer, "kernel")]

    def schedule(step):
        return True, 0.6 * tf.minimum(tf.cast(step, tf.float32) / 4.0, 1.0)

    def update_masks():
        for kernel in kernels:
            _, mask = kvq_update_mask(schedule, lambda: optimizer.iterations, kernel.value)
            kernel.assign(kernel * mask)

    rng = np.random.default_rng(0)
    xs = rng.normal(size=(32, 8, 8, 8)).astype("float32")
    ys = rng.normal(size=(32, 4)).astype("float32")
    if place == "fit":
        class MaskUpdate(keras.callbacks.Callback):
            def on_train_batch_end(self, batch, logs=None):
                update_masks()
        model.fit(xs, ys, batch_size=8, epochs=2, verbose=0, callbacks=[MaskUpdate()])
    else:
        loss_fn = keras.losses.MeanSquaredError(reduction="sum")
        dataset = strategy.experimental_distribute_dataset(
            tf.data.Dataset.from_tensor_slices((xs, ys)).batch(8))

        def replica_step(x, y):
            with tf.GradientTape() as tape:
                loss = loss_fn(y, model(x, training=True)) / 8.0
            grads = tape.gradient(loss, model.trainable_variables)
            optimizer.apply_gradients(zip(grads, model.trainable_variables))
            if place == "replica":
                update_masks()

        @tf.function
        def train_step(x, y):
            strategy.run(replica_step, args=(x, y))
            if place == "cross":
                update_masks()

        for _ in range(2):
            for x, y in dataset:
                train_step(x, y)
    copies = {}
    for i, kernel in enumerate(kernels):
        for replica, value in enumerate(strategy.experimental_local_results(kernel.value)):
            copies[f"kernel{i}_replica{replica}"] = value.numpy()
    np.savez(out_file, iterations=int(optimizer.iterations.numpy()), **copies)


if __name__ == "__main__":
    if sys.argv[1] == "ddp":
        ddp_rank(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    else:
        mirrored(sys.argv[2], sys.argv[3])
