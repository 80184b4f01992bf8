"""A user's program, as type checkers see it with only the installed wheel: every
public function, and the type each result must have. The wheel check also runs it,
so that it stays a working program."""

from __future__ import annotations

from typing import TYPE_CHECKING, Literal

from typing_extensions import assert_type

import _orvel
import orvel

if TYPE_CHECKING:  # a name for checkers only: the module has no such class at run time
    from _orvel import HwFactsDict

# --- the native module ---
assert_type(_orvel.__version__, str)
assert_type(_orvel.detect_orvel_word(), str)
assert_type(_orvel.detect_orvel(), tuple[str, str])
native_facts = assert_type(_orvel.detect_hw_facts(), "HwFactsDict")
assert_type(native_facts["ram_bytes"], int)
assert_type(native_facts["has_discrete_gpu"], bool)

# --- the package ---
assert_type(orvel.__version__, str)
assert_type(orvel.detect_orvel_word(), str)
tier, reason = assert_type(orvel.detect_orvel(), tuple[str, str])
facts = assert_type(orvel.detect_hw_facts(), "HwFactsDict")
assert_type(facts["gpu_kind"], Literal[0, 1, 2, 3])

print(f"{tier}: {reason} ({facts['ram_bytes']} bytes of memory, {len(native_facts)} facts)")
