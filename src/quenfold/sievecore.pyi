from collections.abc import Callable
from typing import Any

import tensorflow as tf

def kvq_update_mask(
    pruning_schedule: Callable[[Any], Any],
    step_fn: Callable[[], Any],
    weights: tf.Tensor | tf.Variable,
) -> tuple[tf.Tensor, tf.Tensor]: ...
