# Type stubs of orvex.digestra (a native module).

# Doctest's table of extra tests, empty.
__test__: dict[str, str]

class Digestra:
    """Published for native modules through its operation table."""

def hash(parcel: bytes, /) -> int: ...
def case_hash(parcel: bytes, /) -> int: ...
