"""Literal plain-Python transcription of the TensorFlow mask update, loops included.

Oracle for the seeded differential tests of quenfold.sievecore (eager only: it tests the
prune count on the host and walks the word positions in a Python loop). It takes the
sparsity and the three pruning parameters as arguments instead of calling a schedule and
reading the singleton. Its zeros are made in the magnitudes' dtype, so non-float32
kernels get their mask too.
"""
import tensorflow as tf


def update_mask(sparsity, weights, block_size, mac_group=1, peak_search="L1"):
    with tf.name_scope("pruning_ops"):
        abs_weights = tf.math.abs(weights)
        if len(abs_weights.shape) == 2:
            abs_weights = tf.transpose(abs_weights, [1, 0])
            is_fc = True
            k1_size = 1
            k2_size = 1
        else:
            abs_weights = tf.transpose(abs_weights, [3, 2, 0, 1])
            is_fc = False
            k1_size = abs_weights.shape[2]
            k2_size = abs_weights.shape[3]
        och_size = abs_weights.shape[0]
        ich_size = abs_weights.shape[1]
        if is_fc:
            abs_W2 = tf.reshape(abs_weights, [och_size, k1_size, k2_size, ich_size])
        else:
            abs_W2 = tf.transpose(abs_weights, perm=[0, 2, 3, 1])

        if block_size == 0:
            threshold, mask = _elementwise(abs_weights, och_size, is_fc, sparsity)
        else:
            mask = _block(abs_W2, och_size, ich_size, k1_size, k2_size, is_fc,
                          block_size, mac_group, peak_search, sparsity)
            k = tf.dtypes.cast(
                tf.math.maximum(
                    tf.math.round(tf.dtypes.cast(tf.size(abs_weights), tf.float32) * (1 - sparsity)), 1),
                tf.int32)
            values, _ = tf.math.top_k(tf.reshape(abs_weights, [-1]), k=tf.size(abs_weights))
            threshold = tf.gather(values, k - 1)

        if len(abs_weights.shape) == 2:
            mask = tf.transpose(mask, [1, 0])
        else:
            mask = tf.transpose(mask, [2, 3, 1, 0])
        return threshold, mask


def _elementwise(abs_weights, och_size, is_fc, sparsity):
    data = tf.sort(tf.reshape(abs_weights, [och_size, -1]))
    n = data.shape[1]
    num_prune = n * sparsity
    if tf.equal(num_prune, 0):
        # A count of 0 keeps everything; every channel's smallest magnitude is reported.
        return data[:, 0], tf.ones_like(abs_weights, dtype=tf.float32)
    idx_prune = tf.minimum(num_prune, n - 1)
    threshold = data[:, tf.cast(idx_prune, dtype=tf.int32)]
    if is_fc:
        mask = tf.cast(abs_weights >= threshold[:, None], dtype=tf.float32)
    else:
        mask = tf.cast(abs_weights >= threshold[:, None, None, None], dtype=tf.float32)
    return threshold, mask


def _block(abs_W2, och_size, ich_size, k1_size, k2_size, is_fc,
           block_size, mac_group, peak_search, sparsity):
    abs_W3 = abs_W2
    block_size2 = block_size * mac_group
    pad_num = block_size2 - (ich_size % block_size2)
    if pad_num != block_size2:
        pad = tf.zeros(abs_W3.shape[:3] + [pad_num], dtype=abs_W3.dtype)
        abs_W3 = tf.concat((abs_W3, pad), axis=3)

    abs_W3 = tf.reshape(abs_W3, [och_size, -1, block_size])
    W3_sort = tf.sort(abs_W3)

    if peak_search == "L1":
        norm = tf.reduce_sum(W3_sort, axis=0)
    elif peak_search == "L2":
        norm = tf.reduce_sum(tf.math.square(W3_sort), axis=0)
    else:
        norm = tf.reduce_max(W3_sort, axis=0)

    norm_fold = tf.reduce_sum(tf.reshape(norm, [-1, mac_group, block_size]), 1)
    norm_sort = tf.sort(tf.reshape(norm_fold, [-1]))

    num_prune = ((pad_num % block_size2) + ich_size * sparsity) * k1_size * k2_size / mac_group
    idx_prune = tf.minimum(num_prune, norm_sort.shape[0] - 1)
    norm_threshold = tf.maximum(norm_sort[tf.cast(idx_prune, dtype=tf.int32)], 1e-10)
    norm_fold_mask = norm_fold >= norm_threshold
    norm_fold_peak = tf.math.count_nonzero(norm_fold_mask, axis=1, dtype=tf.float32)

    norm_peak = tf.reshape(tf.zeros((norm_fold.shape[0], mac_group)) + tf.expand_dims(norm_fold_peak, -1), [-1])

    pad = tf.zeros(W3_sort.shape[:2] + [1], dtype=W3_sort.dtype)
    W3_sort2 = tf.concat([pad, W3_sort], axis=2)

    output_list = []
    for i in range(W3_sort2.shape[1]):
        num_prune = block_size - tf.cast(norm_peak[i], dtype=tf.int32)
        output_list.append(tf.reshape(W3_sort2[:, i, num_prune], [-1]))
    threshold = tf.transpose(tf.stack(output_list))

    mask = tf.cast(abs_W3 > threshold[..., None], dtype=tf.float32)
    mask = tf.reshape(mask, [och_size, k1_size, k2_size, -1])
    if pad_num != block_size2:
        mask = mask[:, :, :, :ich_size]
    mask = tf.transpose(mask, perm=[0, 3, 1, 2])
    if is_fc:
        mask = tf.reshape(mask, [och_size, ich_size])
    return mask
