import importlib
import platform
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
