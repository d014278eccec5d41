import random
from fractions import Fraction

import pytest

import quenfold.pytorch.pruning_utils.ratecurve as ratecurve
from quenfold.pytorch.pruning_utils.ratecurve import PruningRateScheduler
from reference.ratecurve_reference import PruningRateSchedulerReference


def test_module_and_class_shape():
    assert [name for name in vars(ratecurve) if not name.startswith("__")] == ["PruningRateScheduler"]
    assert PruningRateScheduler.__bases__ == (object,)
    assert PruningRateScheduler.__doc__.startswith("Pruning rate scheduler.")
    assert PruningRateScheduler.step.__doc__ == "Change a pruning rate gradually."
    scheduler = PruningRateScheduler()
    assert vars(scheduler) == {
        "pr_init": 0.01, "pr_final": 0.9, "epoch_start": 0, "nepochs": 300, "is_finished": False}
    assert [type(v) for v in vars(scheduler).values()] == [float, float, int, int, bool]


@pytest.mark.parametrize(
    "args, kwargs",
    [((0.1, 0.5, 3, 7), {}), ((), {"nepochs": 7, "epoch_start": 3, "pr_final": 0.5, "pr_init": 0.1})],
)
def test_arguments_by_position_or_keyword_are_stored_unchanged(args, kwargs):
    scheduler = PruningRateScheduler(*args, **kwargs)
    assert (scheduler.pr_init, scheduler.pr_final, scheduler.epoch_start, scheduler.nepochs) == (
        0.1, 0.5, 3, 7)
    odd = PruningRateScheduler("a", None, [], 2.5)  # no check of any kind
    assert (odd.pr_init, odd.pr_final, odd.epoch_start, odd.nepochs) == ("a", None, [], 2.5)


# Worked values of a fresh scheduler with the defaults: exact floats, the cube by the power
# function (x * x * x would give 0.018870366296296237 at epoch 1).
WORKED = [
    (-1, 0, False),
    (0, 0.010000000000000009, False),
    (0.5, 0.014442587453703859, False),
    (1, 0.018870366296296126, False),
    (150, 0.7887500000000001, False),
    (299, 0.8999999670370371, False),
    (300, 0.9, True),
    (301, 0.9, True),
]


@pytest.mark.parametrize("epoch_start", [0, 10])
@pytest.mark.parametrize("epoch, rate, finished", WORKED)
def test_worked_values(epoch, rate, finished, epoch_start):
    scheduler = PruningRateScheduler(epoch_start=epoch_start)
    result = scheduler.step(epoch + epoch_start)
    assert result == rate and type(result) is type(rate)
    assert scheduler.is_finished is finished


def test_before_the_ramp_nothing_is_read_or_changed():
    scheduler = PruningRateScheduler(pr_init="not a number", nepochs=None, epoch_start=5)
    assert scheduler.step(epoch=4) == 0 and scheduler.is_finished is False


@pytest.mark.parametrize(
    "pr_init, pr_final, nepochs, expected",
    [
        (0.8, 0.3, 100, 0.3),  # the lower clamp lifts to pr_init, the upper cuts to pr_final
        (0.4, 0.4, 100, 0.4),
        (0.01, 0.9, -5, 0.9),  # a negative ramp is over at once
    ],
)
def test_degenerate_ramps_give_pr_final(pr_init, pr_final, nepochs, expected):
    scheduler = PruningRateScheduler(pr_init, pr_final, 2, nepochs)
    assert scheduler.step(1) == 0
    assert {scheduler.step(epoch) for epoch in (2, 3, 50, 101)} == {expected}
    assert scheduler.is_finished is (nepochs <= 0)


def test_zero_length_ramp_finishes_then_divides_by_zero():
    scheduler = PruningRateScheduler(nepochs=0, epoch_start=3)
    assert scheduler.step(2) == 0 and scheduler.is_finished is False
    with pytest.raises(ZeroDivisionError):
        scheduler.step(3)
    assert scheduler.is_finished is True


def test_finished_stays_finished_and_attributes_are_read_afresh():
    scheduler = PruningRateScheduler()
    assert scheduler.step(400) == 0.9 and scheduler.is_finished
    assert scheduler.step(10) == PruningRateSchedulerReference().step(10)
    assert scheduler.is_finished is True
    scheduler.pr_final = 0.5
    scheduler.nepochs = 20
    assert scheduler.step(10) == PruningRateSchedulerReference(0.01, 0.5, 0, 20).step(10)


def test_the_returned_object_is_one_of_the_three_unconverted():
    pr_init, pr_final = Fraction(4, 5), Fraction(3, 10)
    scheduler = PruningRateScheduler(pr_init, pr_final, 0, 4)
    assert scheduler.step(1) is pr_final
    # At equality the computed value wins over the clamps: a new float, not pr_init.
    equal = PruningRateScheduler(0.4, 0.4, 0, 10)
    result = equal.step(3)
    assert result == 0.4 and result is not equal.pr_init and result is not equal.pr_final


@pytest.mark.parametrize("epoch, error", [("3", TypeError), (None, TypeError)])
def test_interpreter_errors_pass(epoch, error):
    with pytest.raises(error):
        PruningRateScheduler().step(epoch)


def test_matches_the_reference_on_random_schedules():
    rng = random.Random(1234)
    for _ in range(300):
        args = (rng.random(), rng.random(), rng.randint(-5, 20), rng.choice([1, 3, 17, 300, 1000]))
        scheduler, reference = PruningRateScheduler(*args), PruningRateSchedulerReference(*args)
        for _ in range(20):
            epoch = rng.choice([rng.randint(-10, 1100), rng.uniform(-10, 1100)])
            result, expected = scheduler.step(epoch), reference.step(epoch)
            assert result == expected and type(result) is type(expected), (args, epoch)
            assert scheduler.is_finished is reference.is_finished
