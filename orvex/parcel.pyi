# Type stubs of the orvex.parcel stand-in (a native module).
from typing import Any, TypeVar, final

_T = TypeVar("_T", bound=type)

MAX_DEPTH: int

class UnpackError(ValueError): ...
class UnpackKeyError(UnpackError, KeyError): ...

@final
class Packer:
    """Published for native modules through its operation table."""

@final
class Unpacker:
    """Published for native modules through its operation table."""

def pack(value: object, /) -> bytes: ...
def unpack(parcel: bytes, /) -> Any: ...
def register(cls: _T, /) -> _T: ...
