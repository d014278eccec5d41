RECOMMEND_PYTHON_VERSION: str
error_codes: dict[str, str]

class QuenfoldError(Exception):
    _error_code: str
    _message: str
    _args: list[str]
    def __init__(self, error_code: str, message: str, *args: str) -> None: ...
