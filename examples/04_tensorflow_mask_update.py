"""Block-structured masks for a Keras model's kernels, updated inside a training step."""
import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import keras  # noqa: E402
import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402

from quenfold.sievecore import kvq_update_mask  # noqa: E402
from quenfold.sieveknobs import SieveKnobs  # noqa: E402

# Words of 4 input channels, groups of 2 words sharing one keep count, L2 norms.
SieveKnobs.get_instance().set_sieveknobs(4, mac_group=2, peak_search="L2")

keras.utils.set_random_seed(0)
model = keras.Sequential([
    keras.Input((8, 8, 16)),
    keras.layers.Conv2D(32, 3, activation="relu"),
    keras.layers.GlobalAveragePooling2D(),
    keras.layers.Dense(10),
])
optimizer = keras.optimizers.Adam(1e-2)
loss_fn = keras.losses.SparseCategoricalCrossentropy(from_logits=True)
kernels = [layer.kernel for layer in model.layers if hasattr(layer, "kernel")]

x = np.random.default_rng(0).normal(size=(64, 8, 8, 16)).astype("float32")
y = np.random.default_rng(1).integers(0, 10, size=64)


def schedule(step):
    # sparsity ramps from 0 to 0.6 over 20 steps; a float32 tensor, as schedules give it
    return True, 0.6 * tf.minimum(tf.cast(step, tf.float32) / 20.0, 1.0)


@tf.function
def train_step(x, y):
    with tf.GradientTape() as tape:
        loss = loss_fn(y, model(x, training=True))
    grads = tape.gradient(loss, model.trainable_variables)
    optimizer.apply_gradients(zip(grads, model.trainable_variables))
    thresholds = []
    for kernel in kernels:
        threshold, mask = kvq_update_mask(schedule, lambda: optimizer.iterations, kernel.value)
        kernel.assign(kernel * mask)
        thresholds.append(threshold)
    return loss, thresholds


for step in range(1, 31):
    loss, thresholds = train_step(x, y)
    if step % 10 == 0:
        zeros = [float(np.mean(k.numpy() == 0)) for k in kernels]
        print(f"step {step:2d}: loss {float(loss):.3f}, zero weights: conv {zeros[0]:.0%}, dense {zeros[1]:.0%}, "
              f"reported thresholds {float(thresholds[0]):.4f} / {float(thresholds[1]):.4f}")

# Every word group keeps one count of weights in each word, in every output channel.
dense = kernels[1].numpy()                       # [32 inputs, 10 outputs]
kept = (dense != 0).reshape(4, 2, 4, 10).sum(axis=2)  # [group, word, output channel]
print("kept weights per word of the Dense kernel (rows: words, columns: output channels):")
for g in range(4):
    for w in range(2):
        print(f"  group {g} word {w}: {' '.join(str(n) for n in kept[g, w])}")
