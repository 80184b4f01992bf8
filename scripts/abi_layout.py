"""The public records of two ABIs (abidw's XML), the recorded and the library's: every
recorded field must stand at the same offset with the same type, no record may shrink,
and a field the record lacks must lie past the record's recorded size (an addition the
size scheme of orvel/orvel.h carries). Prints each fault, and each field added ("+ ...");
exits 1 when there is a fault.

    python3 abi_layout.py RECORDED.abi CURRENT.abi"""

from __future__ import annotations

import sys
import xml.etree.ElementTree as ET


def load(path: str) -> dict[str, tuple[int, dict[str, tuple[int, str]]]]:
    """orvel_* structure -> (size in bits, field -> (offset in bits, type))."""
    root = ET.parse(path).getroot()
    types = {element.get("id"): element for element in root.iter() if element.get("id")}

    def describe(type_id: str | None, depth: int = 0) -> str:
        element = types.get(type_id or "")
        if element is None or depth > 20:
            return type_id or "?"
        tag, name = element.tag, element.get("name")
        if tag == "type-decl":
            return f"{name}:{element.get('size-in-bits')}"
        if tag == "typedef-decl":
            return f"{name}={describe(element.get('type-id'), depth + 1)}"
        if tag == "pointer-type-def":
            return f"{describe(element.get('type-id'), depth + 1)}*"
        if tag == "qualified-type-def":
            return f"const {describe(element.get('type-id'), depth + 1)}"
        if tag == "array-type-def":
            lengths = "".join(f"[{sub.get('length')}]" for sub in element.iter("subrange"))
            return f"{describe(element.get('type-id'), depth + 1)}{lengths}"
        if tag in ("class-decl", "enum-decl", "union-decl"):
            return f"{tag} {name}:{element.get('size-in-bits')}"
        return f"{tag} {name}"

    records = {}
    for struct in root.iter("class-decl"):
        name = struct.get("name") or ""
        if not name.startswith("orvel_") or struct.get("is-declaration-only") == "yes":
            continue
        fields = {}
        for member in struct.iter("data-member"):
            var = member.find("var-decl")
            assert var is not None
            fields[var.get("name")] = (int(member.get("layout-offset-in-bits", "0")), describe(var.get("type-id")))
        records[name] = (int(struct.get("size-in-bits", "0")), fields)
    return records


def main(recorded_path: str, current_path: str) -> int:
    recorded, current = load(recorded_path), load(current_path)
    faults, added = [], []
    for name, (size, fields) in sorted(recorded.items()):
        if name not in current:
            continue  # a record no exported function reaches any more: abidiff names it
        now_size, now_fields = current[name]
        if now_size < size:
            faults.append(f"{name} shrank from {size // 8} to {now_size // 8} bytes")
        for field, (offset, kind) in fields.items():
            if field not in now_fields:
                faults.append(f"{name}.{field} is gone")
            elif now_fields[field] != (offset, kind):
                now_offset, now_kind = now_fields[field]
                faults.append(f"{name}.{field} was {kind} at bit {offset}, is {now_kind} at bit {now_offset}")
        for field, (offset, kind) in now_fields.items():
            if field in fields:
                continue
            if offset < size:
                faults.append(f"{name}.{field} is added at bit {offset}, inside the recorded {size // 8} bytes "
                              "(a field is added past a record's last byte)")
            else:
                added.append(f"+ {name}.{field} ({kind}) at bit {offset}")
    for line in faults + added:
        print(f"  {line}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
