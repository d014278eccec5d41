import copy
import importlib
import os
import pickle
import platform
import signal
import subprocess
import sys

import pytest

from catalogue_texts import CODES, TEXTS
from quenfold import faultbook
from quenfold.faultbook import QuenfoldError, error_codes


def test_catalogue_order_and_every_text_in_full():
    assert list(error_codes) == [code for code, _ in CODES]
    for code, number in CODES[1:]:
        assert error_codes[code] == TEXTS[number], code
    assert error_codes["BASE_001"] == (
        f"Pruning features for Vexil does not work with Python {platform.python_version()}. "
        "We recommend to use Python 3.8.10."
    )


def test_codes_sharing_a_text_share_one_object():
    by_text = {}
    for code, number in CODES:
        by_text.setdefault(number, []).append(error_codes[code])
    assert len(by_text) == 39
    for objects in by_text.values():
        assert all(obj is objects[0] for obj in objects)


def test_module_attributes():
    assert faultbook.__doc__ is None
    assert faultbook.platform is platform
    assert faultbook.RECOMMEND_PYTHON_VERSION == "3.8.10"
    assert [name for name in vars(faultbook) if not name.startswith("__")] == [
        "platform", "RECOMMEND_PYTHON_VERSION", "QuenfoldError", "error_codes"]


def test_second_import_keeps_the_module_state():
    codes = error_codes
    sys.modules.pop("quenfold.faultbook")
    try:
        again = importlib.import_module("quenfold.faultbook")
        assert again.error_codes is codes
        assert again.QuenfoldError is QuenfoldError
    finally:
        sys.modules["quenfold.faultbook"] = faultbook


def test_exception_class_shape():
    assert QuenfoldError.__mro__ == (QuenfoldError, Exception, BaseException, object)
    assert type(QuenfoldError) is type
    assert QuenfoldError.__module__ == "quenfold.faultbook"
    assert QuenfoldError.__qualname__ == QuenfoldError.__name__ == "QuenfoldError"
    assert QuenfoldError.__doc__ == (
        "Customized Exception Class with error code\n\n    Args:\n"
        "        error_code: The 'error_codes' describing the error.\n"
        "        message: The message string describing the failure.\n"
        "        *args: If not empty, it should contain the message string describing details\n"
        "    Returns:\n        None\n    ")
    assert "__init__" in vars(QuenfoldError)


@pytest.mark.parametrize("args, kwargs, text, extra", [
    (("PT_GMI_006", TEXTS[28]), {}, "[PT_GMI_006] " + TEXTS[28], []),
    (("PT_GMI_008", TEXTS[10]), {}, "[PT_GMI_008] " + TEXTS[10], []),
    (("PT_MPLL_001", TEXTS[2], "layers."), {}, "[PT_MPLL_001] " + TEXTS[2] + "layers.",
     ["layers."]),
    (("C", "msg", "first", "second"), {}, "[C] msgfirst\nsecond", ["first", "second"]),
    ((), {"error_code": "C", "message": "m"}, "[C] m", []),
    ((7, None), {}, "[7] None", []),
])
def test_exception_text(args, kwargs, text, extra):
    error = QuenfoldError(*args, **kwargs)
    assert str(error) == text
    assert error.args == (text,)
    assert error._args == extra
    assert error._error_code == (args or (kwargs["error_code"],))[0]
    assert error._message == (args[1] if args else kwargs["message"])


def test_code_and_message_are_stored_unchanged():
    code, message = object(), ["not", "text"]
    error = QuenfoldError(code, message)
    assert error._error_code is code and error._message is message
    assert str(error) == f"[{code}] {message}"


@pytest.mark.parametrize("args, kwargs", [
    (("C",), {}),
    (("C", "m"), {"message": "again"}),
    (("C", "m"), {"detail": "x"}),
    (("C", "m", 3), {}),
])
def test_bad_construction_raises_type_error(args, kwargs):
    with pytest.raises(TypeError):
        QuenfoldError(*args, **kwargs)


def test_raised_and_caught_as_exception_with_context():
    with pytest.raises(Exception) as info:
        try:
            raise KeyError("inner")
        except KeyError:
            raise QuenfoldError("PT_GMI_002", error_codes["PT_GMI_002"])
    assert isinstance(info.value, QuenfoldError)
    assert isinstance(info.value.__context__, KeyError)
    assert info.value.__cause__ is None


def test_unknown_code_is_a_key_error():
    with pytest.raises(KeyError):
        error_codes["PT_GMI_999"]


# --- crossing copies and process boundaries -------------------------------------------

def _state(error):
    return (type(error), str(error), error.args, error._error_code, error._message,
            error._args, vars(error))


@pytest.mark.parametrize("args, kwargs", [
    (("PT_GMI_001", TEXTS[4]), {}),
    (("PT_MPLL_001", TEXTS[2], "layers.", "second"), {}),
    ((), {"error_code": "C", "message": "m"}),
    ((7, None), {}),
])
@pytest.mark.parametrize("clone", [
    *[lambda e, p=p: pickle.loads(pickle.dumps(e, protocol=p))
      for p in range(pickle.HIGHEST_PROTOCOL + 1)],
    copy.copy,
    copy.deepcopy,
])
def test_pickles_and_copies_to_an_equal_error(args, kwargs, clone):
    error = QuenfoldError(*args, **kwargs)
    error.add_note("a note")
    again = clone(error)
    assert again is not error
    assert _state(again) == _state(error)


def test_a_subclass_with_its_own_constructor_copies():
    class Detailed(QuenfoldError):
        def __init__(self, detail):
            super().__init__("PT_GMI_002", error_codes["PT_GMI_002"], detail)

    error = Detailed("while loading")
    assert _state(copy.copy(error)) == _state(error)


POOL_SCRIPT = """
import multiprocessing, sys
from quenfold.faultbook import QuenfoldError, error_codes

def work(code):
    raise QuenfoldError(code, error_codes[code], "in a worker")

if __name__ == "__main__":
    with multiprocessing.get_context(sys.argv[1]).Pool(1) as pool:
        try:
            pool.map(work, ["PT_DCM_003"])
        except QuenfoldError as e:
            print(repr((str(e), e.args, e._error_code, e._message, e._args)))
"""


@pytest.mark.parametrize("start_method", ["fork", "spawn"])
def test_a_worker_error_reaches_the_parent_as_itself(tmp_path, start_method):
    script = tmp_path / "pool_error.py"
    script.write_text(POOL_SCRIPT)
    # a child process with a timeout: an error that cannot cross hangs the pool; on a
    # timeout the whole session goes, the pool's workers with it
    child = subprocess.Popen([sys.executable, str(script), start_method], text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True)
    try:
        out, err = child.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        pytest.fail("the pool hung on the worker's error")
    assert child.returncode == 0, err
    text = "[PT_DCM_003] " + TEXTS[29] + "in a worker"
    assert out.strip() == repr(
        (text, (text,), "PT_DCM_003", TEXTS[29], ["in a worker"]))
