"""The built site in a real browser: Debian's chromium, headless, driven over its DevTools
protocol, every page served from 127.0.0.1 on a free port. Fails when a page logs a
console error or fails a request, a link inside the site leads to no page or no anchor,
the search box does not find the card inventory for "CUDA_VISIBLE_DEVICES", the tier
picture does not render, or a page is wider than a phone's screen. Screenshots of every
page at 390 and 1280 pixels go to the directory given.

    python tests/docs/browse.py SITE SCREENSHOTS
"""

from __future__ import annotations

import base64
import functools
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import websocket

WIDTHS = (390, 1280)
SEARCH = "CUDA_VISIBLE_DEVICES"
# Bounds for a busy CI machine: chromium's start, one page's load, one call.
TIMEOUT = 60.0


class Quiet(SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args: object) -> None:
        pass


def wait_for(what: str, attempt, timeout: float = TIMEOUT):
    """attempt() until it returns something true, for at most timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            result = attempt()
            if result:
                return result
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise SystemExit(f"browse: gave up waiting for {what} after {timeout:.0f} s")
        time.sleep(0.1)


class Browser:
    """One page of a headless chromium, over the DevTools protocol's WebSocket."""

    def __init__(self, profile: Path) -> None:
        chromium = shutil.which("chromium")
        if chromium is None:
            raise SystemExit("browse: no chromium on PATH (Debian's package chromium)")
        self.process = subprocess.Popen(
            [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
             "--hide-scrollbars", f"--user-data-dir={profile}", "--remote-debugging-address=127.0.0.1",
             "--remote-debugging-port=0", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            active = profile / "DevToolsActivePort"
            port = wait_for("chromium's DevTools port", lambda: active.is_file() and active.read_text().split()[0])
            targets = wait_for("chromium's page", lambda: [t for t in json.load(
                urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5)) if t["type"] == "page"])
            self.socket = websocket.create_connection(targets[0]["webSocketDebuggerUrl"], timeout=TIMEOUT,
                                                      suppress_origin=True)
            self.next_id = 0
            self.events: list[dict] = []
            for domain in ("Page", "Runtime", "Log", "Network"):
                self.call(f"{domain}.enable")
        except BaseException:
            self.stop()
            raise

    def stop(self) -> None:
        """Ends chromium and every process it started (its own session)."""
        for signal_number in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(self.process.pid, signal_number)
            except ProcessLookupError:
                break
            try:
                self.process.wait(10)
                break
            except subprocess.TimeoutExpired:
                continue
        # The session's other processes, which may outlive its leader by a moment.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def close(self) -> None:
        try:
            self.socket.close()
        finally:
            self.stop()

    def receive(self, waiting_for: str) -> dict:
        try:
            return json.loads(self.socket.recv())
        except websocket.WebSocketTimeoutException:
            raise SystemExit(f"browse: chromium gave no answer to {waiting_for} within {TIMEOUT:.0f} s") from None

    def call(self, method: str, **params: object) -> dict:
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = self.receive(method)
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise SystemExit(f"browse: {method}: {message['error']}")
                return message["result"]
            self.events.append(message)

    def wait_event(self, method: str) -> dict:
        deadline = time.monotonic() + TIMEOUT
        while True:
            for event in self.events:
                if event.get("method") == method:
                    self.events.remove(event)
                    return event
            if time.monotonic() > deadline:
                raise SystemExit(f"browse: no {method} within {TIMEOUT:.0f} s")
            self.events.append(self.receive(method))

    def evaluate(self, expression: str):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise SystemExit(f"browse: {expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def open(self, url: str) -> list[str]:
        """Loads url; returns what went wrong on the way (console errors, failed requests)."""
        self.events.clear()
        self.call("Page.navigate", url=url)
        self.wait_event("Page.loadEventFired")
        # Scripts that run on load (the theme's, the search's) get their turn.
        self.evaluate("new Promise(r => setTimeout(r, 200))")
        return self.problems()

    def problems(self) -> list[str]:
        found = []
        for event in self.events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.consoleAPICalled" and params["type"] in ("error", "assert"):
                found.append("console error: " + " ".join(str(a.get("value", a.get("description"))) for a in params["args"]))
            elif method == "Runtime.exceptionThrown":
                found.append("uncaught: " + params["exceptionDetails"].get("exception", {}).get("description", str(params)))
            elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
                found.append(f"log: {params['entry']['text']} {params['entry'].get('url', '')}")
            elif method == "Network.loadingFailed" and not params.get("canceled"):
                found.append(f"request failed: {params['errorText']}")
            elif method == "Network.responseReceived" and params["response"]["status"] >= 400:
                found.append(f"HTTP {params['response']['status']}: {params['response']['url']}")
        return found

    def width(self, pixels: int) -> None:
        self.call("Emulation.setDeviceMetricsOverride", width=pixels, height=900 if pixels > 600 else 844,
                  deviceScaleFactor=1, mobile=pixels < 600)

    def screenshot(self, out: Path) -> None:
        out.write_bytes(base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"]))


def main() -> int:
    site, shots = Path(sys.argv[1]).resolve(), Path(sys.argv[2])
    pages = sorted(str(p.relative_to(site)) for p in site.rglob("*.html") if "_static" not in p.parts
                   and "_sources" not in p.parts)
    if "index.html" not in pages:
        raise SystemExit(f"browse: no index.html in {site}")
    shutil.rmtree(shots, ignore_errors=True)
    shots.mkdir(parents=True)
    server = ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(site)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}/"
    failures: list[str] = []
    profile = Path(tempfile.mkdtemp(prefix="orvel-browse."))
    browser = None
    try:
        wait_for("the site's server", lambda: urllib.request.urlopen(base + "index.html", timeout=5).status == 200)
        browser = Browser(profile)
        anchors: dict[str, set[str]] = {}
        links: dict[str, list[str]] = {}
        for page in pages:
            for pixels in WIDTHS:
                browser.width(pixels)
                failures += [f"{page} at {pixels} px: {problem}" for problem in browser.open(base + page)]
                if pixels < 600:
                    wide = browser.evaluate("document.documentElement.scrollWidth")
                    if wide > pixels:
                        failures.append(f"{page} at {pixels} px: the page is {wide} px wide")
                browser.screenshot(shots / f"{page.replace('/', '_')[:-5]}-{pixels}.png")
            anchors[page] = set(browser.evaluate("[...document.querySelectorAll('[id]')].map(e => e.id)"))
            links[page] = browser.evaluate("[...document.querySelectorAll('a[href]')].map(a => a.href)")
        for page, hrefs in links.items():
            for href in hrefs:
                if not href.startswith(base):
                    continue
                target = urllib.parse.urlsplit(href)
                path = urllib.parse.unquote(target.path[1:]) or "index.html"
                if path.endswith("/"):
                    path += "index.html"
                if path not in anchors:
                    if not (site / path).is_file():
                        failures.append(f"{page}: a link to {path}, which the site does not hold")
                elif target.fragment and urllib.parse.unquote(target.fragment) not in anchors[path]:
                    failures.append(f"{page}: a link to {path}#{target.fragment}, which has no such anchor")

        # The search box as a reader uses it: typed into on the front page, submitted.
        browser.width(1280)
        failures += [f"index.html: {p}" for p in browser.open(base + "index.html")]
        browser.events.clear()
        browser.evaluate(
            "(() => { const box = document.querySelector('form[role=search] input[name=q]');"
            f" box.focus(); box.value = {json.dumps(SEARCH)}; box.form.requestSubmit(); }})()")
        browser.wait_event("Page.loadEventFired")
        failures += [f"search: {p}" for p in browser.problems()]
        found = wait_for("search results", lambda: browser.evaluate(
            "(() => { const r = [...document.querySelectorAll('#search-results li a')].map(a => a.href);"
            " const done = document.querySelector('#search-results p.search-summary');"
            " return done && done.textContent ? r.concat([done.textContent]) : null })()"))
        browser.screenshot(shots / "search-1280.png")
        if not any(urllib.parse.urlsplit(href).path == "/cards.html" for href in found):
            failures.append(f"search for {SEARCH} does not find cards.html: {found}")

        for pixels in WIDTHS:
            browser.width(pixels)
            browser.open(base + "tiers.html")
            shown = browser.evaluate(
                "[...document.images].filter(i => i.src.endsWith('tiers.svg'))"
                ".map(i => i.complete && i.naturalWidth > 0 && i.getBoundingClientRect().width > 0)")
            if shown != [True]:
                failures.append(f"tiers.html at {pixels} px: the tier picture does not render: {shown}")
    finally:
        if browser is not None:
            browser.close()
        server.shutdown()
        server.server_close()
        shutil.rmtree(profile, ignore_errors=True)
    for failure in failures:
        print(f"browse: {failure}", file=sys.stderr)
    print(f"browse: {len(pages)} pages at {' and '.join(map(str, WIDTHS))} px, screenshots in {shots}: "
          f"{'FAILED' if failures else 'ok'}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
