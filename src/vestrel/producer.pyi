# Stubs for CPython 3.9 to 3.15.
# The producer API of vestrel/producer.h, for native code: vestrel_import()
# fetches its table from the capsule _C_API ("vestrel.producer._C_API").
from typing import Tuple

_C_API: object
API_VERSION: Tuple[int, int]
