"""A throw-away directory laid out like the kernel's sysfs, for tests of the DRM scan.

    tree = SysfsTree(tmp_path)                      # devices/ and class/drm/ (with version)
    tree.add_card("card0", vendor="0x10de\\n", device="0x2204\\n")
    tree.add_card("card1", vendor="0x1002\\n", device="0x73bf\\n", vram="8589934592\\n")
    tree.add_connector("card0", "DP-1")             # class/drm/card0-DP-1
    tree.add_render_node("card0", 128)              # class/drm/renderD128
    tree.add_driver_gpu("0000:41:00.0", vendor="0x10de\n", device="0x2330\n")  # no DRM card
    namespace.probe(sys_tree=tree.root)             # tree.drm_dir is then /sys/class/drm

Layout, as the kernel makes it:
    <root>/devices/pci0000:00/<pci fn>/{vendor,device,mem_info_vram_total}
    <root>/devices/pci0000:00/<pci fn>/drm/card0/device -> ../../../<pci fn>
    <root>/class/drm/card0 -> ../../devices/pci0000:00/<pci fn>/drm/card0
    <root>/class/drm/version                        (a plain file)
Every link is relative, so the tree works where it lies and bind-mounted over /sys.
A file argument left as None is not created. add_file and add_link take paths relative
to the root for anything the helpers do not cover (broken links, loops).
"""

from __future__ import annotations

import os
import re
from pathlib import Path


def scan_error_path(message: str) -> str | None:
    """The path that a scan error's message names. The C++ runtime puts it last, in
    brackets: "... [/sys/class/drm]" with libstdc++, '... ["/sys/class/drm"]' with libc++."""
    found = re.search(r'\[("?)([^"\]]*)\1\]$', message)
    return found.group(2) if found else None


class SysfsTree:
    def __init__(self, root: Path) -> None:
        self.root = Path(root)
        self._pci: dict[str, str] = {}  # card name -> PCI function name
        (self.root / "devices" / "pci0000:00").mkdir(parents=True, exist_ok=True)
        self.drm_dir.mkdir(parents=True, exist_ok=True)
        self.add_file("class/drm/version", "drm 1.1.0 20060810\n")

    @property
    def drm_dir(self) -> Path:
        return self.root / "class" / "drm"

    def pci_dir(self, card: str) -> Path:
        """The PCI function directory of a card added earlier (0000:00:02.0, then 03.0, ...)."""
        return self.root / "devices" / "pci0000:00" / self._pci[card]

    def add_card(
        self,
        card: str,
        *,
        vendor: str | None = None,
        device: str | None = None,
        vram: str | None = None,
    ) -> Path:
        """A PCI function with the given files (vram is mem_info_vram_total), its
        drm/<card>/ directory with the device link, and class/drm/<card> pointing at it.
        Returns the PCI function directory."""
        pci_name = f"0000:00:{2 + len(self._pci):02x}.0"
        self._pci[card] = pci_name
        pci = self.pci_dir(card)
        (pci / "drm" / card).mkdir(parents=True)
        for name, content in (("vendor", vendor), ("device", device), ("mem_info_vram_total", vram)):
            if content is not None:
                (pci / name).write_text(content)
        os.symlink(f"../../../{pci_name}", pci / "drm" / card / "device")
        self.add_link(f"class/drm/{card}", self._card_link(card))
        return pci

    def add_connector(self, card: str, connector: str) -> None:
        """class/drm/<card>-<connector>, a link to a directory beside the card's own."""
        name = f"{card}-{connector}"
        (self.pci_dir(card) / "drm" / card / name).mkdir(parents=True)
        self.add_link(f"class/drm/{name}", f"{self._card_link(card)}/{name}")

    def add_driver_gpu(self, bus_id: str, *, vendor: str, device: str, driver: str = "nvidia") -> Path:
        """A PCI function at bus_id with the given files, bound to `driver` and listed in
        bus/pci/drivers/<driver>/, with no DRM card. Returns the PCI function directory."""
        pci = self.root / "devices" / "pci0000:00" / bus_id
        pci.mkdir(parents=True)
        (pci / "vendor").write_text(vendor)
        (pci / "device").write_text(device)
        listing = self.root / "bus" / "pci" / "drivers" / driver
        listing.mkdir(parents=True, exist_ok=True)
        os.symlink(f"../../../bus/pci/drivers/{driver}", pci / "driver")
        os.symlink(f"../../../../devices/pci0000:00/{bus_id}", listing / bus_id)
        return pci

    def add_render_node(self, card: str, minor: int) -> None:
        """class/drm/renderD<minor>, a link to a directory under the card's PCI function."""
        name = f"renderD{minor}"
        node = self.pci_dir(card) / "drm" / name
        node.mkdir(parents=True)
        os.symlink(f"../../../{self._pci[card]}", node / "device")
        self.add_link(f"class/drm/{name}", f"../../devices/pci0000:00/{self._pci[card]}/drm/{name}")

    def add_file(self, relative: str, content: str) -> Path:
        """A plain file at <root>/<relative>, parents created."""
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)
        return path

    def add_link(self, relative: str, target: str) -> Path:
        """A symbolic link <root>/<relative> -> target, taken literally (it may dangle)."""
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        os.symlink(target, path)
        return path

    def _card_link(self, card: str) -> str:
        return f"../../devices/pci0000:00/{self._pci[card]}/drm/{card}"
