import pytest

from quenfold.sieveknobs import SieveKnobs


@pytest.fixture
def fresh_knobs():
    """The singleton as a new process has it; the process-wide state is put back after."""
    saved = SieveKnobs._SieveKnobs__instance
    SieveKnobs._SieveKnobs__instance = None
    yield
    SieveKnobs._SieveKnobs__instance = saved


def test_class_attributes():
    assert SieveKnobs.__mro__ == (SieveKnobs, object)
    assert SieveKnobs.__module__ == "quenfold.sieveknobs"
    assert (SieveKnobs.mac_group, SieveKnobs.peak_search, SieveKnobs.dim) == (1, "L1", -1)
    assert not hasattr(SieveKnobs, "block_size")
    assert "_SieveKnobs__instance" in vars(SieveKnobs)
    assert [name for name in vars(SieveKnobs) if not name.startswith("__")] == [
        "_SieveKnobs__instance", "mac_group", "peak_search", "dim", "get_instance",
        "set_sieveknobs", "get_block_size", "get_mac_group", "get_peak_search", "get_dim"]


def test_one_instance_however_reached(fresh_knobs):
    class Derived(SieveKnobs):
        pass

    knobs = SieveKnobs.get_instance()
    assert type(knobs) is SieveKnobs
    assert SieveKnobs.get_instance() is knobs
    assert knobs.get_instance() is knobs
    assert Derived.get_instance() is knobs
    assert SieveKnobs._SieveKnobs__instance is knobs


def test_values_before_any_set(fresh_knobs):
    knobs = SieveKnobs.get_instance()
    assert (knobs.get_mac_group(), knobs.get_peak_search(), knobs.get_dim()) == (1, "L1", -1)
    with pytest.raises(AttributeError, match="'SieveKnobs' object has no attribute 'block_size'"):
        knobs.get_block_size()


@pytest.mark.parametrize("calls, expected", [
    ([((8,), {})], (8, 1, "L1", 1)),
    ([((16, 2, "L2", 0), {}), ((4,), {})], (4, 1, "L1", 1)),
    ([((), {"block_size": 0})], (0, 1, "L1", 1)),
    ([((), {"block_size": "8", "mac_group": 0, "peak_search": None, "dim": 2.5})],
     ("8", 0, None, 2.5)),
])
def test_every_set_writes_all_four_values(fresh_knobs, calls, expected):
    knobs = SieveKnobs.get_instance()
    for args, kwargs in calls:
        assert knobs.set_sieveknobs(*args, **kwargs) is None
    got = (knobs.get_block_size(), knobs.get_mac_group(), knobs.get_peak_search(), knobs.get_dim())
    assert got == expected
    assert (SieveKnobs.mac_group, SieveKnobs.peak_search, SieveKnobs.dim) == (1, "L1", -1)


def test_values_are_the_objects_passed(fresh_knobs):
    values = (object(), [2], "L3", {"dim": 1})
    knobs = SieveKnobs.get_instance()
    knobs.set_sieveknobs(*values)
    got = (knobs.get_block_size(), knobs.get_mac_group(), knobs.get_peak_search(), knobs.get_dim())
    assert all(a is b for a, b in zip(got, values))


def test_direct_instance_is_separate(fresh_knobs):
    other = SieveKnobs()
    other.set_sieveknobs(16)
    knobs = SieveKnobs.get_instance()
    assert other is not knobs
    with pytest.raises(AttributeError):
        knobs.get_block_size()


@pytest.mark.parametrize("call", [
    lambda k: k.set_sieveknobs(),
    lambda k: k.set_sieveknobs(1, 2, "L1", 1, 5),
    lambda k: k.set_sieveknobs(1, size=2),
    lambda k: SieveKnobs.get_mac_group(),
    lambda k: SieveKnobs.get_instance(k),
])
def test_wrong_calls_raise_type_error(fresh_knobs, call):
    with pytest.raises(TypeError):
        call(SieveKnobs.get_instance())
