"""The built site in a real browser: Debian's chromium, headless, driven over its DevTools
protocol, every page served from 127.0.0.1 on a free port. Fails when a page logs a
console error or fails a request, a link inside the site leads to no page or no anchor,
a page is wider than a phone's screen, or a page runs on for more than a few screens
with no heading or entry to link to (one screen, when it has no subheading at all);
when code on a page is not as its source wrote it (a dash or a quote made typographic, a
code block's caption that differs from the source's); when an entry of the C and C++
reference has no text; when the front page's first screen shows no install command;
when a search does not find the page it should ("CUDA_VISIBLE_DEVICES" the card
inventory, "no discrete GPU" the troubleshooting page, "gpu_kind" the fact's entry
first), lists a page twice or links an anchor that is no heading's or entry's; or when a
picture of the tiers does not render or its text is smaller than 10 px on a phone.
Screenshots of every page at 390 and 1280 pixels go to the directory given.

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
# What a search must find: the page, or the page and anchor, that the first result, or
# any result (None), links to.
SEARCHES = {
    "CUDA_VISIBLE_DEVICES": ("cards.html", None),
    "no discrete GPU": ("troubleshooting.html", None),
    "troubleshooting": ("troubleshooting.html", None),
    "report": ("troubleshooting.html", None),
    "gpu_kind": ("python.html#_orvel.HwFactsDict.gpu_kind", 0),
}
# Characters that a typographer puts where a program wrote "-", "'", '"' or "...".
TYPOGRAPHIC = "\u2013\u2014\u2018\u2019\u201c\u201d\u2026"
# A run of text with no heading or entry to link to, in screens of the 1280 px view.
SCREENS = 3
SMALLEST_TEXT = 10  # px, on the phone
# Pages Sphinx makes from the others, with a layout of its own.
INDEXES = {"genindex.html", "py-modindex.html", "search.html"}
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

    def search(self, base: str, words: str) -> list[str]:
        """The links of the search page's results for words, as a reader gets them."""
        self.open(base + "search.html?q=" + urllib.parse.quote(words))
        return wait_for(f"the search results for {words!r}", lambda: self.evaluate(
            "(() => { const done = document.querySelector('#search-results p.search-summary');"
            " return done && done.textContent ?"
            " {links: [...document.querySelectorAll('#search-results li > a')].map(a => a.href)} : null })()"))["links"]

    def screenshot(self, out: Path) -> None:
        out.write_bytes(base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"]))


# Evaluated on a page at 1280 px: the faults of its layout and its code.
PAGE_FAULTS = """(() => {
  const faults = [];
  const article = document.querySelector('article') || document.body;
  const top = e => e.getBoundingClientRect().top + window.scrollY;
  const screen = window.innerHeight;
  // Every place a reader can link to: headings (their section's id) and entries.
  const marks = [...article.querySelectorAll('h1, h2, h3, h4, h5, h6, dt[id], tr[id]')].map(top).sort((a, b) => a - b);
  const bottom = top(article) + article.getBoundingClientRect().height;
  const subheadings = article.querySelectorAll('h2, h3, h4, h5, h6, dt[id]').length;
  if (!subheadings && bottom - top(article) > screen)
    faults.push(`${Math.round((bottom - top(article)) / screen * 10) / 10} screens and no subheading`);
  marks.push(bottom);
  for (let i = 1; i < marks.length; i++)
    if (marks[i] - marks[i - 1] > SCREENS * screen)
      faults.push(`${Math.round((marks[i] - marks[i - 1]) / screen * 10) / 10} screens with no heading from ${Math.round(marks[i - 1])} px`);
  for (const code of article.querySelectorAll('code, pre, kbd, samp, .sig, .code-block-caption'))
    for (const ch of TYPOGRAPHIC)
      if (code.textContent.includes(ch) && !SOURCE.includes(ch))
        faults.push(`code with ${JSON.stringify(ch)}, which its source does not hold: ${JSON.stringify(code.textContent.slice(0, 80))}`);
  // "--format" set as a dash and a word: a typographer's, never a program's, spelling.
  for (const glued of article.textContent.match(/[\\u2013\\u2014][a-z][\\w-]*/g) || [])
    if (!SOURCE.includes(glued))
      faults.push(`${JSON.stringify(glued)}, an option's "--" made a dash`);
  for (const caption of article.querySelectorAll('.code-block-caption .caption-text'))
    if (SOURCE && !SOURCE.includes(caption.textContent))
      faults.push(`a code block's caption ${JSON.stringify(caption.textContent)} that its source does not hold`);
  for (const entry of article.querySelectorAll('dl.c.macro, dl.c.function, dl.cpp.function'))
    if (entry.querySelector(':scope > dt') && !entry.querySelector(':scope > dd').textContent.trim())
      faults.push(`an entry without text: ${entry.querySelector(':scope > dt').textContent.replace(/[#\\s]+$/, '').trim().slice(0, 80)}`);
  return faults;
})()"""

# The front page's first screen at 1280 x 800: a shell block that installs orvel.
FIRST_SCREEN = """[...document.querySelectorAll('pre')].some(pre => {
  const box = pre.getBoundingClientRect();
  return /\\bpip install\\b/.test(pre.textContent) && box.top >= 0 && box.bottom <= 800 && box.width > 0;
})"""

# The tier pictures' smallest text as shown, in px: each SVG's font sizes scaled by the
# width it is drawn at over its own.
PICTURE_TEXT = """Promise.all([...document.images].filter(i => i.src.endsWith('.svg')).map(async image => {
  const svg = new DOMParser().parseFromString(await (await fetch(image.src)).text(), 'image/svg+xml').documentElement;
  // Font sizes are in the SVG's own units, which its viewBox spans.
  const width = parseFloat((svg.getAttribute('viewBox') || '').split(/[\\s,]+/)[2] || svg.getAttribute('width'));
  const sizes = [...svg.querySelectorAll('text')].map(t => parseFloat((t.getAttribute('style') || '').match(/font-size:\\s*([\\d.]+)px/)?.[1] || '16'));
  return [image.src.split('/').pop(), Math.min(...sizes) * image.getBoundingClientRect().width / width];
}))"""


def source_of(site: Path, page: str) -> str:
    """The page's source as the site keeps it (_sources/), for what its code must match."""
    path = site / "_sources" / (page[:-5] + ".md.txt")
    return path.read_text() if path.is_file() else ""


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
        marks: dict[str, set[str]] = {}  # the ids of headings' sections and of entries
        links: dict[str, list[str]] = {}
        for page in pages:
            for pixels in WIDTHS:
                browser.width(pixels)
                failures += [f"{page} at {pixels} px: {problem}" for problem in browser.open(base + page)]
                if pixels < 600:
                    wide = browser.evaluate("document.documentElement.scrollWidth")
                    if wide > pixels:
                        failures.append(f"{page} at {pixels} px: the page is {wide} px wide")
                elif page not in INDEXES:
                    script = PAGE_FAULTS.replace("SCREENS", str(SCREENS)).replace(
                        "TYPOGRAPHIC", json.dumps(TYPOGRAPHIC)).replace("SOURCE", json.dumps(source_of(site, page)))
                    failures += [f"{page}: {fault}" for fault in browser.evaluate(script)]
                browser.screenshot(shots / f"{page.replace('/', '_')[:-5]}-{pixels}.png")
            anchors[page] = set(browser.evaluate("[...document.querySelectorAll('[id]')].map(e => e.id)"))
            marks[page] = set(browser.evaluate(
                "[...document.querySelectorAll('section[id], dt[id], tr[id], span[id] + h1, span[id] + h2, span[id] + h3')]"
                ".map(e => e.id || e.previousElementSibling.id)"))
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

        # The front page as it opens on a laptop's screen.
        browser.call("Emulation.setDeviceMetricsOverride", width=1280, height=800, deviceScaleFactor=1, mobile=False)
        browser.open(base + "index.html")
        if not browser.evaluate(FIRST_SCREEN):
            failures.append("index.html at 1280 x 800: no install command (pip install) on the first screen")

        # The search box as a reader uses it: typed into on the front page, submitted.
        browser.width(1280)
        failures += [f"index.html: {p}" for p in browser.open(base + "index.html")]
        browser.events.clear()
        browser.evaluate(
            "(() => { const box = document.querySelector('form[role=search] input[name=q]');"
            f" box.focus(); box.value = {json.dumps(next(iter(SEARCHES)))}; box.form.requestSubmit(); }})()")
        browser.wait_event("Page.loadEventFired")
        failures += [f"search: {p}" for p in browser.problems()]
        wait_for("search results", lambda: browser.evaluate(
            "document.querySelector('#search-results p.search-summary')?.textContent"))
        browser.screenshot(shots / "search-1280.png")
        for words, (wanted, rank) in SEARCHES.items():
            found = browser.search(base, words)
            shown = [href[len(base):] for href in found]
            places = [place if "#" in wanted else place.split("#")[0] for place in shown]
            if (places[rank:rank + 1] if rank is not None else places).count(wanted) == 0:
                failures.append(f"search for {words!r}: {wanted} is not {'result ' + str(rank + 1) if rank is not None else 'among the results'}: {shown}")
            for place in sorted({p for p in shown if shown.count(p) > 1}):
                failures.append(f"search for {words!r}: {place} is listed {shown.count(place)} times")
            for place in shown:
                path, _, fragment = place.partition("#")
                if "@" in fragment:  # Breathe's name for an anonymous enum or struct
                    failures.append(f"search for {words!r}: a result links {place}, an anonymous scope's anchor")
                elif fragment and urllib.parse.unquote(fragment) not in marks.get(path, set()):
                    failures.append(f"search for {words!r}: a result links {place}, which is no heading or entry there")

        for pixels in WIDTHS:
            browser.width(pixels)
            browser.open(base + "tiers.html")
            shown = browser.evaluate(
                "[...document.images].filter(i => i.src.endsWith('.svg'))"
                ".map(i => i.complete && i.naturalWidth > 0 && i.getBoundingClientRect().width > 0)")
            if not shown or not all(shown):
                failures.append(f"tiers.html at {pixels} px: a tier picture does not render: {shown}")
            if pixels < 600:
                for name, size in browser.evaluate(PICTURE_TEXT):
                    if size < SMALLEST_TEXT:
                        failures.append(f"tiers.html at {pixels} px: {name}'s smallest text is {size:.1f} px, under {SMALLEST_TEXT}")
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
