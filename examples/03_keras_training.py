"""Block pruning of a Keras functional CNN trained with model.fit, on synthetic data.

A callback updates the masks after every training batch with kvq_update_mask: the target
sparsity comes from a schedule over the optimizer's step, the block parameters from the
process-wide SieveKnobs. Afterwards the block structure of one kernel is shown.
"""
import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")  # keep TensorFlow's start-up chatter out

import keras  # noqa: E402
import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402

from quenfold.sievecore import kvq_update_mask  # noqa: E402
from quenfold.sieveknobs import SieveKnobs  # noqa: E402

BLOCK_SIZE, MAC_GROUP, FINAL_SPARSITY, RAMP_STEPS = 8, 2, 0.7, 60

# Read by kvq_update_mask at every call: words of 8 input channels, 2 words to a group.
SieveKnobs.get_instance().set_sieveknobs(BLOCK_SIZE, mac_group=MAC_GROUP, peak_search="L1")

keras.utils.set_random_seed(0)
inputs = keras.Input((8, 8, 3))
x = keras.layers.Conv2D(16, 3, padding="same", activation="relu", name="stem")(inputs)
x = keras.layers.Conv2D(32, 3, strides=2, padding="same", activation="relu", name="conv2")(x)
x = keras.layers.Conv2D(32, 3, padding="same", activation="relu", name="conv3")(x)
x = keras.layers.GlobalAveragePooling2D()(x)
outputs = keras.layers.Dense(10, name="head")(x)
model = keras.Model(inputs, outputs)
model.compile(keras.optimizers.Adam(1e-2),
              keras.losses.SparseCategoricalCrossentropy(from_logits=True), metrics=["accuracy"])

# Prune the layers whose input channels fill whole word groups (16 = 8 x 2). The stem's 3
# input channels would be padded to 16 and pruned far beyond the rate (see the README).
pruned = {name: model.get_layer(name).kernel for name in ("conv2", "conv3", "head")}


def schedule(step):
    # (prune now?, target sparsity): a cubic ramp from 0 to FINAL_SPARSITY over RAMP_STEPS
    # steps, as a float32 tensor, the form in which training schedules give it.
    progress = tf.minimum(tf.cast(step, tf.float32) / RAMP_STEPS, 1.0)
    return True, FINAL_SPARSITY * (1.0 - (1.0 - progress) ** 3)


class BlockPruning(keras.callbacks.Callback):
    """After every batch: a new mask for each pruned kernel, applied to the kernel."""

    def on_train_batch_end(self, batch, logs=None):
        self.update()

    @tf.function  # traced once; the knobs are read while tracing
    def update(self):
        for kernel in pruned.values():
            _, mask = kvq_update_mask(schedule, lambda: self.model.optimizer.iterations, kernel.value)
            kernel.assign(kernel * mask)

    def on_epoch_end(self, epoch, logs=None):
        target = float(schedule(self.model.optimizer.iterations)[1])
        zeros = ", ".join(f"{name} {np.mean(k.numpy() == 0):.0%}" for name, k in pruned.items())
        print(f"epoch {epoch}: loss {logs['loss']:.3f}, accuracy {logs['accuracy']:.0%}, "
              f"target sparsity {target:.0%}, zero weights: {zeros}")


# Synthetic data: ten noisy class templates of 8x8x3.
rng = np.random.default_rng(0)
templates = rng.normal(size=(10, 8, 8, 3)).astype("float32")
y = rng.integers(0, 10, size=640)
x = templates[y] + rng.normal(size=(640, 8, 8, 3)).astype("float32")

model.fit(x, y, batch_size=64, epochs=8, verbose=0, callbacks=[BlockPruning()])

# Block structure of conv3's kernel [3, 3, 32 in, 32 out]: at every kernel position the 32
# input channels form 4 words of 8, in 2 groups of 2 words; every word of a group keeps
# the same number of weights in every output channel (fewer only where weights tie).
kernel = pruned["conv3"].numpy()
kept = (kernel != 0).reshape(3, 3, 2, MAC_GROUP, BLOCK_SIZE, 32).sum(axis=4)  # [kh, kw, group, word, out]
print("\nconv3, kept weights per word at the kernel centre (output channels 0-11):")
for group in range(2):
    for word in range(MAC_GROUP):
        channels = f"{(group * MAC_GROUP + word) * BLOCK_SIZE}-{(group * MAC_GROUP + word + 1) * BLOCK_SIZE - 1}"
        print(f"  group {group} word {word} (input channels {channels:>5}): "
              + " ".join(str(n) for n in kept[1, 1, group, word, :12]))
print("every word of a group keeps one count in all output channels:",
      bool(np.all(kept == kept[:, :, :, :1, :1])))
total = sum(k.numpy().size for k in pruned.values())
zeros = sum(int(np.sum(k.numpy() == 0)) for k in pruned.values())
print(f"reached sparsity of the pruned kernels: {zeros / total:.1%} ({zeros} / {total}), "
      f"target {FINAL_SPARSITY:.0%}")
